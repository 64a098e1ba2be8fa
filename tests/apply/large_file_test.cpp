// Files at the 2 GiB and 4 GiB boundaries, applied for real on sparse
// files: a few marked bytes in gigabytes of zeros, so a run reads the old
// file through but the disk holds little. Also the refusals a large file
// meets before any of it is written: a FAT volume and a full disk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "support/apply_fixture.h"
#include "support/fault_platform.h"
#include "support/test_encoder.h"

using writer::PatchedFile;
using writer::PatchedSource;

namespace {

namespace fs = std::filesystem;

// A file of `size` bytes: zeros with `bytes` at each offset.
struct Mark {
  uint64_t at;
  std::string bytes;
};

bool WriteSparse(const std::string& path, uint64_t size,
                 const std::vector<Mark>& marks) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
  }
  std::error_code ec;
  fs::resize_file(path, size, ec);
  if (ec) return false;
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const Mark& m : marks) {
    f.seekp((std::streamoff)m.at);
    f.write(m.bytes.data(), (std::streamsize)m.bytes.size());
  }
  return (bool)f;
}

std::string ReadAt(const std::string& path, uint64_t at, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg((std::streamoff)at);
  std::string s(n, '\0');
  f.read(&s[0], (std::streamsize)n);
  s.resize((size_t)f.gcount());
  return s;
}

// The CRC register of such a file, without reading gigabytes: zero runs
// join by zlib's crc32_combine, in lengths it takes on every system.
uint32_t RegisterOf(uint64_t size, const std::vector<Mark>& marks) {
  static std::vector<uLong> zeros;  // standard CRC of 2^k zero bytes
  if (zeros.empty()) {
    zeros.push_back(crc32(0, (const Bytef*)"\0", 1));
    for (int k = 1; k <= 30; k++)
      zeros.push_back(crc32_combine(zeros[k - 1], zeros[k - 1], 1L << (k - 1)));
  }
  uLong c = crc32(0, Z_NULL, 0);
  auto add_zeros = [&](uint64_t n) {
    for (int k = 30; k >= 0; k--)
      while (n >= (1ull << k)) {
        c = crc32_combine(c, zeros[k], 1L << k);
        n -= 1ull << k;
      }
  };
  uint64_t at = 0;
  for (const Mark& m : marks) {  // in order, not overlapping
    add_zeros(m.at - at);
    c = crc32(c, (const Bytef*)m.bytes.data(), (uInt)m.bytes.size());
    at = m.at + m.bytes.size();
  }
  add_zeros(size - at);
  return ~(uint32_t)c;
}

// The old file, and the new one: its middle mark changed and 8 bytes more.
std::vector<Mark> OldMarks(uint64_t size) {
  return {{0, "OLD-HEAD"}, {size / 2, "OLD-MID!"}, {size - 8, "OLD-TAIL"}};
}
std::vector<Mark> NewMarks(uint64_t old_size) {
  return {{0, "OLD-HEAD"},
          {old_size / 2, "NEW-MID!"},
          {old_size - 8, "OLD-TAIL"},
          {old_size, "APPENDED"}};
}

// The delta between them: copy the first half, insert the new mark, copy
// the rest, insert the appended bytes. Kind 6 from 2 GiB on.
PatchedFile LargeEntry(const std::string& name, uint64_t old_size) {
  const uint64_t new_size = old_size + 8;
  const bool large = new_size > 0x7FFFFFFFu;
  const int64_t width = (int64_t)new_size;
  Bytes cmd;
  BitWriter flag, sign;
  const int64_t half = (int64_t)(old_size / 2);
  PackNumber(half, width, &cmd, &flag, &sign, large);
  PackNumber(0, width, &cmd, &flag, &sign, large);
  cmd.push_back(0);  // trailer length
  PackNumber(-8, width, &cmd, &flag, &sign, large);
  flag.Put(true);  // raw
  PackNumber((int64_t)old_size - half - 8, width, &cmd, &flag, &sign, large);
  PackNumber(8, width, &cmd, &flag, &sign, large);
  cmd.push_back(0);
  PackNumber(-8, width, &cmd, &flag, &sign, large);
  flag.Put(true);
  PatchedSource src;
  src.record.old_checksum = RegisterOf(old_size, OldMarks(old_size));
  src.record.old_size = old_size;
  src.record.trailer_group_size = 1;
  src.record.flags = kSourceRawTrailers;
  src.record.insert_block_size = 255;
  src.streams[kCommandStream].assign(cmd.begin(), cmd.end());
  src.streams[kFlagStream].assign(flag.bytes.begin(), flag.bytes.end());
  src.streams[kSignStream].assign(sign.bytes.begin(), sign.bytes.end());
  src.streams[kInsertStream] = "NEW-MID!APPENDED";
  PatchedFile p;
  p.large = large;
  p.name = name;
  p.new_size = new_size;
  p.new_checksum = RegisterOf(new_size, NewMarks(old_size));
  p.sources.push_back(src);
  return p;
}

TEST(LargeFile, RebuildsFilesAtTheTwoAndFourGiBBoundaries) {
  const uint64_t kGiB = 1ull << 30;
  // New sizes just below and just above 2 GiB and 4 GiB.
  for (uint64_t new_size : {2 * kGiB - 1, 2 * kGiB + 7, 4 * kGiB - 1,
                            4 * kGiB + 7}) {
    SCOPED_TRACE(new_size);
    ApplyHarness h;
    const uint64_t old_size = new_size - 8;
    fs::create_directories(h.Target());
    const std::string path = h.dir.Path("app/big.pak");
    if (!WriteSparse(path, old_size, OldMarks(old_size)))
      GTEST_SKIP() << "no sparse file of " << old_size << " bytes here";
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(LargeEntry("big.pak", old_size));
    ASSERT_TRUE(h.Load(b));
    ASSERT_EQ(h.Run(), kOk);
    EXPECT_EQ(fs::file_size(path), new_size);
    for (const Mark& m : NewMarks(old_size))
      EXPECT_EQ(ReadAt(path, m.at, 8), m.bytes) << m.at;
    EXPECT_EQ(ReadAt(path, old_size / 2 - 8, 8), std::string(8, '\0'));
    const std::string backup = h.dir.Path("app/BAK/big.pak");
    EXPECT_EQ(fs::file_size(backup), old_size);
    EXPECT_EQ(ReadAt(backup, old_size / 2, 8), "OLD-MID!");
  }
}

// What the volume of the target reports, for the table below.
VolumeRoom g_room;
bool PlayedVolume(const char*, VolumeRoom* out) {
  *out = g_room;
  return true;
}

// A file that cannot fit is refused before a byte of it is written, with
// the old file left where it was and no staging folder left behind; the
// refusals need neither the old file's gigabytes nor the new one's.
TEST(LargeFile, RefusedBeforeAnythingIsWrittenWhereItCannotFit) {
  const uint64_t kFour = 1ull << 32;
  struct Case {
    const char* what;
    uint64_t new_size;
    VolumeRoom room;
    MsgCode want;
  };
  const Case cases[] = {
      {"4 GiB on FAT32", kFour, {~0ull, kFatMaxFile}, kMsgTooLargeForVolume},
      {"4 GiB - 1 on FAT32, no room", kFour - 1, {kFour - 2, kFatMaxFile},
       kMsgDiskFull},
      {"6 GiB, 5 GiB free", 6ull << 30, {5ull << 30, ~0ull},
       kMsgDiskFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Platform played = *UnsyncedPlatform();
    played.volume_room = PlayedVolume;
    g_room = c.room;
    ApplyHarness h(&played);
    h.dir.Write("app/big.pak", "old bytes");
    h.dir.Write("app/small.txt", "small old");
    const auto before = TargetFiles(h.dir);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("small.txt", {"small old", "small new"}));
    b.AddPatched(LargeEntry("big.pak", c.new_size - 8));
    ASSERT_TRUE(h.Load(b));
    EXPECT_EQ(h.Run(), c.want);
    EXPECT_EQ(TargetFiles(h.dir), before);
    EXPECT_EQ(TargetFolders(h.dir), std::vector<std::string>());
  }
}


// Everything below the scratch folder by name, files with their size: what
// a run may not change outside the target folder, without reading sparse
// gigabytes into memory.
std::map<std::string, uint64_t> Listing(const ScratchDir& dir) {
  std::map<std::string, uint64_t> out;
  for (auto& e : fs::recursive_directory_iterator(dir.path()))
    out[e.path().string()] = e.is_regular_file() ? (uint64_t)e.file_size() : ~0ull;
  return out;
}

// Kind 6 entries that lie: sizes and holes out of bounds or wrapping 64
// bits, sizes whose low half is the file's, names that leave the folder.
// Each run ends with its own code after the patched file before it was
// staged, and leaves the target folder, and all beside it, as it was.
TEST(LargeFile, CraftedEntriesEndWithTheirCodeAndChangeNothing) {
  const std::string kOld = "the old bytes of a file a large entry names";
  const std::string kNew = "the new bytes of a file a large entry names!";
  struct Case {
    const char* what;
    void (*spoil)(PatchedFile*);
    MsgCode want;
  };
  const Case cases[] = {
      {"new size past the limit",
       [](PatchedFile* p) { p->new_size = kLargeSizeMax + 1; }, kMsgStructure},
      {"new size 4 GiB past the bytes the delta makes",
       [](PatchedFile* p) { p->new_size += 1ull << 32; }, kMsgBadChecksum},
      {"a new size no disk holds",
       [](PatchedFile* p) { p->new_size = 1ull << 55; }, kMsgDiskFull},
      {"old size past the limit",
       [](PatchedFile* p) { p->sources[0].record.old_size = kLargeSizeMax + 1; },
       kMsgStructure},
      {"old size 4 GiB past the file's",
       [](PatchedFile* p) { p->sources[0].record.old_size += 1ull << 32; },
       kMsgRequiredMissing},
      {"entry hole past the new size",
       [](PatchedFile* p) {
         p->flags |= kEntryHasHoles;
         p->hole.offset = p->new_size;
         p->hole.length = 1;
       }, kMsgStructure},
      {"entry hole whose end wraps 64 bits",
       [](PatchedFile* p) {
         p->flags |= kEntryHasHoles;
         p->hole.offset = 2;
         p->hole.length = ~0ull - 1;
       }, kMsgStructure},
      {"source hole past the old size",
       [](PatchedFile* p) {
         p->flags |= kEntryHasHoles;
         p->sources[0].hole.offset = 1ull << 40;
         p->sources[0].hole.length = 8;
       }, kMsgStructure},
      {"source hole whose end wraps 64 bits",
       [](PatchedFile* p) {
         p->flags |= kEntryHasHoles;
         p->sources[0].hole.offset = 8;
         p->sources[0].hole.length = ~0ull - 4;
       }, kMsgStructure},
      {"a spanned source",
       [](PatchedFile* p) {
         PatchedSource& src = p->sources[0];
         src.record.flags |= kSourceSpanned;
         const uint32_t half = (uint32_t)(src.record.old_size / 2);
         src.span = {{"small.txt", half, 0},
                     {"big.pak", (uint32_t)src.record.old_size - half, 0}};
       }, kMsgStructure},
      {"a stream reaching past the payload",
       [](PatchedFile* p) {
         PatchedSource& src = p->sources[0];
         for (int i = 0; i < kStreamCount; i++)
           src.record.stream_len[i] = (uint32_t)src.streams[i].size();
         src.record.stream_len[kInsertStream] = 0xFFFFFFF0u;
         src.lengths_as_given = true;
       }, kMsgStructure},
      {"an entry name out of the folder",
       [](PatchedFile* p) { p->name = "..\\outside\\keep.txt"; }, kMsgStructure},
      {"a source name out of the folder",
       [](PatchedFile* p) { p->sources[0].name = "..\\outside\\keep.txt"; },
       kMsgStructure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyHarness h;
    h.dir.Write("app/small.txt", "small old");
    h.dir.Write("app/big.pak", kOld);
    h.dir.Write("outside/keep.txt", kOld);
    const auto files = TargetFiles(h.dir);
    const auto all = Listing(h.dir);
    PatchedFile big = ChainEntry("big.pak", {kOld, kNew});
    big.large = true;
    c.spoil(&big);
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("small.txt", {"small old", "small new"}));
    b.AddPatched(big);
    ASSERT_TRUE(h.Load(b));
    EXPECT_EQ(h.Run(), c.want);
    EXPECT_EQ(TargetFiles(h.dir), files);
    EXPECT_EQ(TargetFolders(h.dir), std::vector<std::string>());
    EXPECT_EQ(Listing(h.dir), all);
    EXPECT_EQ(h.dir.Read("outside/keep.txt"), kOld);
  }
}

// A disk that fills up while a large file is staged: whatever write
// fails, the run ends with a full disk, the file staged before it is taken
// back, the staging folder is gone and the old file is whole where it was.
// The sweep runs on a large-file entry of 16 MiB (kind 6 takes any size);
// a file past 2 GiB, whose rebuild writes the same marked pieces, is run
// once, stopped half way through them.
TEST(LargeFile, ADiskFillingUpWhileItIsStagedRollsBack) {
  // What a run writes, or -1 when the disk filled up, checked as above.
  auto run = [](uint64_t old_size, int64_t budget) -> int64_t {
    const std::vector<Mark> old_marks = OldMarks(old_size);
    FaultPlatform fault;
    ApplyHarness h(fault.os());
    fs::create_directories(h.Target());
    const std::string path = h.dir.Path("app/big.pak");
    if (!WriteSparse(path, old_size, old_marks)) {
      ADD_FAILURE() << "no sparse file of " << old_size << " bytes here";
      return -1;
    }
    h.dir.Write("app/small.txt", "small old");
    writer::PayloadBuilder b;
    b.ChosenFolderGroup("BAK");
    b.AddPatched(ChainEntry("small.txt", {"small old", "small new"}));
    PatchedFile big = LargeEntry("big.pak", old_size);
    big.large = true;
    b.AddPatched(big);
    EXPECT_TRUE(h.Load(b));
    fault.LimitWrites(budget);
    const MsgCode rc = h.Run();
    if (budget < 0) {
      EXPECT_EQ(rc, kOk);
      return fault.Written();
    }
    EXPECT_EQ(rc, kMsgDiskFull);
    EXPECT_EQ(h.dir.Read("app/small.txt"), "small old");
    EXPECT_EQ(fs::file_size(path), old_size);
    for (const Mark& m : old_marks)
      EXPECT_EQ(ReadAt(path, m.at, m.bytes.size()), m.bytes) << m.at;
    EXPECT_EQ(TargetFolders(h.dir), std::vector<std::string>());
    return -1;
  };
  const uint64_t kSmall = 16ull << 20;
  const int64_t total = run(kSmall, -1);
  ASSERT_GT(total, 64);
  for (int64_t budget = 0; budget < total; budget += 1 + total / 12) {
    SCOPED_TRACE(testing::Message() << "budget " << budget << " of " << total);
    run(kSmall, budget);
  }
  SCOPED_TRACE("past 2 GiB");
  run((2ull << 30) + 64, total / 2);
}

}  // namespace
