// A patch made by selfpatch make with one byte changed in each of its parts:
// apply, check, info and verify all refuse it as not a patch (16), and
// nothing in the target folder changes.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cmd_apply.h"
#include "cli/cmd_check.h"
#include "cli/cmd_info.h"
#include "cli/cmd_make.h"
#include "cli/cmd_verify.h"
#include "cli/info_payload.h"
#include "container/container.h"
#include "maker/write/format/container_writer.h"
#include "maker/write/format/payload_builder.h"
#include "messages/codes.h"
#include "support/cli_call.h"
#include "support/cli_make.h"
#include "support/pe_fixture.h"
#include "support/scratch_dir.h"

namespace {

uint32_t Le32(const std::string& b, size_t at) {
  return (uint32_t)(uint8_t)b[at] | (uint32_t)(uint8_t)b[at + 1] << 8 |
         (uint32_t)(uint8_t)b[at + 2] << 16 | (uint32_t)(uint8_t)b[at + 3] << 24;
}

struct Region {
  std::string what;
  size_t at;  // file offset of the byte changed
};

// Offsets of the parts of a patch file: in the header, the trailer and
// (stored) every structure of the payload, or (deflated) the start, middle
// and end of the deflate stream.
std::vector<Region> Regions(const std::string& file, bool stored) {
  const size_t n = Le32(file, file.size() - 8);
  const size_t c = file.size() - n;  // the container's start
  const size_t r = c + kContainerHeaderSize;
  std::vector<Region> out = {
      {"header magic", c + 1},
      {"flags", c + 9},
      {"digest tag", c + 12},
      {"digest length", c + 18},
      {"digested length", c + 23},
      {"digest", c + 40},
      {"free header bytes", c + 70},
      {"notice length", c + 74},
      {"description length", c + 77},
      {"trailer length", file.size() - 8},
      {"trailer length, high byte", file.size() - 5},
      {"trailer magic", file.size() - 2},
  };
  if (!stored) {
    out.push_back({"deflate stream, first byte", r});
    out.push_back({"deflate stream, middle", r + (n - 86) / 2});
    out.push_back({"deflate stream, last byte", c + n - 9});
    return out;
  }
  const uint16_t notice = (uint16_t)((uint8_t)file[c + 74] | (uint8_t)file[c + 75] << 8);
  const uint16_t description = (uint16_t)((uint8_t)file[c + 76] | (uint8_t)file[c + 77] << 8);
  out.push_back({"notice", r + notice / 2});
  out.push_back({"description", r + notice + description / 2});
  std::string payload = file.substr(r, n - 86);
  PayloadInfo info = WalkPayload(payload, notice + description);
  EXPECT_EQ(info.problem, "");
  out.push_back({"group table", r + notice + description + 1});
  static const char* const kStream[] = {"command", "flag", "sign", "insert",
                                        "trailer"};
  for (const InfoGroup& g : info.groups) {
    for (const InfoEntry& e : g.entries) {
      out.push_back({"entry header of " + e.name, r + e.pos + 2});
      for (const InfoSource& s : e.sources) {
        out.push_back({"source record of " + e.name, r + s.data_pos - 28});
        size_t at = s.data_pos;
        for (int k = 0; k < kStreamCount; k++) {
          if (s.record.stream_len[k] > 0)
            out.push_back({std::string(kStream[k]) + " stream of " + e.name,
                           r + at + s.record.stream_len[k] / 2});
          at += s.record.stream_len[k];
        }
      }
    }
  }
  // New files are stored as they are.
  size_t data = payload.find(Pseudo(3000, 3));
  EXPECT_NE(data, std::string::npos);
  out.push_back({"new file data", r + data + 1500});
  return out;
}

TEST(PatchIntegrity, AChangedByteAnywhereIsRefusedAndChangesNothing) {
  ScratchDir dir;
  const std::string lib1 = Pseudo(30000, 1);
  std::string lib2 = lib1;
  lib2.replace(1000, 200, Pseudo(300, 2));  // an insert
  lib2.erase(9000, 500);                    // a gap
  for (size_t i = 15000; i < 25000; i += 97) lib2[i] ^= 0x5A;  // small edits
  dir.Write("v1/lib.dll", lib1);
  dir.Write("v1/same.txt", "unchanged");
  dir.Write("v2/lib.dll", lib2);
  dir.Write("v2/same.txt", "unchanged");
  dir.Write("v2/sub/new.txt", Pseudo(3000, 3));
  dir.Write("notice.txt", "notice text\nsecond line\n");
  dir.Write("description.txt", "what this patch does\n");
  PeBytes stub = TinyPe(false);
  memcpy(&stub[0x300], "Orvenda GUI", 12);
  dir.Write("stub.exe", std::string(stub.begin(), stub.end()));

  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    const std::string patch = dir.Path(stored ? "stored.exe" : "deflated.exe");
    std::vector<std::string> make = {
        "--old", dir.Path("v1"), "--new", dir.Path("v2"), "-o", patch,
        "--stub", dir.Path("stub.exe"), "--notice", dir.Path("notice.txt"),
        "--description", dir.Path("description.txt"), "--quiet"};
    if (stored) make.push_back("--stored");
    Outcome m = CallCli(MakeQuietly, make);
    ASSERT_EQ(m.status, 0) << m.err;
    const std::string whole = dir.Read(stored ? "stored.exe" : "deflated.exe");

    // The patch as made applies.
    dir.Write("ok/lib.dll", lib1);
    dir.Write("ok/same.txt", "unchanged");
    Outcome ok = CallCli(ApplyMain, {patch, dir.Path("ok")});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    ASSERT_EQ(dir.Read("ok/sub/new.txt"), Pseudo(3000, 3));

    std::vector<Region> regions = Regions(whole, stored);
    if (stored) {
      int streams = 0;
      for (const Region& g : regions)
        streams += g.what.find(" stream of ") != std::string::npos;
      ASSERT_GE(streams, 3);
    }
    dir.Write("app/lib.dll", lib1);
    dir.Write("app/same.txt", "unchanged");
    const auto before = dir.Snapshot();
    for (const Region& g : regions) {
      SCOPED_TRACE(g.what);
      std::string bad = whole;
      ASSERT_LT(g.at, bad.size());
      bad[g.at] ^= 0x01;
      dir.Write("bad.exe", bad);
      const std::string p = dir.Path("bad.exe");
      Outcome a = CallCli(ApplyMain, {p, dir.Path("app")});
      EXPECT_EQ(a.status, kMsgNotAPatch) << a.out;
      EXPECT_EQ(a.out, "");  // no run was started: not even its first line
      EXPECT_EQ(CallCli(CheckMain, {p, dir.Path("app")}).status, kMsgNotAPatch);
      EXPECT_EQ(CallCli(InfoMain, {p}).status, kMsgNotAPatch);
      EXPECT_EQ(CallCli(VerifyMain, {p}).status, kMsgNotAPatch);
      auto after = dir.Snapshot();
      after.erase("bad.exe");
      auto want = before;
      want.erase("bad.exe");
      ASSERT_EQ(after, want);  // no file changed, no staging folder
    }
  }
}

// A stored patch with its digest tag overwritten by zeros and one byte of
// a new file's data changed, the digest's lengths and sum left in place.
// The record still counts as one, so every command
// refuses the patch instead of taking it for one made without a digest; a
// patch really made without one still applies.
TEST(PatchIntegrity, AWipedTagDoesNotPassADamagedPatch) {
  ScratchDir dir;
  dir.Write("v1/lib.dll", Pseudo(5000, 1));
  dir.Write("v2/lib.dll", Pseudo(5000, 1) + "more");
  dir.Write("v2/new.txt", Pseudo(3000, 3));
  PeBytes stub = TinyPe(false);
  memcpy(&stub[0x300], "Orvenda GUI", 12);
  dir.Write("stub.exe", std::string(stub.begin(), stub.end()));
  const std::string patch = dir.Path("p.exe");
  Outcome m = CallCli(MakeQuietly, {"--old", dir.Path("v1"), "--new",
                                    dir.Path("v2"), "-o", patch, "--stub",
                                    dir.Path("stub.exe"), "--stored",
                                    "--quiet"});
  ASSERT_EQ(m.status, 0) << m.err;
  std::string bad = dir.Read("p.exe");
  const size_t c = bad.size() - Le32(bad, bad.size() - 8);
  for (int i = 0; i < 8; i++) bad[c + 10 + i] = 0;
  size_t data = bad.find(Pseudo(3000, 3));
  ASSERT_NE(data, std::string::npos);
  bad[data + 100] ^= 0x01;
  dir.Write("bad.exe", bad);
  dir.Write("app/lib.dll", Pseudo(5000, 1));
  const auto before = dir.Snapshot();
  const std::string p = dir.Path("bad.exe");
  Outcome v = CallCli(VerifyMain, {p});
  EXPECT_EQ(v.status, kMsgNotAPatch) << v.out;
  EXPECT_NE(v.out.find("DAMAGED"), std::string::npos) << v.out;
  EXPECT_EQ(CallCli(CheckMain, {p, dir.Path("app")}).status, kMsgNotAPatch);
  EXPECT_EQ(CallCli(ApplyMain, {p, dir.Path("app")}).status, kMsgNotAPatch);
  EXPECT_EQ(dir.Snapshot(), before);

  // Made without a digest (the writer's option; make always writes one):
  // the header's 64 bytes are zeros, and the patch applies as it always did.
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  writer::NewFile nf;
  nf.name = "new.txt";
  nf.data = "legacy";
  b.AddNewFile(nf);
  writer::ContainerOptions o;
  o.digest = false;
  writer::Bytes legacy = writer::WritePatchFile(
      writer::ToBytes(std::string(stub.begin(), stub.end())), b.BuildBytes(),
      o);
  dir.Write("legacy.exe", writer::ToString(legacy));
  Outcome lv = CallCli(VerifyMain, {dir.Path("legacy.exe")});
  EXPECT_EQ(lv.status, kVerifyNoDigest) << lv.out;
  Outcome la = CallCli(ApplyMain, {dir.Path("legacy.exe"), dir.Path("app")});
  EXPECT_EQ(la.status, 0) << la.out << la.err;
  EXPECT_EQ(dir.Read("app/new.txt"), "legacy");
}

}  // namespace
