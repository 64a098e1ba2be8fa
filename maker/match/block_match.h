// Lining up large files: a hash index over fixed blocks of the old file,
// and the new file matched against it in parts on several threads.
//
// The suffix array the small-file search uses costs about five times the
// old file in memory and most of the time on files of hundreds of MiB.
// Here the index is one entry per block (a quarter of a byte per old byte
// with 32-byte blocks), and a new position is looked up only where the
// alignment in force stops agreeing, so long unchanged stretches cost a
// memcmp. Any run of equal bytes at least 2 * kBlock - 1 long is found;
// shorter ones are left to the differences and inserts.
//
// The result has the form of FindSegments' (maker/match/delta_match.h): exact
// matches in new-file order, none overlapping, all in the old file. It
// depends only on the two files and the part size, never on the threads.
#ifndef SELFPATCH_MAKER_MATCH_BLOCK_MATCH_H
#define SELFPATCH_MAKER_MATCH_BLOCK_MATCH_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "maker/match/delta_match.h"

namespace maker {

class BlockIndex {
 public:
  enum : uint32_t { kBlock = 32 };
  BlockIndex(const uint8_t* old_data, uint32_t old_size);

  // Position of the longest match of new bytes [at, end) against the old
  // file among the blocks whose hash is h, grown backward down to `floor`
  // (at most); *back receives how far it grew back. 0 when none.
  uint32_t Best(uint64_t h, const uint8_t* nw, uint32_t at, uint32_t end,
                uint32_t floor, uint32_t* src, uint32_t* back) const;

  static uint64_t HashAt(const uint8_t* p);
  static uint64_t Roll(uint64_t h, uint8_t out, uint8_t in);

  const uint8_t* data() const { return old_; }
  uint32_t size() const { return size_; }

 private:
  enum : uint32_t { kNone = 0xFFFFFFFFu };
  uint32_t Slot(uint64_t h) const { return (uint32_t)((h * 0x9E3779B97F4A7C15ull) >> shift_); }

  const uint8_t* old_;
  uint32_t size_;
  int shift_ = 63;
  std::vector<uint32_t> head_;  // per slot: the first block, or kNone
  std::vector<uint32_t> next_;  // per block: the next block of its slot
};

// Called with the new-file bytes matched so far (from any thread, in no
// particular order); may be empty.
using MatchProgress = std::function<void(uint64_t done, uint64_t total)>;

// New bytes are cut into parts of part_size bytes, matched on `threads`
// threads. Throws what the threads throw (std::bad_alloc, ...).
std::vector<Segment> FindBlockSegments(const BlockIndex& index,
                                       const uint8_t* new_data,
                                       uint32_t new_size, int threads,
                                       uint32_t part_size = 4u << 20,
                                       const MatchProgress& progress = {});

}  // namespace maker

#endif
