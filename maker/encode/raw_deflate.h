// Raw deflate (no zlib header, no checksum, 32 KiB window) for the maker:
// zlib at a chosen level, or zopfli for the smallest stream it can find.
//
// The encoder also uses RawDeflatedSize to judge candidate layouts of a
// delta by the size deflate makes of them.
#ifndef SELFPATCH_MAKER_ENCODE_RAW_DEFLATE_H
#define SELFPATCH_MAKER_ENCODE_RAW_DEFLATE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace maker {

// zlib levels 0..9. Throws std::runtime_error when zlib fails.
std::vector<uint8_t> DeflateZlib(const uint8_t* data, size_t size, int level);

// zopfli with the given number of iterations (15 is zopfli's default).
std::vector<uint8_t> DeflateZopfli(const uint8_t* data, size_t size,
                                   int iterations);

// zopfli over fixed parts of the input on `threads` threads, the parts'
// bit streams joined into one deflate stream (each part still sees the
// 32 KiB before it; an empty stored block, five bytes, byte-aligns the
// join). Parts of 128 KiB give zopfli's block splitting more room than
// bigger ones and lose next to nothing at their seams. The parts do not depend on the thread count, so the
// output does not either.
std::vector<uint8_t> DeflateZopfliParts(const uint8_t* data, size_t size,
                                        int iterations, int threads,
                                        size_t part_size = 1 << 17);

// Smaller than zlib at level 9 on delta streams, whose statistics change
// from stream to stream, for a few times zlib's time. A lazy parse
// (zopfli's) is cut into blocks the way zopfli cuts, by a cheaper cost;
// with `optimal` each block is then parsed again as a shortest path priced
// by its symbol statistics (eight rounds, as zopfli's iterations but with
// a bounded match search, much faster); trees and their headers are
// the cheapest zopfli's code finds. Parts of part_size bytes are parsed on
// `threads` threads, each still matching into the 32 KiB before it, and
// written as one stream; the output does not depend on the thread count.
// max_blocks bounds the blocks per part. Throws std::logic_error should
// the stream not inflate back.
std::vector<uint8_t> DeflateSplitBlocks(const uint8_t* data, size_t size,
                                        int threads,
                                        size_t part_size = 1 << 18,
                                        int max_blocks = 40,
                                        bool optimal = true);

// Bits appended least significant first, as deflate packs them: joins the
// bit streams of parts into one stream, and hands out whole bytes as they
// are complete.
class BitJoin {
 public:
  // Appends `bits` bits from the start of p.
  void Append(const uint8_t* p, uint64_t bits);
  void Append(const BitJoin& other) { Append(other.out_.data(), other.bits_); }
  uint64_t bits() const { return bits_; }
  // An empty stored block: three zero header bits, zero bits up to the
  // byte boundary, LEN 0 and NLEN 0xFFFF. What follows starts on a byte.
  void EmptyStoredBlock();
  // Moves the complete bytes so far to *out (appended), keeping a partial
  // last byte; with `all`, that byte too (zero-padded), which ends the
  // stream.
  void TakeBytes(std::vector<uint8_t>* out, bool all);
  std::vector<uint8_t> Take();

 private:
  std::vector<uint8_t> out_;
  uint64_t bits_ = 0;  // in out_
};

// One part of DeflateSplitBlocks' stream, in stages so that the blocks of a
// part can be parsed on several threads: `len` bytes at buf + window, whose
// matches may also reach into the `window` bytes before them (at most
// 32 KiB). Split, then ParseBlock for every block (any order, any thread),
// then Write; the bits do not depend on where the stages ran. The buffer
// must stay until Write.
class SplitPart {
 public:
  // `rounds` of the optimal parse over each block (DeflateSplitBlocks:
  // eight); 0 keeps the lazy parse.
  SplitPart(const uint8_t* buf, size_t window, size_t len, bool final,
            int max_blocks = 40, int rounds = 8);
  ~SplitPart();
  SplitPart(const SplitPart&) = delete;
  SplitPart& operator=(const SplitPart&) = delete;
  // The lazy parse and its blocks.
  void Split();
  size_t blocks() const;  // after Split; 0 without the optimal parse
  void ParseBlock(size_t k);
  // The part's blocks, the last one final when asked, onto *out.
  void Write(BitJoin* out);

 private:
  struct State;
  State* s_;
};

// One part of DeflateZopfliParts' stream (same buffer convention as
// SplitPart), made as if it started on a byte boundary, onto *out; parts
// but the last are followed by an empty stored block there.
void ZopfliPart(const uint8_t* buf, size_t window, size_t len, bool final,
                int iterations, BitJoin* out);

// The length of DeflateZlib's output without keeping it.
size_t RawDeflatedSize(const uint8_t* data, size_t size, int level);

// Inflates a raw deflate stream; false when it is not one.
bool InflateRaw(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

}  // namespace maker

#endif
