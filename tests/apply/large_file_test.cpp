// Files at the 2 GiB and 4 GiB boundaries, applied for real on sparse
// files: a few marked bytes in gigabytes of zeros, so a run reads the old
// file through but the disk holds little. Also the refusals a large file
// meets before any of it is written: a FAT volume and a full disk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apply/apply_run.h"
#include "support/apply_fixture.h"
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

}  // namespace
