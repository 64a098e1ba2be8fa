// The entry-header reader: what it takes into s->entry, where it leaves the
// cursor, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/payload_stream.h"
#include "payload/entry_pass.h"
#include "support/payload_fixture.h"

using writer::PatchedFile;
using writer::PatchedSource;
using writer::PayloadBuilder;
using writer::PayloadLayout;

namespace {

// Fixes the record fields that the reader copies through (trailer group 190, raw trailers, insert
// block 20) so the tests can check them; streams must hold at least kStreamCount strings, since it
// is indexed without a check.
PatchedSource Source(const std::string& name, uint32_t old_checksum,
                     uint32_t old_size, std::vector<std::string> streams) {
  PatchedSource src;
  src.name = name;
  src.record.old_checksum = old_checksum;
  src.record.old_size = old_size;
  src.record.trailer_group_size = 190;
  src.record.flags = kSourceRawTrailers;
  src.record.insert_block_size = 20;
  for (int i = 0; i < kStreamCount; i++) src.streams[i] = streams[i];
  return src;
}

class EntryHeader : public testing::Test {
 protected:
  // One group holding the given entries; the reader is put at entry i.
  void LoadEntries(const std::vector<std::string>& entries) {
    PayloadBuilder b;
    b.SetTexts("notice", "desc");
    b.ChosenFolderGroup("BAK");
    for (const std::string& e : entries) b.AddRawEntry(e);
    ASSERT_TRUE(ps.Load(b, &at));
  }
  // Reads a single header; further calls to ReadNextEntryHeader go on from wherever this one left
  // the cursor.
  bool ReadAt(size_t i, uint8_t* kind) {
    PayloadSeek(ps.s(), at.entry_pos[0][i]);
    return ReadNextEntryHeader(ps.s(), kind);
  }
  uint32_t EntryPos(size_t i) const { return at.entry_pos[0][i]; }
  // The session's single current entry, which each header read overwrites.
  const CurrentEntry& e() { return ps.s()->entry; }

  PayloadSession ps;
  PayloadLayout at;
};

TEST_F(EntryHeader, PatchedFileWithoutHolesTakesEveryFieldAndStepsOverStreams) {
  PatchedFile p;
  p.name = "sub\\app.dll";
  p.new_checksum = 0x11223344;
  p.new_size = 5000;
  p.new_stamp = 0x5A8B6C3D;
  p.flags = kEntryQuiet;
  p.unused16 = 0xBEEF;
  p.unused8 = 0x77;
  p.sources.push_back(
      Source("", 0xAABBCCDD, 4000, {"cmd", "f", "", "insert!", "tr"}));
  p.sources.push_back(
      Source("old\\app.dll", 0x01020304, 4500, {"c2", "", "s", "", "trail"}));
  // The removed entry after it shows where the cursor must land: on its kind byte.
  LoadEntries({writer::EncodePatchedEntry(p), writer::EncodeRemovedEntry("x")});

  // Set to a value that no defined kind uses, so the check sees the reader write it.
  uint8_t kind = 0xEE;
  ASSERT_TRUE(ReadAt(0, &kind));
  EXPECT_EQ(kind, kEntryPatched);
  EXPECT_EQ(e().kind, kEntryPatched);
  EXPECT_TRUE(StrEqZ(&e().name, "sub\\app.dll"));
  EXPECT_EQ(e().new_checksum, 0x11223344u);
  EXPECT_EQ(e().new_size, 5000u);
  EXPECT_EQ(e().new_stamp, 0x5A8B6C3Du);
  EXPECT_EQ(e().source_count, 2);
  EXPECT_EQ(e().flags, kEntryQuiet);
  EXPECT_FALSE(e().optional);
  EXPECT_EQ(e().hole_offset, 0u);
  EXPECT_EQ(e().hole_length, 0u);

  // An empty source name stands for the entry name.
  EXPECT_TRUE(StrEqZ(&e().source[0].name, "sub\\app.dll"));
  EXPECT_TRUE(StrEqZ(&e().source[1].name, "old\\app.dll"));
  EXPECT_EQ(e().source[0].record.old_checksum, 0xAABBCCDDu);
  EXPECT_EQ(e().source[0].record.old_size, 4000u);
  EXPECT_EQ(e().source[0].record.trailer_group_size, 190);
  EXPECT_EQ(e().source[0].record.flags, kSourceRawTrailers);
  EXPECT_EQ(e().source[0].record.insert_block_size, 20);
  const uint32_t lens0[] = {3, 1, 0, 7, 2};
  for (int i = 0; i < kStreamCount; i++)
    EXPECT_EQ(e().source[0].record.stream_len[i], lens0[i]) << i;
  EXPECT_EQ(e().source[1].record.old_size, 4500u);

  // Kind, header, name, then per source: name, record, streams.
  const uint32_t p0 = EntryPos(0);
  // Worked: 1 kind byte, 18 header bytes, name "sub\\app.dll" (1+11), the empty source name (1+0)
  // and a 32-byte record. Source 0's streams add up to 3+1+0+7+2 = 13 bytes, after which source 1
  // brings its name (1+11) and record.
  const uint32_t src0 = p0 + 1 + 18 + (1 + 11) + (1 + 0) + 32;
  EXPECT_EQ(e().source[0].data_pos, src0);
  const uint32_t src1 = src0 + 13 + (1 + 11) + 32;
  EXPECT_EQ(e().source[1].data_pos, src1);
  // Source 1's streams "c2", "", "s", "" and "trail" add up to 2+0+1+0+5 = 8 bytes.
  const uint32_t end = src1 + 8;
  EXPECT_EQ(e().end_pos, end);
  EXPECT_EQ(PayloadTell(ps.s()), end);
  EXPECT_EQ(EntryPos(1), end);  // the next kind byte follows at once
}

TEST_F(EntryHeader, HolePairsFollowTheHeaderAndEachSourceRecord) {
  PatchedFile p;
  p.name = "a.exe";
  // kEntryHasHoles adds an 8-byte hole pair after the header and after each source record;
  // kEntryOptional shows up as e().optional.
  p.flags = kEntryHasHoles | kEntryOptional;
  p.hole = {100, 4};
  p.sources.push_back(Source("", 1, 2, {"x", "", "", "", ""}));
  p.sources.back().hole = {8, 16};
  p.sources.push_back(Source("b.exe", 3, 4, {"", "", "", "", "yy"}));
  p.sources.back().hole = {0, 0};
  LoadEntries({writer::EncodePatchedEntry(p)});

  uint8_t kind;
  ASSERT_TRUE(ReadAt(0, &kind));
  EXPECT_TRUE(e().optional);
  EXPECT_EQ(e().hole_offset, 100u);
  EXPECT_EQ(e().hole_length, 4u);
  EXPECT_EQ(e().source[0].hole_offset, 8u);
  EXPECT_EQ(e().source[0].hole_length, 16u);
  EXPECT_EQ(e().source[1].hole_offset, 0u);
  EXPECT_EQ(e().source[1].hole_length, 0u);
  // 1+18 header, 8 entry hole, "a.exe" (1+5), empty source name 1, record 32, source hole 8; then
  // source 0's one-byte stream "x" and source 1's name, record and hole, and finally its "yy".
  const uint32_t src0 = EntryPos(0) + 1 + 18 + 8 + (1 + 5) + 1 + 32 + 8;
  EXPECT_EQ(e().source[0].data_pos, src0);
  const uint32_t src1 = src0 + 1 + (1 + 5) + 32 + 8;
  EXPECT_EQ(e().source[1].data_pos, src1);
  EXPECT_EQ(e().end_pos, src1 + 2);
}

// Both entries are read back to back into the same CurrentEntry, so the reader must clear the hole
// fields itself when the flag is off, not keep the first entry's 1, 2, 3 and 4.
TEST_F(EntryHeader, HolesAreZeroWhenTheFlagIsClearEvenAfterAHoledEntry) {
  PatchedFile holed;
  holed.name = "a";
  holed.flags = kEntryHasHoles;
  holed.hole = {1, 2};
  holed.sources.push_back(Source("", 0, 0, {"", "", "", "", ""}));
  holed.sources.back().hole = {3, 4};
  PatchedFile plain = holed;
  plain.flags = 0;
  LoadEntries({writer::EncodePatchedEntry(holed),
               writer::EncodePatchedEntry(plain)});
  uint8_t kind;
  ASSERT_TRUE(ReadAt(0, &kind));
  ASSERT_TRUE(ReadNextEntryHeader(ps.s(), &kind));
  EXPECT_EQ(e().hole_offset, 0u);
  EXPECT_EQ(e().hole_length, 0u);
  EXPECT_EQ(e().source[0].hole_offset, 0u);
  EXPECT_EQ(e().source[0].hole_length, 0u);
}

TEST_F(EntryHeader, NewRemovedAndRegistryEntries) {
  writer::NewFile nf;
  nf.name = "docs\\read me.txt";
  nf.data = std::string("line\0two", 8);
  nf.stamp = 0x12345678;
  nf.unused16 = 0xFFFF;
  const std::string script = writer::RegistryScript(kHkeyCurrentUser, "k", "v")
                                 .SetDword("n", 7)
                                 .Bytes();
  LoadEntries({writer::EncodeNewFileEntry(nf),
               writer::EncodeRemovedEntry("gone.dll"),
               writer::EncodeRegistryEntry(script),
               writer::EncodeNewFileEntry(writer::NewFile{"empty", "", 0, 0})});

  uint8_t kind;
  ASSERT_TRUE(ReadAt(0, &kind));
  EXPECT_EQ(kind, kEntryNew);
  EXPECT_TRUE(StrEqZ(&e().name, "docs\\read me.txt"));
  EXPECT_EQ(e().data_length, 8u);
  EXPECT_EQ(e().new_file_stamp, 0x12345678u);
  // Worked: kind 1, name (1+16), then 10 bytes before the data (length 4, stamp 4, unused16 2, in
  // the order the byte test below shows).
  EXPECT_EQ(e().data_pos, EntryPos(0) + 1 + (1 + 16) + 10);
  EXPECT_EQ(e().end_pos, e().data_pos + 8);
  EXPECT_EQ(e().end_pos, EntryPos(1));

  ASSERT_TRUE(ReadNextEntryHeader(ps.s(), &kind));
  EXPECT_EQ(kind, kEntryRemoved);
  EXPECT_TRUE(StrEqZ(&e().name, "gone.dll"));
  // Kind 1, length byte 1 and "gone.dll" 8: a removed entry carries nothing after its name.
  EXPECT_EQ(e().end_pos, EntryPos(1) + 1 + 1 + 8);

  ASSERT_TRUE(ReadNextEntryHeader(ps.s(), &kind));
  EXPECT_EQ(kind, kEntryRegistry);
  // A registry entry holds only a 4-byte script length before the script.
  EXPECT_EQ(e().data_pos, EntryPos(2) + 1 + 4);
  EXPECT_EQ(e().data_length, (uint32_t)script.size());
  EXPECT_EQ(e().end_pos, e().data_pos + script.size());
  // A registry entry has no name: "%m" keeps the previous one.
  EXPECT_TRUE(StrEqZ(&e().name, "gone.dll"));

  ASSERT_TRUE(ReadNextEntryHeader(ps.s(), &kind));
  EXPECT_EQ(e().data_length, 0u);
  EXPECT_EQ(e().end_pos, e().data_pos);

  // Worked: entry 3 is kind 1, name "empty" (1+5) and 10 bytes with no data; the group's closing
  // byte then reads as kEntryEnd, with end_pos just past it.
  ASSERT_TRUE(ReadNextEntryHeader(ps.s(), &kind));
  EXPECT_EQ(kind, kEntryEnd);
  EXPECT_EQ(e().end_pos, EntryPos(3) + 1 + 6 + 10 + 1);
}

TEST_F(EntryHeader, UndefinedKindsAreRefused) {
  // None of these values is a defined kind; the byte is still handed back through kind even though
  // the read fails.
  for (int k : {4, 7, 0x7F, 0x80, 0xFF}) {
    LoadEntries({std::string(1, (char)k) + std::string(40, '\0')});
    uint8_t kind = 0;
    EXPECT_FALSE(ReadAt(0, &kind)) << k;
    EXPECT_EQ(kind, k);
  }
}

// Exactly kMaxSources passes, and 21 or 300 fail the header before any source is used.
TEST_F(EntryHeader, AtMostTwentySources) {
  for (int count : {20, 21, 300}) {
    PatchedFile p;
    p.name = "a";
    for (int i = 0; i < count; i++)
      p.sources.push_back(Source("", (uint32_t)i, 0, {"c", "", "", "", ""}));
    LoadEntries({writer::EncodePatchedEntry(p)});
    uint8_t kind;
    EXPECT_EQ(ReadAt(0, &kind), count <= kMaxSources) << count;
  }
}

// A length in the payload that reaches past its end must not move the
// cursor anywhere else (a wrapped 32-bit position would send the walk back
// over entries already read, for ever).
TEST_F(EntryHeader, DataReachingPastThePayloadIsRefused) {
  struct Case {
    const char* what;
    std::string entry;
  };
  PatchedFile wraps;
  wraps.name = "a";
  wraps.sources.push_back(Source("", 0, 0, {"abc", "", "", "", ""}));
  // With lengths_as_given the record keeps the lengths set here instead of the real stream sizes,
  // so stream 4 claims 0xFFFFFFF0 bytes that are not there.
  wraps.sources[0].lengths_as_given = true;
  wraps.sources[0].record.stream_len[0] = 3;
  wraps.sources[0].record.stream_len[4] = 0xFFFFFFF0u;
  PatchedFile past = wraps;
  past.sources[0].record.stream_len[4] = 1000;
  std::string new_file = writer::EncodeNewFileEntry(writer::NewFile{"n", "xy"});
  // Bytes 3..6 are the 4-byte data length after kind, name length and "n"; setting the low and
  // high bytes turns length 2 into 0xFF0000F0.
  new_file[1 + 2 + 0] = (char)0xF0;  // data length 0x....F0 bytes
  new_file[1 + 2 + 3] = (char)0xFF;
  std::string registry = writer::EncodeRegistryEntry("\0");
  registry[4] = (char)0xFF;  // script length 0xFF000001
  const Case cases[] = {
      {"stream length wrapping the position", writer::EncodePatchedEntry(wraps)},
      {"stream past the end", writer::EncodePatchedEntry(past)},
      {"new file data past the end", new_file},
      {"registry script past the end", registry},
  };
  for (const Case& c : cases) {
    LoadEntries({c.entry});
    uint8_t kind;
    EXPECT_FALSE(ReadAt(0, &kind)) << c.what;
  }
}

// Every cut of an entry inside its header fails; none reads as an entry.
TEST_F(EntryHeader, EveryTruncatedHeaderFails) {
  PatchedFile p;
  p.name = "abc";
  // The holes flag makes the cuts also fall inside the hole pairs.
  p.flags = kEntryHasHoles;
  p.sources.push_back(Source("src", 0, 0, {"1", "22", "", "4444", ""}));
  const std::string patched = writer::EncodePatchedEntry(p);
  const std::string entries[] = {
      patched,
      writer::EncodeNewFileEntry(writer::NewFile{"new", "data"}),
      writer::EncodeRemovedEntry("rem"),
      writer::EncodeRegistryEntry("\x01\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00"),
  };
  // Every prefix, from the kind byte alone up to one byte short, is tried for each of the four
  // entry kinds.
  for (const std::string& entry : entries) {
    for (size_t cut = 1; cut < entry.size(); cut++) {
      PayloadBuilder b;
      b.ChosenFolderGroup("BAK");
      b.AddRawEntry(entry.substr(0, cut));
      // Without the group's closing zero, the cut is the real end of the payload, and no trailing
      // byte can stand in for a missing one.
      b.OmitGroupEnd();
      ASSERT_TRUE(ps.Load(b, &at));
      uint8_t kind;
      EXPECT_FALSE(ReadAt(0, &kind))
          << "kind " << (int)entry[0] << " cut at " << cut;
    }
  }
}

// Names decide where files are written and moved: they must stay inside
// the folder they are joined to.
TEST(PayloadNames, OnlyRelativeNamesInsideTheFolderPass) {
  struct Case {
    std::string name;
    bool inside;
  };
  // Components made only of dots and spaces are refused, since Windows drops trailing dots and
  // spaces and turns ". ." or ".. " into "." or "..".
  const Case cases[] = {
      {"a.txt", true},
      {"sub\\a.txt", true},
      {"sub/deeper/a.txt", true},
      {"a\\.\\b", true},
      {"..b", true},
      {"b..", true},
      {"x\\.hidden", true},
      {"a b\\c d", true},
      {"\xB3\x5C\xA5\x69.txt", true},  // Big5 with a 0x5C trail byte
      {"\xB3\x5C\\a.txt", true},       // 許\a.txt
      {"\xB3\x5C", true},
      {"sub\\\xA5\x5C\\\xBB\x5C.dll", true},
      {"\xB3\x5C\\..\\x", false},
      // Refused on purpose: where the ANSI code page is not 950, the 0x5C
      // is a separator and the name climbs out of the folder.
      {"\xB3\x5C..\\x", false},
      {"\xB3\x5C. .", false},
      {"", false},
      {".", false},
      {".\\", false},
      {"./.", false},
      {" ", false},
      {"\\a", false},
      {"/a", false},
      {"\\\\server\\share\\a", false},
      {"C:\\a", false},
      {"C:a", false},
      {"c:", false},
      {"..", false},
      {"..\\a", false},
      {"../a", false},
      {"a\\..\\..\\b", false},
      {"a/../b", false},
      {"a\\..", false},
      {"a\\..\\", false},
      {"...", false},
      {".. \\a", false},
      {"a\\. .\\b", false},
  };
  // The name is passed with its length, so the empty case reaches the check as length zero.
  for (const Case& c : cases)
    EXPECT_EQ(PayloadNameStaysInside(c.name.data(), (int32_t)c.name.size()),
              c.inside)
        << "\"" << c.name << "\"";
}

// The reader refuses such names in every place a name is read, before any
// pass sees the entry.
TEST_F(EntryHeader, NamesThatLeaveTheFolderAreRefusedWhereverTheyStand) {
  // Each bad name is tried as the name of a patched entry, a new file and a removed entry, and as
  // the second source's name.
  const std::string bad[] = {"", "..\\x", "C:\\x", "\\x", "a/../../x"};
  for (const std::string& name : bad) {
    PatchedFile as_entry;
    as_entry.name = name;
    PatchedFile as_source;
    as_source.name = "ok";
    as_source.sources.push_back(Source("", 0, 0, {"", "", "", "", ""}));
    as_source.sources.push_back(Source(name, 0, 0, {"", "", "", "", ""}));
    std::vector<std::string> entries = {
        writer::EncodePatchedEntry(as_entry),
        writer::EncodeNewFileEntry(writer::NewFile{name, "x"}),
        writer::EncodeRemovedEntry(name),
    };
    // An empty source name is the entry name and fine.
    if (!name.empty()) entries.push_back(writer::EncodePatchedEntry(as_source));
    // Each entry is loaded on its own, so a refusal can only come from that entry.
    for (size_t i = 0; i < entries.size(); i++) {
      LoadEntries({entries[i]});
      uint8_t kind;
      EXPECT_FALSE(ReadAt(0, &kind)) << "\"" << name << "\" in entry " << i;
    }
  }
}

// The builder's bytes, checked against a payload written out by hand.
TEST(PayloadBuilderBytes, OneGroupPayloadByteForByte) {
  PayloadBuilder b;
  b.SetTexts("N", "DD");
  b.RegistryGroup(kHkeyLocalMachine, "K", "", "B");
  writer::NewFile nf{"n", "Z", 0x01020304, 0x0506};
  b.AddNewFile(nf);
  b.AddRemoved("r");
  b.AddRegistry(writer::RegistryScript(kHkeyCurrentUser, "s", "v", 9, 8)
                    .OpenKey(kHkeyLocalMachine, "o")
                    .SetValue("x", kRegBinary, "q")
                    .Raw("\x07"));
  PayloadLayout at;
  const std::string got = b.Build(&at);
  static const char kWant[] =
      "N" "DD"                                        // texts
      "\x01\x00" "\x02\x00\x00\x80" "\x01K" "\x00"  // registry group
      "\x01" "B"                                      // backup folder name
      "\x02" "\x01n" "\x01\x00\x00\x00" "\x04\x03\x02\x01" "\x06\x05" "Z"
      "\x03" "\x01r"
      "\x05" "\x22\x00\x00\x00"                      // 34-byte script:
      "\x01\x00\x00\x80" "\x01s" "\x01v" "\x09\x00\x00\x00" "\x08"
      "\x01" "\x02\x00\x00\x80" "\x01o"
      "\x02" "\x01x" "\x03\x00\x00\x00" "\x01\x00\x00\x00" "q"
      "\x07" "\x00"
      "\x00";                                         // end of group
  EXPECT_EQ(got, std::string(kWant, sizeof kWant - 1));
  // The group table starts right after the 3 text bytes "N" and "DD". Its one row takes 2+4+2+1 =
  // 9 bytes, so the group body, opening with the backup folder name, starts at 12.
  EXPECT_EQ(at.group_table_pos, 3u);
  EXPECT_EQ(at.body_pos, std::vector<uint32_t>{12});
  // The texts' lengths are counted apart from the table, 1 and 2 for "N" and "DD".
  EXPECT_EQ(b.notice_length(), 1);
  EXPECT_EQ(b.description_length(), 2);
}

}  // namespace

// A spanned source: its list is taken (count and position) and stepped
// over, and the streams after it are where the record says.
TEST_F(EntryHeader, SpanListIsTakenAndSteppedOver) {
  PatchedFile p;
  p.name = "app.dll";
  PatchedSource src = Source("", 0xCAFE, 30, {"1", "22", "", "4444", ""});
  src.record.flags |= kSourceSpanned;
  src.span = {{"lib\\a.dll", 10, 1}, {"b.dll", 20, 2}};
  p.sources.push_back(src);
  p.sources.push_back(Source("", 7, 5, {"x", "", "", "", ""}));
  LoadEntries({writer::EncodePatchedEntry(p), writer::EncodeRemovedEntry("r")});
  uint8_t kind;
  ASSERT_TRUE(ReadAt(0, &kind));
  const SourceSlot& s0 = e().source[0];
  EXPECT_EQ(s0.span_count, 2);
  // name "app.dll" (1 + 7), the source's "" (1), its record (32), count (1).
  const uint32_t list = EntryPos(0) + 1 + kPatchedHeaderSize + 8 + 1 + 32 + 1;
  EXPECT_EQ(s0.span_pos, list);
  // Each listed file is a length byte, its name and 8 more bytes: 1+9+8 for "lib\\a.dll" and 1+5+8
  // for "b.dll". Source 0's streams start after both.
  EXPECT_EQ(s0.data_pos, list + (1 + 9 + 8) + (1 + 5 + 8));
  EXPECT_EQ(e().source[1].span_count, 0);
  // end_pos meeting the next entry shows that the second, unspanned source was read from the right
  // place after the list.
  EXPECT_EQ(e().end_pos, EntryPos(1));
}

// Span lists the applier refuses: each fails the header, so the run stops
// with 37 before any file is opened.
TEST_F(EntryHeader, MalformedSpanListsAreRefused) {
  struct Case {
    const char* what;
    std::vector<writer::SpanFile> span;
    // -1 writes the list's real length; any other value is written as the count, whatever the list
    // holds.
    int32_t count;  // -1: the list's own
    uint32_t old_size;
    uint8_t entry_flags;
    bool read;
  };
  const std::vector<writer::SpanFile> two = {{"a", 10, 0}, {"b", 20, 0}};
  const std::vector<writer::SpanFile> sixteen(16, writer::SpanFile{"a", 1, 0});
  const std::vector<writer::SpanFile> seventeen(17, writer::SpanFile{"a", 1, 0});
  // A list is taken only with 2 to 16 files and sizes adding up exactly to old_size. In the
  // past-32-bits case 0xFFFFFFFF + 2 wraps to 1, which equals old_size, so only a sum kept wider
  // than 32 bits refuses it.
  const Case cases[] = {
      {"two files", two, -1, 30, 0, true},
      {"sixteen times the same file", sixteen, -1, 16, 0, true},
      {"one file", {{"a", 30, 0}}, -1, 30, 0, false},
      {"no file", {}, -1, 0, 0, false},
      {"seventeen files", seventeen, -1, 17, 0, false},
      {"a count of 255 over two files", two, 255, 30, 0, false},
      {"sizes that add up to less", two, -1, 31, 0, false},
      {"sizes that add up to more", two, -1, 29, 0, false},
      {"sizes past 32 bits", {{"a", 0xFFFFFFFFu, 0}, {"b", 2, 0}}, -1, 1, 0,
       false},
      {"a parent folder", {{"a", 10, 0}, {"..\\b", 20, 0}}, -1, 30, 0, false},
      {"an absolute name", {{"\\b", 10, 0}, {"a", 20, 0}}, -1, 30, 0, false},
      {"a drive", {{"a", 10, 0}, {"C:b", 20, 0}}, -1, 30, 0, false},
      {"an empty name", {{"a", 10, 0}, {"", 20, 0}}, -1, 30, 0, false},
      {"dots and spaces", {{"a", 10, 0}, {"x\\. .", 20, 0}}, -1, 30, 0, false},
      {"an entry with holes", two, -1, 30, kEntryHasHoles, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatchedFile p;
    p.name = "app.dll";
    p.flags = c.entry_flags;
    PatchedSource src = Source("", 0, c.old_size, {"1", "", "", "", ""});
    src.record.flags |= kSourceSpanned;
    src.span = c.span;
    src.span_count = c.count;
    p.sources.push_back(src);
    LoadEntries({writer::EncodePatchedEntry(p)});
    uint8_t kind;
    EXPECT_EQ(ReadAt(0, &kind), c.read);
  }
  // Cut anywhere inside the list, the header fails too.
  PatchedFile p;
  p.name = "app.dll";
  PatchedSource src = Source("", 0, 30, {"", "", "", "", ""});
  src.record.flags |= kSourceSpanned;
  src.span = two;
  p.sources.push_back(src);
  const std::string whole = writer::EncodePatchedEntry(p);
  // With all streams empty, the entry ends with the list: a count byte and two files of 1+1+8
  // bytes. Starting 21 bytes before the end puts the first cut just before the count byte.
  for (size_t cut = whole.size() - 2 * (1 + 1 + 8) - 1; cut < whole.size();
       cut++) {
    PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddRawEntry(whole.substr(0, cut));
    b.OmitGroupEnd();
    ASSERT_TRUE(ps.Load(b, &at));
    uint8_t kind;
    EXPECT_FALSE(ReadAt(0, &kind)) << "cut at " << cut;
  }
}

namespace {

// A kind-6 entry with the high halves of every size set apart from the low
// ones, so a field read at the wrong offset or cut to 32 bits shows.
PatchedFile LargeEntry() {
  PatchedFile p;
  // large writes kind 6, whose sizes and hole fields are wider, as the offsets checked below show.
  p.large = true;
  p.name = "data\\big.pak";
  p.new_checksum = 0xCAFEF00D;
  p.new_size = 0x000000051234ABCDull;
  p.new_stamp = 0x5A8B6C3D;
  p.flags = kEntryHasHoles | kEntryOptional;
  p.hole.offset = 0x0000000300000010ull;
  p.hole.length = 0x20;
  PatchedSource src = Source("", 0xAABBCCDD, 0, {"cmd", "f", "s", "ins", ""});
  src.record.old_size = 0x0000000480000001ull;
  src.hole.offset = 0x0000000400000000ull;
  src.hole.length = 0x80000001ull;
  p.sources.push_back(src);
  return p;
}

TEST_F(EntryHeader, LargeFileReadsAsAPatchedFileWithItsWideFields) {
  LoadEntries({writer::EncodePatchedEntry(LargeEntry()),
               writer::EncodeRemovedEntry("after")});
  uint8_t kind = 0;
  ASSERT_TRUE(ReadAt(0, &kind));
  EXPECT_EQ(kind, kEntryPatched);
  EXPECT_TRUE(e().large);
  EXPECT_EQ(e().new_checksum, 0xCAFEF00Du);
  EXPECT_EQ(e().new_size, 0x000000051234ABCDull);
  EXPECT_EQ(e().new_stamp, 0x5A8B6C3Du);
  EXPECT_TRUE(e().optional);
  EXPECT_EQ(e().hole_offset, 0x0000000300000010ull);
  EXPECT_EQ(e().hole_length, 0x20u);
  ASSERT_EQ(e().source_count, 1);
  const SourceSlot& src = e().source[0];
  EXPECT_TRUE(src.record.large);
  EXPECT_EQ(src.record.old_size, 0x0000000480000001ull);
  EXPECT_EQ(src.hole_offset, 0x0000000400000000ull);
  EXPECT_EQ(src.hole_length, 0x80000001ull);
  // 1 + 22 + 16 (hole) + 13 (name) + 1 (source name) + 32 + 4 + 16 (hole)
  EXPECT_EQ(src.data_pos, EntryPos(0) + 1 + 22 + 16 + 13 + 1 + 32 + 4 + 16);
  // The streams "cmd", "f", "s", "ins" and "" add up to 3+1+1+3+0 bytes.
  EXPECT_EQ(e().end_pos, src.data_pos + 3 + 1 + 1 + 3);
  ASSERT_TRUE(ReadNextEntryHeader(ps.s(), &kind));
  EXPECT_EQ(kind, kEntryRemoved);
  // The next, ordinary entry must clear large, since CurrentEntry carries over between reads.
  EXPECT_FALSE(e().large);
}

TEST_F(EntryHeader, LargeFileSizesAndHolesThatCannotBeAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(PatchedFile*);
  };
  // In the wrapping case the end, 0x300000010 plus ~0-8, wraps to 0x300000007, below the new size,
  // so only a check that catches the wrap refuses it. The source-hole case ends one byte past
  // old_size.
  const Case cases[] = {
      {"new size past the limit",
       [](PatchedFile* p) { p->new_size = kLargeSizeMax + 1; }},
      {"old size past the limit",
       [](PatchedFile* p) { p->sources[0].record.old_size = ~0ull; }},
      {"entry hole past the new size",
       [](PatchedFile* p) { p->hole.offset = p->new_size; p->hole.length = 1; }},
      {"entry hole whose end wraps 64 bits",
       [](PatchedFile* p) { p->hole.length = ~0ull - 8; }},
      {"source hole past the old size",
       [](PatchedFile* p) {
         p->sources[0].hole.offset = p->sources[0].record.old_size - 4;
         p->sources[0].hole.length = 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatchedFile p = LargeEntry();
    c.spoil(&p);
    LoadEntries({writer::EncodePatchedEntry(p)});
    uint8_t kind = 0;
    EXPECT_FALSE(ReadAt(0, &kind));
  }
  // The same values within their files are taken, up to the limit itself.
  PatchedFile p = LargeEntry();
  // The limit itself is allowed, and so is a hole that ends exactly at the new size.
  p.new_size = kLargeSizeMax;
  p.hole.offset = kLargeSizeMax - 1;
  p.hole.length = 1;
  LoadEntries({writer::EncodePatchedEntry(p)});
  uint8_t kind = 0;
  EXPECT_TRUE(ReadAt(0, &kind));
  // Cut anywhere, the entry fails as any cut entry does.
  const std::string whole = writer::EncodePatchedEntry(LargeEntry());
  // The loop stops before the last 8 bytes, which are the stream data of 3+1+1+3; every shorter
  // prefix cuts into the header.
  for (size_t n = 1; n < whole.size() - 8; n++) {
    LoadEntries({whole.substr(0, n)});
    EXPECT_FALSE(ReadAt(0, &kind)) << n;
  }
}

}  // namespace
