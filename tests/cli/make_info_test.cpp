// selfpatch info on patches the maker wrote: groups, entries, sources,
// registry scripts and totals, as text and as JSON.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cli/cmd_info.h"
#include "cli/cmd_make.h"
#include "maker/walk/json.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/scratch_dir.h"

namespace {

// Picks the command: make run quietly, or info.
Outcome Call(bool make, std::vector<std::string> args) {
  return CallCli(make ? MakeQuietly : InfoMain, std::move(args));
}

// A patch of two groups: a patched file with a hole and two sources, a new
// file, a removed one, and a registry entry.
std::string MakeSample(const ScratchDir& dir) {
  // Bytes repeat every 251 positions, so the 5000 bytes vary.
  std::string big(5000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 % 251);
  // big2 differs from big at offset 300 and big3 at offset 4000, so the new a.exe differs from
  // both old ones and gets two sources.
  std::string big2 = big, big3 = big;
  big2[300] = 1;
  big3[4000] = 2;
  dir.Write("v1/app/a.exe", big);
  dir.Write("v2/app/a.exe", big2);
  dir.Write("v3/app/a.exe", big3);
  // gone.txt is in both old versions but not in v3, which makes it a removed entry.
  dir.Write("v1/app/gone.txt", "g");
  dir.Write("v2/app/gone.txt", "g");
  dir.Write("v3/app/\xE6\x96\xB0.txt", "new");  // 新
  // s.dll is the same in every version, so group 1 lists 0 entries.
  dir.Write("v1/sys/s.dll", "s");
  dir.Write("v2/sys/s.dll", "s");
  dir.Write("v3/sys/s.dll", "s");
  // info reports 11 bytes: the two characters take 2 bytes each in Big5, plus the newline and
  // "second" (4 + 1 + 6), where the UTF-8 text is 13.
  dir.Write("notice.txt", "\xE7\xAC\xAC\xE4\xB8\x80\nsecond");  // 第一
  // Group 0 covers app/ with backup BK, an optional a.exe with a hole at 10 of length 4, and one
  // registry script. Group 1 targets the system folder and gets the default backup name.
  dir.Write("m.json", R"({"groups": [
    {"folder": "app", "backup": "BK",
     "files": {"a.exe": {"optional": true, "hole": [10, 4],
                         "stamp": "2022-03-04 05:06:08"}},
     "registry": [{"check": {"root": "HKLM", "subkey": "S\\V", "value": "P"},
                   "ops": [{"open": {"root": "HKCU", "subkey": "K"}},
                           {"set": {"name": "n", "type": "REG_DWORD",
                                    "dword": 9}}]}]},
    {"target": "system", "folder": "sys"}]})");
  // Old versions are given in order v1, v2, which become sources 1 and 2.
  Outcome m = Call(true, {"--old", dir.Path("v1"), "--old", dir.Path("v2"),
                          "--new", dir.Path("v3"), "-o", dir.Path("p.bin"),
                          "--manifest", dir.Path("m.json"), "--notice",
                          dir.Path("notice.txt")});
  EXPECT_EQ(m.status, 0) << m.err;
  return dir.Path("p.bin");
}

TEST(MakeInfo, ListsGroupsEntriesSourcesAndTotals) {
  ScratchDir dir;
  std::string patch = MakeSample(dir);
  Outcome r = Call(false, {patch});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each line is searched for anywhere in the output; the CRCs and stamps left open are not
  // pinned.
  for (const char* line : {
           "notice: 11 bytes\n  \xE7\xAC\xAC\xE4\xB8\x80\n  second\n",
           "group 0: chosen folder, backup folder \"BK\", 4 entries\n",
           "  patched  a.exe: 5000 bytes, CRC ",
           ", stamp 2022-03-04 05:06:08, flags holes,optional, hole 10+4\n",
           "    source 1: (entry name), 5000 bytes, CRC ",
           "    source 2: (entry name), 5000 bytes, CRC ",
           "  removed  gone.txt\n",
           "  new      \xE6\x96\xB0.txt: 3 bytes, stamp ",
           "  registry ",
           "check HKLM\\S\\V \"P\"\n    open HKCU\\K\n    set \"n\" REG_DWORD 9\n",
           "group 1: System folder, backup folder \"BACKUP\", 0 entries\n",
           "totals: 2 groups, 1 patched (2 sources), 1 new, 1 removed, "
           "1 registry; delta streams ",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // A patch the maker wrote must show no problem line.
  EXPECT_EQ(r.out.find("problem:"), std::string::npos) << r.out;
}

TEST(MakeInfo, JsonHoldsTheSameFacts) {
  ScratchDir dir;
  std::string patch = MakeSample(dir);
  Outcome r = Call(false, {patch, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  maker::Json j = maker::ParseJson(r.out);
  EXPECT_EQ(j.Find("notice")->text, "\xE7\xAC\xAC\xE4\xB8\x80\nsecond");
  // No --description was given, so the field is null, not absent.
  EXPECT_EQ(j.Find("description")->kind, maker::Json::kNull);
  const maker::Json& groups = *j.Find("groups");
  ASSERT_EQ(groups.items.size(), 2u);
  const maker::Json& entries = *groups.items[0].Find("entries");
  ASSERT_EQ(entries.items.size(), 4u);
  // In JSON, entry 0 is the patched file and entry 3 is the registry script.
  const maker::Json& a = entries.items[0];
  EXPECT_EQ(a.Find("name")->text, "a.exe");
  EXPECT_TRUE(a.Find("optional")->b);
  EXPECT_EQ(a.Find("hole")->items[0].integer, 10);
  ASSERT_EQ(a.Find("sources")->items.size(), 2u);
  const maker::Json& src = a.Find("sources")->items[1];
  EXPECT_EQ(src.Find("size")->integer, 5000);
  // Each source carries five stream sizes, summed per index in the breakdown test.
  EXPECT_EQ(src.Find("streams")->items.size(), 5u);
  EXPECT_EQ(entries.items[3].Find("kind")->text, "registry");
  // dword 9 comes out as its four bytes in little-endian order, written in hex.
  EXPECT_EQ(entries.items[3].Find("ops")->items[1].Find("data")->text,
            "09000000");
  EXPECT_EQ(groups.items[1].Find("kind")->integer, 3);
  EXPECT_EQ(j.Find("totals")->Find("sources")->integer, 2);
  EXPECT_EQ(j.Find("problem")->kind, maker::Json::kNull);
  // The JSON form takes no other argument.
  EXPECT_EQ(Call(false, {patch, "--json", "--json"}).status, 2);
}

// Every payload byte lands in exactly one part, and each part holds what
// the entries' own figures say it should.
TEST(MakeInfo, BreakdownAccountsForEveryPayloadByte) {
  ScratchDir dir;
  std::string patch = MakeSample(dir);
  Outcome r = Call(false, {patch, "--breakdown"});
  ASSERT_EQ(r.status, 0) << r.err;
  Outcome js = Call(false, {patch, "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  maker::Json j = maker::ParseJson(js.out);
  // Totals of each of the five streams over every source of every entry.
  uint64_t streams[5] = {0, 0, 0, 0, 0};
  for (const maker::Json& g : j.Find("groups")->items)
    for (const maker::Json& e : g.Find("entries")->items)
      if (const maker::Json* srcs = e.Find("sources"))
        for (const maker::Json& src : srcs->items)
          for (int i = 0; i < 5; i++)
            streams[i] += (uint64_t)src.Find("streams")->items[i].integer;
  // Reads the number after "  part " in the breakdown. A missing part yields ~0, which no expected
  // total matches.
  auto raw = [&](const std::string& part) -> uint64_t {
    size_t at = r.out.find("  " + part + " ");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(r.out.substr(at + 2 + part.size()));
  };
  unsigned long long payload = 0;
  // sscanf matches the literal text from the very start, so the report must open with this line.
  ASSERT_EQ(sscanf(r.out.c_str(), "where the payload's %llu bytes go", &payload), 1)
      << r.out;
  EXPECT_EQ(raw("delta control"), streams[0] + streams[1] + streams[2]) << r.out;
  EXPECT_EQ(raw("inserted bytes"), streams[3]) << r.out;
  EXPECT_EQ(raw("changed bytes"), streams[4]) << r.out;
  // Only the new file's 3 bytes are stored whole.
  EXPECT_EQ(raw("new files"), 3u) << r.out;  // 新.txt
  // The five parts must add up to the payload size exactly: nothing is counted twice or left out.
  EXPECT_EQ(raw("entry headers and names") + raw("delta control") +
                raw("inserted bytes") + raw("changed bytes") + raw("new files"),
            payload)
      << r.out;
  // One report at a time.
  EXPECT_EQ(Call(false, {patch, "--breakdown", "--json"}).status, 2);
}

TEST(MakeInfo, ACutPayloadIsDescribedUpToTheCut) {
  ScratchDir dir;
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddRemoved("one.txt");
  // The builder emits the given bytes as they stand, with no check.
  b.AddRawEntry("\x02\x09new");  // stops inside the name
  // With no group end, the payload stops right after the cut entry.
  b.OmitGroupEnd();
  writer::Bytes file = writer::WriteContainer(b.BuildBytes(), {});
  dir.Write("cut.bin", std::string(file.begin(), file.end()));
  Outcome r = Call(false, {dir.Path("cut.bin")});
  // info still succeeds on a damaged payload and reports the damage in its output.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  removed  one.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problem: the payload ends inside an entry name"),
            std::string::npos)
      << r.out;

  // A second patch holds a single entry of a kind the applier does not know.
  writer::PayloadBuilder k;
  k.ChosenFolderGroup("BAK");
  k.AddRawEntry("\x04");
  file = writer::WriteContainer(k.BuildBytes(), {});
  dir.Write("kind4.bin", std::string(file.begin(), file.end()));
  r = Call(false, {dir.Path("kind4.bin")});
  EXPECT_NE(r.out.find("problem: entry kind 4 at payload position 6 is not "
                       "one the applier knows"),
            std::string::npos)
      << r.out;
}

// A registry script that breaks off inside its stated length is the
// entry's damage, not the payload's end: the applier steps over the script
// by its length, so the entries after it are listed too.
TEST(MakeInfo, ADamagedScriptIsListedAndTheWalkGoesOn) {
  ScratchDir dir;
  std::string script;
  // info prints the script's check as HKCU\Key "V", from these fields.
  writer::AppendLe32(&script, 0x80000001u);
  script += std::string("\x03Key\x01V", 6);
  script += std::string(5, '\0');
  script += std::string("\x02\x01n", 3);  // set "n": type, length, data
  // The set operation declares 4 bytes of data, but only one follows.
  writer::AppendLe32(&script, 4);
  writer::AppendLe32(&script, 4);
  script += "\x09";  // one byte of the four
  // The entry's length counts only the script bytes present, so stepping over it lands exactly on
  // the next entry.
  std::string entry = "\x05";
  writer::AppendLe32(&entry, (uint32_t)script.size());
  entry += script;
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddRawEntry(entry);
  // This entry follows the damaged script and must still be listed.
  b.AddRemoved("after.txt");
  writer::Bytes file = writer::WriteContainer(b.BuildBytes(), {});
  dir.Write("p.bin", std::string(file.begin(), file.end()));

  Outcome r = Call(false, {dir.Path("p.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected_lines[] = {
      "chosen folder, backup folder \"BAK\", 2 entries\n",
      "  registry " + std::to_string(script.size()) + " bytes: check HKCU\\Key \"V\"\n",
      "    damaged: the script ends inside a set-value operation; the registry "
      "pass would fail (1)\n",
      "  removed  after.txt\n",
      "1 removed, 1 registry",
  };
  for (const std::string& line : expected_lines)
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
  EXPECT_EQ(r.out.find("problem:"), std::string::npos) << r.out;

  Outcome j = Call(false, {dir.Path("p.bin"), "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  maker::Json doc = maker::ParseJson(j.out);
  const std::vector<maker::Json>& entries =
      doc.Find("groups")->items[0].Find("entries")->items;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Find("script_problem")->text,
            "the script ends inside a set-value operation");
  // A damaged script lists no operations in JSON.
  EXPECT_EQ(entries[0].Find("ops")->items.size(), 0u);
  EXPECT_EQ(entries[1].Find("name")->text, "after.txt");
  EXPECT_EQ(doc.Find("problem")->kind, maker::Json::kNull);
}

// A spanned source: info names its files, in text and JSON, and tells the
// lists the applier refuses as the payload's problem.
TEST(MakeInfo, SpannedSourcesNameTheirFiles) {
  ScratchDir dir;
  // Writes a one-group patch holding just x.bin with the given source and entry flags, and returns
  // its path.
  auto save = [&](const std::string& name, const writer::PatchedSource& src,
                  uint8_t flags) {
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    writer::PatchedFile e;
    e.name = "x.bin";
    e.flags = flags;
    e.sources.push_back(src);
    b.AddPatched(e);
    writer::Bytes file = writer::WriteContainer(b.BuildBytes(), {});
    dir.Write(name, std::string(file.begin(), file.end()));
    return dir.Path(name);
  };
  writer::PatchedSource src;
  // old_size 30 is the sum of the two span sizes, 10 + 20.
  src.record.flags = kSourceSpanned;
  src.record.insert_block_size = 1;
  src.record.old_size = 30;
  src.span = {{"lib\\a.dll", 10, 0xA1}, {"b.dll", 20, 0xB2}};
  Outcome r = Call(false, {save("p.bin", src, 0)});
  ASSERT_EQ(r.status, 0) << r.err;
  // CRCs print in text as 8 hex digits; in JSON 0xA1 and 0xB2 appear as 161 and 178.
  EXPECT_NE(r.out.find("flags spanned\n"
                       "      spans \"lib\\a.dll\", 10 bytes, CRC 000000A1\n"
                       "      spans \"b.dll\", 20 bytes, CRC 000000B2\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
  r = Call(false, {dir.Path("p.bin"), "--json"});
  EXPECT_NE(r.out.find("\"span\": [{\"name\": \"lib\\\\a.dll\", \"size\": 10, "
                       "\"crc\": 161}, {\"name\": \"b.dll\", \"size\": 20, "
                       "\"crc\": 178}]}"),
            std::string::npos)
      << r.out;

  struct Bad {
    const char* what;
    std::vector<writer::SpanFile> span;
    uint32_t old_size;
    uint8_t entry_flags;
    std::string problem;
  };
  // Each bad case changes one thing in the valid src.
  const Bad bad[] = {
      {"one file", {{"a", 30, 0}}, 30, 0,
       "a span list of x.bin of 1 files (2 to 16)"},
      {"a parent folder", {{"a", 10, 0}, {"..\\b", 20, 0}}, 30, 0,
       "the span list of x.bin names \"..\\b\", which is not a path inside "
       "the folder"},
      {"sizes that differ", src.span, 31, 0,
       "the span list of x.bin holds 30 bytes, its source 31"},
      {"holes", src.span, 30, kEntryHasHoles,
       "a spanned source of x.bin in an entry with holes"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.what);
    writer::PatchedSource s = src;
    s.span = c.span;
    s.record.old_size = c.old_size;
    // bad.bin is overwritten on each pass.
    r = Call(false, {save("bad.bin", s, c.entry_flags)});
    // The trailing newline pins the end of the problem text.
    EXPECT_NE(r.out.find("problem: " + c.problem + "\n"), std::string::npos)
        << r.out;
  }
}

}  // namespace
