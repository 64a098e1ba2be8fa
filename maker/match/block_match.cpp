#include "maker/match/block_match.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "maker/match/common_prefix.h"

namespace maker {

namespace {

const uint64_t kMul = 0x100000001B3ull;

constexpr uint64_t Power(uint64_t b, int e) {
  return e == 0 ? 1 : b * Power(b, e - 1);
}
// What the byte leaving the window weighs in the hash.
const uint64_t kOutWeight = Power(kMul, BlockIndex::kBlock - 1);

// Candidates looked at per lookup: a block repeated all over the old file
// (zeros, padding) must not make every lookup walk all of them.
enum { kChainBudget = 16 };
// Bytes that must agree before the alignment in force is taken up again
// after a difference.
enum : uint32_t { kProbe = 8 };

}  // namespace

uint64_t BlockIndex::HashAt(const uint8_t* p) {
  uint64_t h = 0;
  for (uint32_t i = 0; i < kBlock; i++) h = h * kMul + p[i];
  return h;
}

uint64_t BlockIndex::Roll(uint64_t h, uint8_t out, uint8_t in) {
  return (h - out * kOutWeight) * kMul + in;
}

BlockIndex::BlockIndex(const uint8_t* old_data, uint32_t old_size)
    : old_(old_data), size_(old_size) {
  uint32_t blocks = old_size / kBlock;
  if (blocks == 0) return;
  int bits = 1;
  while ((1ull << bits) < blocks) bits++;
  shift_ = 64 - bits;
  head_.assign((size_t)1 << bits, kNone);
  next_.assign(blocks, kNone);
  // Backwards, so each chain runs from the earliest block on.
  uint64_t later = 0;
  for (uint32_t k = blocks; k-- > 0;) {
    uint64_t h = HashAt(old_ + (size_t)k * kBlock);
    // A run of equal blocks keeps only its first, which finds the others
    // by growing forward.
    bool repeat = k + 1 < blocks && h == later &&
                  memcmp(old_ + (size_t)k * kBlock,
                         old_ + (size_t)(k + 1) * kBlock, kBlock) == 0;
    later = h;
    uint32_t s = Slot(h);
    if (repeat) {
      // The later block heads the slot: put this one in its place.
      if (head_[s] == k + 1) {
        next_[k] = next_[k + 1];
        head_[s] = k;
        next_[k + 1] = kNone;
        continue;
      }
    }
    next_[k] = head_[s];
    head_[s] = k;
  }
}

uint32_t BlockIndex::Best(uint64_t h, const uint8_t* nw, uint32_t at,
                          uint32_t end, uint32_t floor, uint32_t* src,
                          uint32_t* back) const {
  *src = 0;
  *back = 0;
  if (head_.empty() || at + kBlock > end) return 0;
  uint32_t best = 0;
  int budget = kChainBudget;
  for (uint32_t c = head_[Slot(h)]; c != kNone && budget-- > 0; c = next_[c]) {
    uint32_t bp = c * kBlock;
    if (memcmp(old_ + bp, nw + at, kBlock) != 0) continue;
    uint32_t fwd = kBlock + CommonPrefix(old_ + bp + kBlock, nw + at + kBlock,
                                         std::min(size_ - bp, end - at) - kBlock);
    uint32_t b = 0;
    while (at - b > floor && bp > b && old_[bp - b - 1] == nw[at - b - 1]) b++;
    if (fwd + b > best) {
      best = fwd + b;
      *src = bp;
      *back = b;
    }
  }
  return best;
}

namespace {

// Matches new bytes [a, b). A match may run on past b; and the search goes
// on a little past b for a match that reaches back over it, as a block
// lookup only finds a match from its first whole old block on.
void MatchPart(const BlockIndex& index, const uint8_t* nw, uint32_t nsize,
               uint32_t a, uint32_t b, std::vector<Segment>* out) {
  const uint8_t* old = index.data();
  const uint32_t osize = index.size();
  const uint32_t B = BlockIndex::kBlock;
  const uint32_t limit = (uint32_t)std::min<uint64_t>((uint64_t)b + 2 * B,
                                                      nsize);
  uint32_t p = a, floor = a;
  bool have_off = false, have_hash = false;
  int64_t off = 0;
  uint64_t h = 0;
  // False when the segment starts at or past b: the next part has it.
  auto emit = [&](uint32_t np, uint32_t sp, uint32_t len) {
    if (np >= b) return false;
    out->push_back(Segment{np, sp, len});
    p = np + len;
    floor = p;
    have_hash = false;
    return true;
  };
  while (p < limit && p + kProbe <= nsize) {
    if (have_off) {
      int64_t o = (int64_t)p + off;
      if (o >= 0 && o + kProbe <= osize &&
          memcmp(nw + p, old + o, kProbe) == 0) {
        uint32_t len = CommonPrefix(old + o, nw + p,
                                    std::min<uint32_t>(osize - (uint32_t)o,
                                                       nsize - p));
        if (!emit(p, (uint32_t)o, len)) return;
        continue;
      }
    }
    if (p + B > nsize) {
      p++;
      continue;
    }
    if (!have_hash) {
      h = BlockIndex::HashAt(nw + p);
      have_hash = true;
    }
    uint32_t src, back;
    uint32_t len = index.Best(h, nw, p, nsize, floor, &src, &back);
    if (len > 0) {
      off = (int64_t)src - p;
      have_off = true;
      if (!emit(p - back, src - back, len)) return;
      continue;
    }
    if (p + B < nsize) h = BlockIndex::Roll(h, nw[p], nw[p + B]);
    p++;
  }
}

}  // namespace

std::vector<Segment> FindBlockSegments(const BlockIndex& index,
                                       const uint8_t* new_data,
                                       uint32_t new_size, int threads,
                                       uint32_t part_size,
                                       const MatchProgress& progress) {
  if (part_size == 0) part_size = 1;
  size_t parts = new_size / part_size + (new_size % part_size != 0);
  std::vector<std::vector<Segment>> found(parts);
  std::atomic<size_t> next(0);
  std::atomic<uint64_t> done(0);
  std::exception_ptr failure;
  std::mutex mu;
  auto work = [&]() {
    for (size_t i; (i = next++) < parts;) {
      uint32_t a = (uint32_t)(i * part_size);
      uint32_t b = (uint32_t)std::min<uint64_t>((uint64_t)a + part_size,
                                                new_size);
      try {
        MatchPart(index, new_data, new_size, a, b, &found[i]);
        uint64_t d = done += b - a;
        if (progress) progress(d, new_size);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failure) failure = std::current_exception();
        next = parts;
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < threads && (size_t)t < parts; t++)
      pool.emplace_back(work);
  } catch (...) {
    // No thread to spare: the ones already running and this one do it.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);

  // A match may have run on into the parts after its own; what those found
  // there again is cut off.
  std::vector<Segment> segs;
  uint32_t end = 0;
  for (const std::vector<Segment>& f : found)
    for (Segment g : f) {
      if (g.new_pos < end) {
        uint32_t cut = end - g.new_pos;
        if (cut >= g.len) continue;
        g.new_pos += cut;
        g.src_pos += cut;
        g.len -= cut;
      }
      segs.push_back(g);
      end = g.new_pos + g.len;
    }
  return segs;
}

}  // namespace maker
