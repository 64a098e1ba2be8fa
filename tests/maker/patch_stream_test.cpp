// The streamed patch: the region made piece by piece on worker threads must
// be the one the whole-payload functions make, and the container written
// front to back (digest patched in last) the one WrapRegion makes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "maker/encode/raw_deflate.h"
#include "maker/encode/region_stream.h"
#include "maker/task_pool.h"
#include "maker/write/format/container_stream.h"
#include "maker/write/format/container_writer.h"
#include "platform/tool_os.h"
#include "support/scratch_dir.h"
#include "support/test_rng.h"

namespace {

typedef maker::RegionStream::Mode RegionStreamMode;

// Runs of few symbols, text-like stretches and noise, so the parse meets
// long matches, short ones and none, across part seams.
std::vector<uint8_t> Mixed(size_t n) {
  TestRng r(7);
  std::vector<uint8_t> d;
  while (d.size() < n) {
    uint32_t kind = r.Next() % 3, len = 500 + r.Next() % 20000;
    for (uint32_t i = 0; i < len && d.size() < n; i++)
      d.push_back(kind == 0   ? (uint8_t)(r.Next() % 3)
                  : kind == 1 ? (uint8_t)("the quick brown fox "[i % 20])
                              : (uint8_t)r.Next());
  }
  return d;
}

std::vector<uint8_t> Stream(RegionStreamMode mode, int level, int threads,
                            const std::vector<uint8_t>& data, size_t size,
                            uint32_t seed) {
  maker::TaskPool pool(threads);
  std::vector<uint8_t> out;
  maker::RegionStream s(mode, level, &pool, [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
  });
  TestRng r(seed);
  for (size_t at = 0; at < size;) {
    size_t n = std::min<size_t>(size - at, 1 + r.Next() % 90000);
    s.Add(data.data() + at, n);
    at += n;
  }
  s.Finish();
  EXPECT_EQ(s.payload_size(), size);
  return out;
}

TEST(RegionStream, SameBytesAsTheWholePayloadWhateverThePiecesAndThreads) {
  const std::vector<uint8_t> data = Mixed(2 * (1 << 18) + 7);
  const size_t part = 1 << 18;
  struct Case {
    RegionStreamMode mode;
    int level;
    std::vector<size_t> sizes;
  } cases[] = {
      {maker::RegionStream::kSplitBlocks, 8,
       {0, 1, part, part + 1, data.size()}},
      {maker::RegionStream::kZopfli, 1, {0, 1, (1 << 17) + 1}},
      {maker::RegionStream::kZlib, 6, {0, 1, data.size()}},
      {maker::RegionStream::kStored, 0, {0, data.size()}},
  };
  for (const Case& c : cases)
    for (size_t size : c.sizes) {
      std::vector<uint8_t> want;
      switch (c.mode) {
        case maker::RegionStream::kSplitBlocks:
          want = maker::DeflateSplitBlocks(data.data(), size, 1);
          break;
        case maker::RegionStream::kZopfli:
          want = maker::DeflateZopfliParts(data.data(), size, 1, 1, 1 << 17);
          break;
        case maker::RegionStream::kZlib:
          want = maker::DeflateZlib(data.data(), size, 6);
          break;
        default:
          want.assign(data.begin(), data.begin() + size);
      }
      EXPECT_EQ(Stream(c.mode, c.level, 1, data, size, 1), want)
          << c.mode << " " << size;
      EXPECT_EQ(Stream(c.mode, c.level, 3, data, size, 2), want)
          << c.mode << " " << size;
    }
}

// zlib's level 0 follows the pieces it is fed; the stream feeds fixed ones.
TEST(RegionStream, StoredBlocksOfZlibDoNotFollowTheCallersPieces) {
  const std::vector<uint8_t> data = Mixed(200000);
  std::vector<uint8_t> a = Stream(maker::RegionStream::kZlib, 0, 1, data,
                                  data.size(), 3);
  EXPECT_EQ(Stream(maker::RegionStream::kZlib, 0, 2, data, data.size(), 4), a);
  std::vector<uint8_t> back;
  ASSERT_TRUE(maker::InflateRaw(a.data(), a.size(), &back));
  EXPECT_TRUE(back == data);
}

// A file in memory, as the stream sees it.
class MemoryFile : public writer::ContainerFile {
 public:
  void Append(const void* p, size_t n) override {
    bytes.append((const char*)p, n);
  }
  void WriteAt(uint64_t at, const void* p, size_t n) override {
    ASSERT_LE(at + n, bytes.size());
    bytes.replace((size_t)at, n, (const char*)p, n);
  }
  void ReadAt(uint64_t at, void* p, size_t n) override {
    ASSERT_LE(at + n, bytes.size());
    memcpy(p, bytes.data() + at, n);
  }
  uint64_t size() const override { return bytes.size(); }
  std::string bytes;
};

TEST(ContainerStream, WritesWhatWrapRegionMakes) {
  TestRng r(11);
  // Past the 1 MiB pieces in which the digest reads the file back.
  const std::vector<uint8_t> region = r.Fill((3 << 20) + 5);
  const std::string stub = "MZ a stub's bytes";
  for (bool digest : {true, false}) {
    writer::ContainerOptions co;
    co.notice_length = 3;
    co.description_length = 517;
    co.digest = digest;
    MemoryFile f;
    f.Append(stub.data(), stub.size());
    writer::ContainerStream c(&f, true, co);
    for (size_t at = 0; at < region.size();) {
      size_t n = std::min<size_t>(region.size() - at, 1 + r.Next() % 300000);
      c.Region(region.data() + at, n);
      at += n;
    }
    c.Finish();
    EXPECT_EQ(c.size(), region.size() + 86);
    writer::Bytes want = writer::WrapRegion(region, true, co);
    EXPECT_TRUE(f.bytes == stub + writer::ToString(want)) << digest;
  }
}

// The system layer's output file, as the maker writes a patch through it:
// appended, patched in place and read back, then moved over the target;
// given up, it leaves the target as it was and no temporary file.
TEST(ContainerStream, OutputFileWritesInPlaceAndLeavesNothingWhenGivenUp) {
  ScratchDir dir;
  dir.Write("out.bin", "the previous patch");
  const std::string out = dir.Path("out.bin");
  std::string why;
  {
    tool_os::OutputFile f;
    ASSERT_TRUE(f.Open(out, &why)) << why;
    ASSERT_TRUE(f.Write("0123456789", 10, &why)) << why;
    char back[4] = {0};
    ASSERT_TRUE(f.ReadAt(3, back, 4, &why)) << why;
    EXPECT_EQ(std::string(back, 4), "3456");
    ASSERT_TRUE(f.WriteAt(2, "ab", 2, &why)) << why;
    EXPECT_FALSE(f.WriteAt(9, "xyz", 3, &why));  // past what was written
    ASSERT_TRUE(f.Write("!", 1, &why)) << why;      // at the end again
    EXPECT_EQ(f.size(), 11u);
    EXPECT_EQ(dir.Read("out.bin"), "the previous patch");
  }
  EXPECT_EQ(dir.Read("out.bin"), "the previous patch");
  EXPECT_EQ(dir.Snapshot().size(), 1u);
  tool_os::OutputFile f;
  ASSERT_TRUE(f.Open(out, &why)) << why;
  ASSERT_TRUE(f.Write("0123456789", 10, &why)) << why;
  ASSERT_TRUE(f.WriteAt(2, "ab", 2, &why)) << why;
  ASSERT_TRUE(f.Write("!", 1, &why)) << why;
  ASSERT_TRUE(f.Commit(false, &why)) << why;
  EXPECT_EQ(dir.Read("out.bin"), "01ab456789!");
}

}  // namespace
