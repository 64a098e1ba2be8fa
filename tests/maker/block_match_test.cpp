// The large-file search: the block index and the new file matched in parts,
// checked by the applier's own rebuild and by what the segments claim.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "delta/crc32.h"
#include "delta/rebuild.h"
#include "maker/encode/delta_encoder.h"
#include "maker/encode/rebuild_check.h"
#include "maker/match/block_match.h"
#include "support/test_rng.h"

namespace {

typedef std::vector<uint8_t> Bytes;

typedef TestRng Rng;

const uint32_t kPart = 4096;  // small parts: many boundaries in small files

struct Case {
  const char* what;
  Bytes old_data, new_data;
  size_t most_bytes;  // the streams may hold at most this much
};

std::vector<Case> Cases() {
  Rng r(14);
  std::vector<Case> v;
  Bytes base = r.Fill(64 * 1024);
  v.push_back({"identical", base, base, 64});
  v.push_back({"disjoint", base, r.Fill(40000), 41000});
  v.push_back({"both smaller than a block", {1, 2, 3, 4, 5}, {1, 2, 3, 9, 5, 6},
               64});
  v.push_back({"old smaller than a block", Bytes(base.begin(), base.begin() + 20),
               Bytes(base.begin(), base.begin() + 5000), 5100});
  v.push_back({"old empty", {}, Bytes(base.begin(), base.begin() + 300), 400});
  v.push_back({"new empty", base, {}, 16});
  {
    // One long match running over many part boundaries, changed right at
    // and right after a boundary.
    Bytes n = base;
    n[kPart * 3] ^= 1;
    n[kPart * 5 + 1] ^= 1;
    n[kPart * 7 - 1] ^= 1;
    v.push_back({"changes at part boundaries", base, n, 200});
  }
  {
    // A stretch moved so that its match starts just before a boundary.
    Bytes n(base.begin(), base.begin() + kPart - 10);
    n.insert(n.end(), base.begin() + 30000, base.begin() + 50000);
    n.insert(n.end(), base.begin() + kPart - 10, base.begin() + 30000);
    v.push_back({"moved across a boundary", base, n, 200});
  }
  {
    // Small overwrites, inserts of new bytes and deletes.
    Bytes n;
    size_t at = 0;
    while (at < base.size()) {
      size_t keep = std::min<size_t>(base.size() - at, 500 + r.Next() % 3000);
      n.insert(n.end(), base.begin() + at, base.begin() + at + keep);
      at += keep;
      switch (r.Next() % 3) {
        case 0: {
          Bytes w = r.Fill(1 + r.Next() % 16);
          n.insert(n.end(), w.begin(), w.end());
          at += w.size();
          break;
        }
        case 1: {
          Bytes w = r.Fill(16 + r.Next() % 400);
          n.insert(n.end(), w.begin(), w.end());
          break;
        }
        default: at += 16 + r.Next() % 400;
      }
    }
    v.push_back({"overwrites, inserts, deletes", base, n, 20000});
  }
  {
    // Runs of one block repeated: one chain entry must still find them all.
    Bytes o(50000, 0);
    Bytes n(70000, 0);
    memcpy(&o[20000], base.data(), 1000);
    memcpy(&n[45000], base.data(), 1000);
    v.push_back({"runs of zeros", o, n, 200});
  }
  return v;
}

maker::EncodedDelta EncodeLarge(const Case& c, int threads) {
  maker::DeltaOptions o;
  o.large_file = 0;  // every file takes the block index
  o.large_part = kPart;
  o.threads = threads;
  o.search_level = 1;
  return maker::EncodeDelta(c.old_data.data(), (uint32_t)c.old_data.size(),
                            c.new_data.data(), (uint32_t)c.new_data.size(), o);
}

TEST(BlockMatch, RoundTripsAndSmallDeltas) {
  for (const Case& c : Cases()) {
    maker::EncodedDelta d = EncodeLarge(c, 3);
    Bytes streams = maker::JoinStreams(d);
    MemRebuild m;
    RebuildResult rr;
    MsgCode code = RebuildInMemory(
        &d.record, (int32_t)c.new_data.size(), c.old_data.data(),
        (int32_t)c.old_data.size(), streams.data(), (int32_t)streams.size(),
        &m, &rr);
    Bytes out(m.out, m.out + m.out_len);
    MemRebuildFree(&m);
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_TRUE(out == c.new_data) << c.what;
    EXPECT_LE(streams.size(), c.most_bytes) << c.what;
    // The same streams whatever the threads.
    EXPECT_TRUE(maker::JoinStreams(EncodeLarge(c, 1)) == streams) << c.what;
  }
}

// The suffix-array scan in parts: each part starts afresh, and the deltas
// still rebuild, stay small and do not depend on the threads.
TEST(BlockMatch, SuffixArrayScanInParts) {
  for (const Case& c : Cases()) {
    std::vector<uint8_t> first;
    for (int threads : {1, 3}) {
      maker::DeltaOptions o;
      o.scan_part = kPart;
      o.threads = threads;
      o.search_level = 1;
      maker::EncodedDelta d = maker::EncodeDelta(
          c.old_data.data(), (uint32_t)c.old_data.size(), c.new_data.data(),
          (uint32_t)c.new_data.size(), o);
      Bytes streams = maker::JoinStreams(d);
      maker::RebuildCheckInput in;
      in.record = &d.record;
      in.streams = streams.data();
      in.streams_len = streams.size();
      in.from = c.old_data.data();
      in.from_size = (uint32_t)c.old_data.size();
      in.to = c.new_data.data();
      in.to_size = (uint32_t)c.new_data.size();
      MsgCode code = -1;
      EXPECT_TRUE(maker::CheckRebuild(in, &code)) << c.what << ": " << code;
      EXPECT_LE(streams.size(), c.most_bytes) << c.what;
      if (first.empty()) first = streams;
      EXPECT_TRUE(first == streams) << c.what;
    }
  }
}

TEST(BlockMatch, SegmentsAreExactOrderedAndFindLongRuns) {
  for (const Case& c : Cases()) {
    maker::BlockIndex index(c.old_data.data(), (uint32_t)c.old_data.size());
    std::vector<maker::Segment> segs = maker::FindBlockSegments(
        index, c.new_data.data(), (uint32_t)c.new_data.size(), 2, kPart);
    uint64_t end = 0;
    std::vector<bool> covered(c.new_data.size());
    for (const maker::Segment& g : segs) {
      ASSERT_GE(g.new_pos, end) << c.what;
      ASSERT_LE((uint64_t)g.new_pos + g.len, c.new_data.size()) << c.what;
      ASSERT_LE((uint64_t)g.src_pos + g.len, c.old_data.size()) << c.what;
      ASSERT_EQ(memcmp(&c.new_data[g.new_pos], &c.old_data[g.src_pos], g.len),
                0)
          << c.what;
      end = g.new_pos + g.len;
      for (uint32_t k = 0; k < g.len; k++) covered[g.new_pos + k] = true;
    }
    if (std::string(c.what) == "identical") {
      // One match, over every part boundary.
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].len, c.new_data.size());
    }
    if (std::string(c.what) == "changes at part boundaries") {
      EXPECT_LE(segs.size(), 4u);
    }
    if (std::string(c.what) == "moved across a boundary") {
      // Every byte of the new file is in the old one, in three pieces.
      for (size_t i = 0; i < covered.size(); i++)
        ASSERT_TRUE(covered[i]) << "byte " << i;
      EXPECT_LE(segs.size(), 3u);
    }
  }
}

// The maker's check stops at the first byte that differs and leaves the
// CRC hole out of the comparison.
TEST(BlockMatch, RebuildCheckComparesAsItGoes) {
  Rng r(3);
  Case c{"small change", r.Fill(30000), {}, 0};
  c.new_data = c.old_data;
  c.new_data[12345] ^= 0xFF;
  maker::EncodedDelta d = EncodeLarge(c, 1);
  Bytes streams = maker::JoinStreams(d);
  maker::RebuildCheckInput in;
  in.record = &d.record;
  in.streams = streams.data();
  in.streams_len = streams.size();
  in.from = c.old_data.data();
  in.from_size = (uint32_t)c.old_data.size();
  in.to = c.new_data.data();
  in.to_size = (uint32_t)c.new_data.size();
  MsgCode code = -1;
  EXPECT_TRUE(maker::CheckRebuild(in, &code));
  EXPECT_EQ(code, 0);
  Bytes other = c.new_data;
  other[20000] ^= 1;
  in.to = other.data();
  EXPECT_FALSE(maker::CheckRebuild(in, &code));
  EXPECT_EQ(code, 38);
  // The differing byte inside the hole is the output's own business.
  in.hole_offset = 19990;
  in.hole_length = 20;
  EXPECT_TRUE(maker::CheckRebuild(in, &code));
  // One byte short is not the new file either.
  in.to_size -= 1;
  in.hole_length = 0;
  in.to = c.new_data.data();
  EXPECT_FALSE(maker::CheckRebuild(in, &code));
}

}  // namespace
