// The container's payload region, made as the payload's bytes come in:
// stored, zlib at a level, our split blocks with the optimal parse (level
// 9, DeflateSplitBlocks) or zopfli (DeflateZopfliParts). The deflaters
// work in parts at fixed payload offsets on the pool's threads, so the
// region's bytes depend neither on the schedule nor on the number of
// threads, and are those the one-shot functions make of the whole payload.
//
// Every deflated byte is inflated back and compared with the payload
// before the stream moves past it, as the one-shot functions check theirs.
// The payload held at any time is the parts in flight, a bounded number.
#ifndef SELFPATCH_MAKER_ENCODE_REGION_STREAM_H
#define SELFPATCH_MAKER_ENCODE_REGION_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "maker/encode/raw_deflate.h"
#include "maker/task_pool.h"

namespace maker {

class RegionStream {
 public:
  enum Mode { kStored, kZlib, kSplitBlocks, kZopfli };
  typedef std::function<void(const uint8_t*, size_t)> Sink;

  // `level` is zlib's (kZlib), zopfli's iterations (kZopfli) or the rounds
  // of the optimal parse (kSplitBlocks, 0: the lazy parse alone). The sink
  // receives the region's bytes in order, on the calling thread.
  RegionStream(Mode mode, int level, TaskPool* pool, Sink sink);
  ~RegionStream();
  RegionStream(const RegionStream&) = delete;
  RegionStream& operator=(const RegionStream&) = delete;

  // Payload bytes. May wait for parts in flight to finish. A part that
  // failed rethrows its error here or in Finish (std::bad_alloc, or
  // std::logic_error should a stream not inflate back).
  void Add(const uint8_t* p, size_t n);
  // The last part and the end of the stream.
  void Finish();
  uint64_t payload_size() const { return total_; }
  // Payload bytes deflated and written so far.
  uint64_t written() const { return written_; }

 private:
  struct Part;
  struct Verifier;
  void Cut(size_t n, bool final);
  void ZlibPiece(int flush);
  void Drain(size_t keep);
  void Emit(std::vector<uint8_t>* bytes, bool last);

  Mode mode_;
  int level_;
  TaskPool* pool_;
  Sink sink_;
  size_t part_size_;
  size_t max_parts_;
  uint64_t total_ = 0, written_ = 0;
  bool cut_any_ = false;
  std::vector<uint8_t> window_;   // up to 32 KiB before pending_
  std::vector<uint8_t> pending_;  // not yet in a part
  std::deque<std::shared_ptr<Part>> parts_;
  BitJoin join_;
  std::unique_ptr<Verifier> verify_;
  struct ZlibState;
  std::unique_ptr<ZlibState> zlib_;
};

}  // namespace maker

#endif
