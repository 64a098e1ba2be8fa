// The staging pass in detail: scratch files, verification of the rebuilt
// file, CRC holes, and the staged files it leaves for the commit pass.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apply/apply_run.h"
#include "apply/passes.h"
#include "delta/rebuild.h"
#include "payload/entry_pass.h"
#include "payload/target_groups.h"
#include "support/apply_fixture.h"
#include "support/fault_platform.h"
#include "support/test_encoder.h"

namespace {

const std::string kA = "aaaa: first version of a file with a stamp: 0001";
const std::string kB = "aaaa: second version of the file with a stamp: 0002";
const std::string kC = "aaaa: third and newest version, its stamp is: 0003";

// Names of the scratch files created, in order, from a recorded call log.
// Each scratch file is opened twice: created by one step, read by the next.
std::vector<std::string> ScratchCreations(const FaultPlatform& fault) {
  std::vector<std::string> opens;
  for (const std::string& l : fault.log()) {
    size_t at = l.find("BINTMP");
    if (l.compare(0, 9, "open_file") == 0 && at != std::string::npos)
      opens.push_back(l.substr(at, 11));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < opens.size(); i += 2) {
    if (i + 1 < opens.size()) {
      EXPECT_EQ(opens[i], opens[i + 1]);
    }
    out.push_back(opens[i]);
  }
  return out;
}

// The scratch names alternate over the program's life, starting with
// BINTMP2.TMP, across entries and across runs.
TEST(StagingPass, ScratchFilesAlternateForTheWholeProgram) {
  FaultPlatform fault;
  fault.Record(true);
  ApplyHarness h(fault.os());
  h.dir.Write("app/x.bin", kA);
  h.dir.Write("app/y.bin", kA);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(ChainEntry("x.bin", {kA, kB, kC}));  // one scratch file
  b.AddPatched(ChainEntry("y.bin", {kA, kB, kC}));  // another
  ASSERT_TRUE(h.Load(b));
  ASSERT_EQ(h.Run(), kOk);
  EXPECT_EQ(ScratchCreations(fault),
            (std::vector<std::string>{"BINTMP2.TMP", "BINTMP1.TMP"}));
  // A second run with both files old again continues the alternation.
  h.dir.Write("app/x.bin", kA);
  ASSERT_EQ(h.Run(), kOk);
  EXPECT_EQ(
      ScratchCreations(fault),
      (std::vector<std::string>{"BINTMP2.TMP", "BINTMP1.TMP", "BINTMP2.TMP"}));
  EXPECT_EQ(h.dir.Read("app/x.bin"), kC);
}

// A wrong intermediate step is only seen by the final comparison.
TEST(StagingPass, DamagedIntermediateStepGives12) {
  ApplyHarness h;
  h.dir.Write("app/x.bin", kA);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  writer::PatchedFile e = ChainEntry("x.bin", {kA, kB, kC});
  // The first step yields another file than the second expects.
  e.sources[0] = DeltaSource("", kA, "Z" + kB.substr(1));
  b.AddPatched(e);
  ASSERT_TRUE(h.Load(b));
  EXPECT_EQ(h.Run(), kMsgBadChecksum);
  EXPECT_EQ(TargetFiles(h.dir),
            (std::map<std::string, std::string>{{"x.bin", kA}}));
}

// Checksums that leave a byte range out (a build stamp, say): both the
// already-updated check and the check of a rebuilt file leave it out.
TEST(StagingPass, EntryHoleIsLeftOutOfBothChecks) {
  const uint32_t hole_at = (uint32_t)kC.size() - 4, hole_len = 4;
  const std::string other_stamp = kC.substr(0, hole_at) + "9999";
  struct Case {
    const char* what;
    std::string present;
    std::string rebuilt;  // what the delta makes of kA: kC, or damaged
    MsgCode result;
    std::string after;
  };
  const Case cases[] = {
      {"rebuilt file with a hole in its checksum", kA, kC, kOk, kC},
      {"a file differing only inside the hole is already updated",
       other_stamp, kC, kOk, other_stamp},
      {"a rebuilt file differing outside the hole is refused", kA,
       "X" + kC.substr(1), kMsgBadChecksum, kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyHarness h;
    h.dir.Write("app/x.bin", c.present);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    writer::PatchedFile e = ChainEntry("x.bin", {kA, kC}, kEntryHasHoles);
    e.hole.offset = hole_at;
    e.hole.length = hole_len;
    e.new_checksum = CrcOf(kC, hole_at, hole_len);
    if (c.rebuilt != kC) e.sources[0] = DeltaSource("", kA, c.rebuilt);
    b.AddPatched(e);
    ASSERT_TRUE(h.Load(b));
    EXPECT_EQ(h.Run(), c.result);
    EXPECT_EQ(h.dir.Read("app/x.bin"), c.after);
  }
}

// Source holes: the old file is recognised with its own hole left out.
TEST(StagingPass, SourceHoleIsLeftOutOfTheSourceCheck) {
  ApplyHarness h;
  std::string present = kA.substr(0, kA.size() - 4) + "7777";
  h.dir.Write("app/x.bin", present);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  writer::PatchedFile e = ChainEntry("x.bin", {present, kB}, kEntryHasHoles);
  e.sources[0].hole.offset = (uint32_t)kA.size() - 4;
  e.sources[0].hole.length = 4;
  e.sources[0].record.old_checksum = CrcOf(kA, (uint32_t)kA.size() - 4, 4);
  b.AddPatched(e);
  ASSERT_TRUE(h.Load(b));
  EXPECT_EQ(h.Run(), kOk);
  EXPECT_EQ(h.dir.Read("app/x.bin"), kB);
}

// What is staged, and what fails, for entries that name one file twice or
// carry no bytes.
TEST(StagingPass, StagedFilesOfNewFiles) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // name, bytes
    MsgCode result;
    Files after;
  };
  const Case cases[] = {
      {"a new file of no bytes", {{"empty.txt", ""}}, kOk,
       {{"empty.txt", ""}}},
      {"two entries of one name in one group",
       {{"twice.txt", "1"}, {"twice.txt", "2"}}, kMsgDiskFull, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyHarness h;
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    for (const auto& entry : c.entries) {
      writer::NewFile nf;
      nf.name = entry.first;
      nf.data = entry.second;
      b.AddNewFile(nf);
    }
    ASSERT_TRUE(h.Load(b));
    EXPECT_EQ(h.Run(), c.result);
    EXPECT_EQ(TargetFiles(h.dir), c.after);
    EXPECT_TRUE(TargetFolders(h.dir).empty());
  }
}

// Handles a table gave out and has not had back.
const Platform* g_counted_base;
int g_open_handles;

PlatformFile CountedOpen(const char* path, OpenMode mode) {
  PlatformFile f = g_counted_base->open_file(path, mode);
  if (f) g_open_handles++;
  return f;
}

PlatformFile CountedTemp(void) {
  PlatformFile f = g_counted_base->create_temp_file();
  if (f) g_open_handles++;
  return f;
}

void CountedClose(PlatformFile f) {
  g_open_handles--;
  g_counted_base->close(f);
}

// The staging pass changes no target file, and every file it opens is
// closed again, whatever the outcome of the entry.
TEST(StagingPass, ClosesEverythingItOpens) {
  struct Case {
    const char* what;
    FaultOp op;
    int call;
    MsgCode result;
  };
  const Case cases[] = {
      {"success", kFaultOpCount, 0, kOk},
      // The old file unread is an old file unverified: no source.
      {"the read of the old file", kFaultRead, 1, kMsgRequiredMissing},
      {"the read of the first step's output", kFaultRead, 2, kMsgDiskFull},
      {"a write to the first step's output", kFaultWrite, 1, kMsgDiskFull},
      // The target file, open for the check whether it is new already, is
      // read as the first source: the second open is the scratch file.
      {"the scratch file of the first step", kFaultOpenFile, 2, kMsgDiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultPlatform fault;
    Platform counted = *fault.os();
    g_counted_base = fault.os();
    counted.open_file = CountedOpen;
    counted.create_temp_file = CountedTemp;
    counted.close = CountedClose;
    ApplyHarness h(&counted);
    h.dir.Write("app/x.bin", kA);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("x.bin", {kA, kB, kC}));
    ASSERT_TRUE(h.Load(b));
    ASSERT_EQ(ReadTargetGroups(h.s()), kOk);
    fault.Reset();
    if (c.op != kFaultOpCount) fault.FailCall(c.op, c.call);
    MarksReset(h.s());
    const int open_before = g_open_handles;
    EXPECT_EQ(RunEntryPass(h.s(), StagingPass, true), c.result);
    EXPECT_EQ(g_open_handles, open_before);
    EXPECT_EQ(fault.Failures(), c.op != kFaultOpCount ? 1 : 0);
    EXPECT_EQ(h.dir.Read("app/x.bin"), kA);
  }
}

// A delta larger than the stream buffer is read out of the payload stream
// in pieces as the rebuild goes. Each read of the staging pass failing in
// turn: a read of the payload gives 39, as when the streams went through
// temporary files, a read of the old file leaves it unverified (no
// source, 33); either way the target stays and every handle is closed.
TEST(StagingPass, EveryFailedReadOfALargeRebuild) {
  std::string old_s(100000, 'o');
  std::string inserted(3 * kIoPieceSize, 'i');
  for (size_t i = 0; i < inserted.size(); i++)
    inserted[i] = (char)(i * 2654435761u >> 13);
  TestEncoder enc(Bytes(old_s.begin(), old_s.end()));
  enc.Copy(0, 50000);
  enc.Insert(Bytes(inserted.begin(), inserted.end()), true);
  enc.Copy(50000, 50000);
  EncodedDelta d = enc.Finish();
  ASSERT_GT(d.Streams().size(), (size_t)kIoPieceSize);
  const writer::PatchedFile patched = EncodedEntry("x.bin", d);
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(patched);

  std::map<MsgCode, int> results;
  for (int k = 0;; k++) {
    SCOPED_TRACE(k);
    FaultPlatform fault;
    Platform counted = *fault.os();
    g_counted_base = fault.os();
    counted.open_file = CountedOpen;
    counted.create_temp_file = CountedTemp;
    counted.close = CountedClose;
    ApplyHarness h(&counted);
    h.dir.Write("app/x.bin", old_s);
    ASSERT_TRUE(h.Load(b));
    ASSERT_EQ(ReadTargetGroups(h.s()), kOk);
    fault.Reset();
    if (k > 0) fault.FailCall(kFaultRead, k);
    MarksReset(h.s());
    const int open_before = g_open_handles;
    MsgCode rc = RunEntryPass(h.s(), StagingPass, true);
    EXPECT_EQ(g_open_handles, open_before);
    EXPECT_EQ(h.dir.Read("app/x.bin"), old_s);
    if (k == 0) {
      EXPECT_EQ(rc, kOk);
      ASSERT_GT(fault.Calls(kFaultRead), 4);
      continue;
    }
    if (fault.Failures() == 0) break;
    EXPECT_TRUE(rc == kMsgTempFull || rc == kMsgRequiredMissing) << rc;
    results[rc]++;
  }
  EXPECT_GT(results[kMsgTempFull], 0);
  EXPECT_GT(results[kMsgRequiredMissing], 0);
}

// Another program writes to a source while the run reads it: after the
// first piece has been read, a byte further on changes. The run reads each
// byte once, verifying as it rebuilds, so what it rebuilt from is what it
// verified: the changed byte fails the old file's checksum, nothing is
// staged and the target stays as it is.
const Platform* g_writer_base;
PlatformFile g_writer_file;  // the source the other program writes to
std::string g_writer_path;
int g_writer_reads;
bool g_writer_refused;  // the system kept the other program out

bool ReadWhileWritten(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  bool ok = g_writer_base->read(f, buf, n, done);
  if (f == g_writer_file && ++g_writer_reads == 1) {
    FILE* w = fopen(g_writer_path.c_str(), "r+b");
    g_writer_refused = !w;
    if (w) {
      fseek(w, 150000, SEEK_SET);
      fputc('!', w);
      fclose(w);
    }
  }
  return ok;
}

PlatformFile OpenWatched(const char* path, OpenMode mode) {
  PlatformFile f = g_writer_base->open_file(path, mode);
  if (f && !g_writer_file && mode == kOpenForReading && strstr(path, "big.dll")) {
    g_writer_file = f;
    g_writer_reads = 0;
  }
  return f;
}

TEST(StagingPass, ASourceWrittenWhileItIsReadIsNoSource) {
  std::string old_s(200000, 'o'), new_s;
  for (size_t i = 0; i < old_s.size(); i++) old_s[i] = (char)('a' + i * 7 % 26);
  TestEncoder enc(Bytes(old_s.begin(), old_s.end()));
  for (int32_t at = 0; at < 200000; at += 20000) enc.Copy(at, 19000);
  EncodedDelta d = enc.Finish();
  const writer::PatchedFile patched = EncodedEntry("big.dll", d);

  g_writer_base = UnsyncedPlatform();
  Platform watched = *g_writer_base;
  watched.open_file = OpenWatched;
  watched.read = ReadWhileWritten;
  ApplyHarness h(&watched);
  h.dir.Write("app/big.dll", old_s);
  g_writer_path = h.dir.Path("app/big.dll");
  writer::PayloadBuilder b;
  b.ChosenFolderGroup("BAK");
  b.AddPatched(patched);
  ASSERT_TRUE(h.Load(b));
  g_writer_file = nullptr;
  g_writer_refused = false;
  MsgCode rc = h.Run();
  if (g_writer_refused) {
    // Windows: a file open for reading without FILE_SHARE_WRITE keeps
    // every writer out while the run reads it.
    g_writer_file = nullptr;
    EXPECT_EQ(rc, kOk);
    GTEST_SKIP() << "no other program can write to a file the run reads";
  }
  EXPECT_EQ(rc, kMsgRequiredMissing);
  EXPECT_GE(g_writer_reads, 2);  // read in pieces, the change among them
  EXPECT_EQ(WithoutStaging(TargetFiles(h.dir)).count("BAK/big.dll"), 0u);
  std::string changed = old_s;
  changed[150000] = '!';
  EXPECT_EQ(h.dir.Read("app/big.dll"), changed);
  g_writer_file = nullptr;
}

// --- Pumping by the clock -----------------------------------------------------

uint32_t g_tick = 0;
uint32_t g_tick_step = 0;  // added at every reading

uint32_t FakeTick(void) {
  uint32_t t = g_tick;
  g_tick += g_tick_step;
  return t;
}

// A patched file rebuilt by 3,000 commands (two-byte copies) and a new file
// of 300 KiB (five pieces): with the clock standing still the run pumps only
// for its log lines and entries, far fewer times than it has commands;
// with the clock moving 20 ms per reading every command and every piece
// pumps.
TEST(StagingPass, LongLoopsPumpByTheClock) {
  std::string old_s, new_s(300 * 1024, 'n');
  for (int i = 0; i < 6000; i++) old_s += (char)('a' + i % 23);
  TestEncoder enc(Bytes(old_s.begin(), old_s.end()));
  for (int i = 0; i < 3000; i++) enc.Copy(2 * (i * 7 % 3000), 2);
  EncodedDelta d = enc.Finish();
  const writer::PatchedFile patched = EncodedEntry("a.dll", d);
  writer::NewFile nf;
  nf.name = "big.bin";
  nf.data = new_s;

  int pumps[2] = {0, 0};
  for (int moving = 0; moving < 2; moving++) {
    SCOPED_TRACE(moving ? "clock moving" : "clock standing");
    Platform clocked = *PlatformNative();
    clocked.tick_count = FakeTick;
    g_tick = 1000;
    g_tick_step = moving ? 20 : 0;
    ApplyHarness h(&clocked);
    h.dir.Write("app/a.dll", old_s);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(patched);
    b.AddNewFile(nf);
    ASSERT_TRUE(h.Load(b));
    ASSERT_EQ(h.Run(), kOk);
    EXPECT_EQ(h.dir.Read("app/a.dll"),
              std::string(d.expected.begin(), d.expected.end()));
    pumps[moving] = h.pumps;
  }
  EXPECT_LT(pumps[0], 100);
  EXPECT_GT(pumps[0], 0);  // the log still pumps for every line
  EXPECT_GE(pumps[1], 3000 + (300 * 1024 + kIoPieceSize - 1) / kIoPieceSize);
}

// A patched file rebuilt by one copy of 8 MiB: with the clock moving the
// copy pumps all along, not once; a cancel raised by one of those pumps
// stops the copy there, and the run rolls back to the files it found.
TEST(StagingPass, OneLongCopyPumpsAndStopsOnCancel) {
  const int32_t kLen = 8 << 20;
  std::string old_s(kLen, 0);
  for (int32_t i = 0; i < kLen; i++) old_s[i] = (char)(i * 13 + i / 4093);
  TestEncoder enc(Bytes(old_s.begin(), old_s.end()));
  enc.Insert(Bytes{'!'});
  enc.Copy(0, kLen);
  EncodedDelta d = enc.Finish();
  const writer::PatchedFile patched = EncodedEntry("a.dll", d);
  const int strides = kLen / kRebuildPumpStride;

  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    Platform clocked = *PlatformNative();
    clocked.tick_count = FakeTick;
    g_tick = 1000;
    g_tick_step = 20;
    ApplyHarness h(&clocked);
    h.dir.Write("app/a.dll", old_s);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(patched);
    ASSERT_TRUE(h.Load(b));
    if (!cancel) {
      ASSERT_EQ(h.Run(), kOk);
      EXPECT_EQ(h.dir.Read("app/a.dll"),
                std::string(d.expected.begin(), d.expected.end()));
      EXPECT_GE(h.pumps, strides);
      continue;
    }
    // The entry's own pumps (log lines, checks) come first, far fewer than
    // a quarter of the copy's.
    static int pumps, cancel_at_pump;
    pumps = 0;
    cancel_at_pump = strides / 4;
    h.s()->hooks.pump = [](void* ctx) {
      if (++pumps == cancel_at_pump)
        static_cast<ApplyHarness*>(ctx)->s()->cancel = true;
    };
    auto before = h.dir.Snapshot();
    EXPECT_EQ(h.Run(), kMsgCancelled);
    EXPECT_EQ(h.dir.Snapshot(), before);
    // The copy stopped there: the pumps that followed the cancel are those
    // of the roll back (about ten), not the rest of the copy's.
    EXPECT_LT(pumps, cancel_at_pump + strides / 2);
  }
}

}  // namespace
