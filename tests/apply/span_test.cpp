// Sources that span several old files: the files read one after another as
// the old file, each found and checked as a source is, and a run that
// rolls back whole when one of them does not serve.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/apply_fixture.h"
#include "support/test_encoder.h"

namespace {

const std::string kLibA = "first library, its code and its tables: AAAAAAAAAA";
const std::string kLibB = "second library, other code, other data: BBBBBBBBBB";
// Copied from the middle of a.dll across into b.dll, then new bytes.
const std::string kJoined = kLibA.substr(15) + kLibB.substr(0, 30) + " + new";
const std::string kNewFile = "a file the patch adds";

// A patch that adds n.txt, then makes x.bin from lib\a.dll and b.dll.
writer::PayloadBuilder SpanPatch(uint8_t flags = 0) {
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddNewFile(writer::NewFile{"n.txt", kNewFile});
  b.AddPatched(SpannedEntry(
      "x.bin", {{"lib\\a.dll", kLibA}, {"b.dll", kLibB}}, kJoined, flags));
  return b;
}

// Every state of the spanned files: the run either makes x.bin and adds
// n.txt, or fails and leaves the folder as it found it, n.txt included.
TEST(SpannedSource, EachFileMustServeOrTheRunRollsBack) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> setup;
    uint8_t flags;
    MsgCode result;
    bool made;  // x.bin rebuilt and n.txt added
  };
  auto both = [](const ScratchDir& d) {
    d.Write("app/lib/a.dll", kLibA);
    d.Write("app/b.dll", kLibB);
  };
  const Case cases[] = {
      {"both files as they were", both, 0, kOk, true},
      {"b.dll missing",
       [](const ScratchDir& d) { d.Write("app/lib/a.dll", kLibA); }, 0,
       kMsgRequiredMissing, false},
      {"b.dll one byte shorter",
       [&](const ScratchDir& d) {
         d.Write("app/lib/a.dll", kLibA);
         d.Write("app/b.dll", kLibB.substr(1));
       },
       0, kMsgRequiredMissing, false},
      {"b.dll of the same size, one byte different",
       [&](const ScratchDir& d) {
         d.Write("app/lib/a.dll", kLibA);
         d.Write("app/b.dll", "X" + kLibB.substr(1));
       },
       0, kMsgRequiredMissing, false},
      {"a folder where a.dll was",
       [&](const ScratchDir& d) {
         d.MakeFolder("app/lib/a.dll");
         d.Write("app/b.dll", kLibB);
       },
       0, kMsgRequiredMissing, false},
      {"a.dll only in the backup folder (a run cut short)",
       [&](const ScratchDir& d) {
         d.Write("app/BAK/lib/a.dll", kLibA);
         d.Write("app/b.dll", kLibB);
       },
       0, kOk, true},
      {"another a.dll in place, the right one in the backup folder",
       [&](const ScratchDir& d) {
         d.Write("app/lib/a.dll", kLibB);
         d.Write("app/BAK/lib/a.dll", kLibA);
         d.Write("app/b.dll", kLibB);
       },
       0, kOk, true},
      // Copied and checked in one read, the wrong a.dll is already in the
      // joined bytes when its checksum fails: the right one must cover it.
      {"a.dll in place differing in its last byte, the right one in the "
       "backup folder",
       [&](const ScratchDir& d) {
         d.Write("app/lib/a.dll", kLibA.substr(0, kLibA.size() - 1) + "#");
         d.Write("app/BAK/lib/a.dll", kLibA);
         d.Write("app/b.dll", kLibB);
       },
       0, kOk, true},
      {"optional, b.dll missing: skipped",
       [](const ScratchDir& d) { d.Write("app/lib/a.dll", kLibA); },
       kEntryOptional, kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyHarness h;
    h.dir.MakeFolder("app");
    c.setup(h.dir);
    auto before = TargetFiles(h.dir);
    ASSERT_TRUE(h.Load(SpanPatch(c.flags)));
    EXPECT_EQ(h.Run(), c.result);
    auto after = before;
    if (c.made) {
      after["x.bin"] = kJoined;
      after["n.txt"] = kNewFile;
    } else if (c.result == kOk) {
      after["n.txt"] = kNewFile;  // an optional entry skipped alone
    }
    // The spanned files are only read; the backup folder holds nothing new.
    std::map<std::string, std::string> now;
    for (const auto& f : TargetFiles(h.dir))
      if (f.first.compare(0, 4, "BAK/") != 0 || before.count(f.first))
        now.insert(f);
    EXPECT_EQ(now, after);
  }
}

// What a span may name besides other files: the entry's own old file, and
// one file more than once (read again, no more).
TEST(SpannedSource, TheEntryItselfAndRepeatsAreReadLikeAnyFile) {
  const std::string old_x = "the old x.bin, some of it stays: XXXXXXXXXX";
  const std::string made = old_x.substr(10) + kLibA + old_x.substr(0, 8);
  ApplyHarness h;
  h.dir.Write("app/x.bin", old_x);
  h.dir.Write("app/lib/a.dll", kLibA);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(SpannedEntry(
      "x.bin", {{"x.bin", old_x}, {"lib\\a.dll", kLibA}, {"x.bin", old_x}},
      made));
  ASSERT_TRUE(h.Load(b));
  EXPECT_EQ(h.Run(), kOk);
  EXPECT_EQ(h.dir.Read("app/x.bin"), made);
  EXPECT_EQ(h.dir.Read("app/lib/a.dll"), kLibA);
  EXPECT_EQ(h.dir.Read("app/BAK/x.bin"), old_x);
}

// A copy that reads past the joined bytes makes other bytes than the new
// file's; the checksum catches it and nothing changes.
TEST(SpannedSource, CopiesPastTheJoinedBytesFailTheChecksum) {
  ApplyHarness h;
  h.dir.Write("app/lib/a.dll", kLibA);
  h.dir.Write("app/b.dll", kLibB);
  auto before = TargetFiles(h.dir);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  writer::PatchedFile e =
      SpannedEntry("x.bin", {{"lib\\a.dll", kLibA}, {"b.dll", kLibB}}, kJoined);
  const std::string joined = kLibA + kLibB;
  TestEncoder enc(Bytes(joined.begin(), joined.end()));
  enc.Copy((int32_t)joined.size() - 4, (int32_t)kJoined.size());
  EncodedDelta d = enc.Finish((int32_t)kJoined.size());
  for (int i = 0; i < kStreamCount; i++)
    e.sources[0].streams[i].assign(d.stream[i].begin(), d.stream[i].end());
  b.AddPatched(e);
  ASSERT_TRUE(h.Load(b));
  EXPECT_EQ(h.Run(), kMsgBadChecksum);
  EXPECT_EQ(TargetFiles(h.dir), before);
}

// Several old versions: each version's source spans its own files, and a
// step before a spanned source makes its joined bytes.
TEST(SpannedSource, ChainsStartAtWhicheverVersionIsThere) {
  const std::string v2 = kLibA.substr(0, 20) + " version two of x.bin";
  const std::string v3 = v2 + " and three";
  const std::string c = "third library, for version two: CCCCCCCCCC";
  const std::string dd = "fourth library, also version two: DDDDDDDDDD";
  const std::string from_cd = c.substr(5) + dd + "!";
  struct Case {
    const char* what;
    writer::PatchedFile entry;
    std::map<std::string, std::string> present;
    std::string made;
  };
  // Version 1 spans a.dll and b.dll; version 2 has x.bin.
  writer::PatchedFile first = ChainEntry("x.bin", {"", v2, v3});
  first.sources[0] =
      SpannedSource({{"lib\\a.dll", kLibA}, {"b.dll", kLibB}}, v2);
  // Version 1 has x.bin; version 2 spans c.dll and d.dll.
  writer::PatchedFile second = ChainEntry("x.bin", {v2, c + dd, from_cd});
  second.sources[1] = SpannedSource({{"c.dll", c}, {"d.dll", dd}}, from_cd);
  const Case cases[] = {
      {"version 1, spanned", first,
       {{"lib/a.dll", kLibA}, {"b.dll", kLibB}}, v3},
      {"version 2, after a spanned version", first, {{"x.bin", v2}}, v3},
      {"version 1, before a spanned version", second, {{"x.bin", v2}},
       from_cd},
      {"version 2, spanned", second, {{"c.dll", c}, {"d.dll", dd}}, from_cd},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ApplyHarness h;
    for (const auto& f : k.present) h.dir.Write("app/" + f.first, f.second);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(k.entry);
    ASSERT_TRUE(h.Load(b));
    EXPECT_EQ(h.Run(), kOk);
    EXPECT_EQ(h.dir.Read("app/x.bin"), k.made);
  }
}

}  // namespace
