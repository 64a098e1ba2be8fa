// The payload's LZMA region (container/lzma_region.h), made by liblzma as
// the payload's bytes come in: LZMA1 at preset 9, lc 3 lp 0 pb 2, no end
// mark (the head states the length), the dictionary the payload's size
// rounded up to a power of two, from 4 KiB to 16 MiB. Its window reaches
// across entries, which deflate's 32 KiB cannot; the maker keeps it where
// it comes out smaller than the deflate region (maker/write/payload_out.h).
//
// The encoder runs on a thread of its own, beside the deltas and the
// deflate parts. The first 16 MiB of payload are held until the size that
// sets the dictionary is known; after that, pieces wait in a queue of a
// few MiB. The data goes to the sink in order, on the encoder's thread.
#ifndef SELFPATCH_MAKER_ENCODE_LZMA_REGION_H
#define SELFPATCH_MAKER_ENCODE_LZMA_REGION_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

namespace maker {

// The dictionary for a payload of `size` bytes.
uint32_t LzmaDictionaryFor(uint64_t size);

// The whole region (head and data) of a payload held in memory.
std::vector<uint8_t> LzmaRegion(const uint8_t* data, size_t size);

// The loader's own decoder over a region, against the payload's SHA-256:
// throws std::logic_error when the region does not decode to it. `read`
// fills up to n bytes and returns how many (0 at the end).
void CheckLzmaRegion(const std::function<size_t(uint8_t*, size_t)>& read,
                     const uint8_t* payload_sha256);

class LzmaStream {
 public:
  typedef std::function<void(const uint8_t*, size_t)> Sink;
  // The sink receives the raw LZMA data, not the head (Head gives it once
  // the stream is finished).
  explicit LzmaStream(Sink sink);
  ~LzmaStream();
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;

  // Payload bytes; may wait for the encoder. A failure on the encoder's
  // thread rethrows here or in Finish (std::bad_alloc, std::runtime_error).
  void Add(const uint8_t* p, size_t n);
  void Finish();
  // After Finish: the region's 13-byte head, its data's size, and the
  // payload's SHA-256 (for CheckLzmaRegion).
  std::vector<uint8_t> Head() const;
  uint64_t data_size() const;
  const uint8_t* payload_sha256() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace maker

#endif
