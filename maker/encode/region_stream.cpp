#include "maker/encode/region_stream.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

namespace maker {

namespace {

const size_t kWindow = 32768;
const size_t kZlibPiece = 1 << 16;

}  // namespace

// A part: its window and bytes, and once done its bits.
struct RegionStream::Part {
  std::vector<uint8_t> buf;  // window, then the part's bytes
  size_t window = 0;
  bool final = false;
  std::unique_ptr<SplitPart> split;
  std::atomic<size_t> blocks_left{0};
  BitJoin bits;
  std::atomic<bool> done{false};
  // Set before done when a task failed.
  bool out_of_memory = false;
  std::string bug;
};

// Inflates the region as it is written and compares it with the payload.
struct RegionStream::Verifier {
  z_stream z;
  std::deque<std::vector<uint8_t>> expect;
  size_t expect_at = 0;  // into expect.front()
  bool ended = false;

  Verifier() {
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  }
  ~Verifier() { inflateEnd(&z); }

  [[noreturn]] static void Bad() {
    throw std::logic_error("deflate: the stream does not inflate back");
  }

  void Compare(const uint8_t* p, size_t n) {
    while (n) {
      if (expect.empty()) Bad();
      std::vector<uint8_t>& e = expect.front();
      size_t k = std::min(n, e.size() - expect_at);
      if (memcmp(e.data() + expect_at, p, k) != 0) Bad();
      p += k;
      n -= k;
      expect_at += k;
      if (expect_at == e.size()) {
        expect.pop_front();
        expect_at = 0;
      }
    }
  }

  void Feed(const uint8_t* p, size_t n) {
    uint8_t out[1 << 16];
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = (uInt)n;
    do {
      if (ended) {
        if (z.avail_in) Bad();  // bytes after the final block
        return;
      }
      z.next_out = out;
      z.avail_out = sizeof out;
      int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) Bad();
      Compare(out, sizeof out - z.avail_out);
      if (r == Z_STREAM_END) ended = true;
      if (r == Z_BUF_ERROR && z.avail_out) break;  // needs more input
    } while (z.avail_in || z.avail_out == 0);
  }

  void Expect(std::vector<uint8_t> bytes) {
    if (!bytes.empty()) expect.push_back(std::move(bytes));
  }

  void End() {
    if (!ended || !expect.empty()) Bad();
  }
};

struct RegionStream::ZlibState {
  z_stream z;
  ZlibState(int level) {
    memset(&z, 0, sizeof z);
    // memLevel 6, as DeflateZlib.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 6, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
  }
  ~ZlibState() { deflateEnd(&z); }
};

RegionStream::RegionStream(Mode mode, int level, TaskPool* pool, Sink sink)
    : mode_(mode), level_(level), pool_(pool), sink_(std::move(sink)) {
  // The part sizes of the one-shot functions, as make_patch used them.
  part_size_ = mode == kZopfli ? (1u << 17) : (1u << 18);
  max_parts_ = 2 * (size_t)pool->threads() + 2;
  if (mode != kStored) verify_.reset(new Verifier());
  if (mode == kZlib) zlib_.reset(new ZlibState(level));
}

RegionStream::~RegionStream() {
  // Tasks still running hold their own parts.
}

void RegionStream::Emit(std::vector<uint8_t>* bytes, bool last) {
  if (!bytes->empty()) {
    if (verify_) verify_->Feed(bytes->data(), bytes->size());
    sink_(bytes->data(), bytes->size());
  }
  bytes->clear();
  if (last && verify_) verify_->End();
}

void RegionStream::Add(const uint8_t* p, size_t n) {
  total_ += n;
  if (mode_ == kStored) {
    sink_(p, n);
    written_ += n;
    return;
  }
  if (mode_ == kZlib) {
    // zlib's stored blocks (level 0) follow the pieces it is given: fixed
    // pieces keep the bytes independent of how the payload came in.
    while (n) {
      size_t k = std::min(n, kZlibPiece - pending_.size());
      pending_.insert(pending_.end(), p, p + k);
      p += k;
      n -= k;
      if (pending_.size() == kZlibPiece) ZlibPiece(Z_NO_FLUSH);
    }
    return;
  }
  while (n) {
    size_t k = std::min(n, part_size_ + 1 - pending_.size());
    pending_.insert(pending_.end(), p, p + k);
    p += k;
    n -= k;
    // A full part goes once a byte beyond it shows it is not the last.
    if (pending_.size() > part_size_) Cut(part_size_, false);
  }
  Drain(max_parts_);
}

void RegionStream::ZlibPiece(int flush) {
  verify_->Expect(pending_);
  z_stream& z = zlib_->z;
  z.next_in = pending_.data();
  z.avail_in = (uInt)pending_.size();
  std::vector<uint8_t> out;
  uint8_t buf[1 << 16];
  int r;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    r = deflate(&z, flush);
    if (r == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (z.avail_in || z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  written_ += pending_.size();
  pending_.clear();
  Emit(&out, flush == Z_FINISH);
}

void RegionStream::Cut(size_t n, bool final) {
  auto part = std::make_shared<Part>();
  part->window = window_.size();
  part->final = final;
  part->buf.reserve(window_.size() + n);
  part->buf.insert(part->buf.end(), window_.begin(), window_.end());
  part->buf.insert(part->buf.end(), pending_.begin(), pending_.begin() + n);
  // The next part's window: the last 32 KiB of this one's buffer.
  size_t w = std::min(kWindow, part->buf.size());
  window_.assign(part->buf.end() - w, part->buf.end());
  pending_.erase(pending_.begin(), pending_.begin() + n);
  cut_any_ = true;
  parts_.push_back(part);
  const uint8_t* data = part->buf.data();
  const size_t len = part->buf.size() - part->window;
  auto fail = [](Part* pt, const char* bug) {
    if (bug) pt->bug = bug; else pt->out_of_memory = true;
    pt->done = true;
  };
  if (mode_ == kZopfli) {
    int iterations = level_;
    pool_->Submit([part, data, len, iterations, fail]() {
      try {
        ZopfliPart(data, part->window, len, part->final, iterations, &part->bits);
        part->done = true;
      } catch (const std::bad_alloc&) {
        fail(part.get(), nullptr);
      }
    }, true);
    return;
  }
  part->split.reset(new SplitPart(data, part->window, len, final, 40, level_));
  TaskPool* pool = pool_;
  pool_->Submit([part, pool, fail]() {
    try {
      part->split->Split();
      size_t blocks = part->split->blocks();
      if (blocks == 0) {
        part->split->Write(&part->bits);
        part->done = true;
        return;
      }
      part->blocks_left = blocks;
      for (size_t k = 0; k < blocks; k++)
        pool->Submit([part, k, fail]() {
          try {
            part->split->ParseBlock(k);
            if (--part->blocks_left == 0) {
              part->split->Write(&part->bits);
              part->split.reset();
              part->done = true;
            }
          } catch (const std::bad_alloc&) {
            // The first block to fail reports; the others may still run.
            if (part->blocks_left.exchange(0) != 0) fail(part.get(), nullptr);
          }
        }, true);
    } catch (const std::bad_alloc&) {
      fail(part.get(), nullptr);
    }
  }, true);
}

// Writes the parts that are done, in order; waits while more than `keep`
// are in flight.
void RegionStream::Drain(size_t keep) {
  std::vector<uint8_t> bytes;
  while (!parts_.empty()) {
    uint64_t gen = pool_->Generation();
    std::shared_ptr<Part> part = parts_.front();
    if (!part->done) {
      if (parts_.size() <= keep) break;
      pool_->WaitAfter(gen, 200);
      continue;
    }
    if (part->out_of_memory) throw std::bad_alloc();
    if (!part->bug.empty()) throw std::logic_error(part->bug);
    parts_.pop_front();
    join_.Append(part->bits);
    join_.TakeBytes(&bytes, part->final);
    verify_->Expect(std::vector<uint8_t>(part->buf.begin() + part->window,
                                         part->buf.end()));
    written_ += part->buf.size() - part->window;
    Emit(&bytes, part->final);
  }
}

void RegionStream::Finish() {
  if (mode_ == kStored) return;
  if (mode_ == kZlib) {
    ZlibPiece(Z_FINISH);
    return;
  }
  if (!cut_any_ && pending_.empty() && mode_ == kSplitBlocks) {
    // An empty payload: one final block of fixed codes, ending at once.
    Drain(0);
    uint8_t b[2] = {0x03, 0x00};
    std::vector<uint8_t> bytes(b, b + 2);
    Emit(&bytes, true);
    return;
  }
  Cut(pending_.size(), true);
  Drain(0);
}

}  // namespace maker
