#include "maker/encode/stream_delta.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "maker/encode/bit_writer.h"
#include "maker/match/block_match.h"

namespace maker {

namespace {

const uint32_t kBlock = BlockIndex::kBlock;
// Uncovered new bytes are sent as an insert once this many wait: the new
// bytes kept in memory are bounded by it.
const uint64_t kMaxPending = 1u << 20;
const size_t kOldWindow = 1u << 20;
const size_t kNewChunk = 1u << 20;
// Bytes that must agree at the alignment after the last copy before it is
// taken up again.
const uint32_t kProbe = 8;

// The old file through one window, moved wherever a read falls outside it;
// a window that moves starts a little before the byte asked for, so growing
// a match backward does not move it on every byte.
class OldReader {
 public:
  OldReader(const ReadAt& read, uint64_t size)
      : read_(read), size_(size), buf_(kOldWindow) {}
  uint64_t size() const { return size_; }
  uint8_t At(uint64_t p) {
    if (p - base_ >= len_) Load(p);
    return buf_[p - base_];
  }
  // n bytes at p, all inside the file.
  void Get(uint64_t p, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = At(p + i);
  }

 private:
  void Load(uint64_t p) {
    uint64_t back = std::min<uint64_t>(p, 4096);
    base_ = p - back;
    size_t want = (size_t)std::min<uint64_t>(kOldWindow, size_ - base_);
    len_ = read_(base_, buf_.data(), want);
    if (len_ != want) throw std::runtime_error("the old file ended early");
  }
  const ReadAt& read_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;
  size_t len_ = 0;
};

// The new file read once, front to back; bytes from `keep` on stay.
class NewReader {
 public:
  NewReader(const ReadAt& read, uint64_t size) : read_(read), size_(size) {}
  uint64_t size() const { return size_; }
  void Keep(uint64_t from) { keep_ = from; }
  uint8_t At(uint64_t p) {
    while (p >= base_ + buf_.size()) More();
    return buf_[(size_t)(p - base_)];
  }
  const uint8_t* Span(uint64_t p, uint64_t n) {
    if (n) At(p + n - 1);
    return buf_.data() + (p - base_);
  }

 private:
  void More() {
    if (keep_ > base_) {
      size_t drop = (size_t)std::min<uint64_t>(keep_ - base_, buf_.size());
      buf_.erase(buf_.begin(), buf_.begin() + (ptrdiff_t)drop);
      base_ += drop;
    }
    uint64_t end = base_ + buf_.size();
    size_t want = (size_t)std::min<uint64_t>(kNewChunk, size_ - end);
    if (want == 0) throw std::logic_error("stream delta: read past the new file");
    size_t had = buf_.size();
    buf_.resize(had + want);
    if (read_(end, buf_.data() + had, want) != want)
      throw std::runtime_error("the new file ended early");
  }
  const ReadAt& read_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;
  uint64_t keep_ = 0;
};

// Packed numbers under the width bound, up to eight bytes.
class Writer {
 public:
  Writer(EncodedDelta* d, uint64_t bound)
      : d_(d), flag_(&d->streams[kFlagStream]),
        sign_(&d->streams[kSignStream]) {
    bytes_ = 1;
    while (bytes_ < 8 && (bound >> (8 * bytes_)) > 0) bytes_++;
  }
  void Number(int64_t v) {
    uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    std::vector<uint8_t>& cmd = d_->streams[kCommandStream];
    cmd.push_back((uint8_t)m);
    for (int k = 1; k < bytes_; k++) {
      bool more = (m >> (8 * k)) > 0;
      (k == 1 ? sign_ : flag_).Put(more);
      if (!more) break;
      cmd.push_back((uint8_t)(m >> (8 * k)));
    }
    if (bytes_ < 8 && (m >> (8 * bytes_)) > 0)
      throw std::logic_error("stream delta: number wider than the bound");
    sign_.Put(v < 0);
  }
  void Byte(int which, uint8_t b) { d_->streams[which].push_back(b); }
  void Flag(bool bit) { flag_.Put(bit); }

 private:
  EncodedDelta* d_;
  int bytes_;
  BitWriter flag_, sign_;
};

class Encoder {
 public:
  Encoder(const ReadAt& o, uint64_t old_size, const ReadAt& n,
          uint64_t new_size, const StreamDeltaOptions& opt)
      : old_(o, old_size), new_(n, new_size), opt_(opt),
        w_(&d_, std::max(old_size, new_size)) {}

  EncodedDelta Run() {
    BuildIndex();
    Scan();
    for (int i = 0; i < kStreamCount; i++)
      if (d_.streams[i].size() > 0x7FFFFFFFu)
        throw std::length_error("a delta stream past 2 GiB");
    SourceRecord& r = d_.record;
    r.old_checksum = 0;
    r.old_size = old_.size();
    for (int i = 0; i < kStreamCount; i++)
      r.stream_len[i] = (uint32_t)d_.streams[i].size();
    r.trailer_group_size = 0;
    r.flags = 0;
    r.insert_block_size = opt_.block;
    r.large = old_.size() > 0x7FFFFFFFu || new_.size() > 0x7FFFFFFFu;
    d_.layout.block = opt_.block;
    return std::move(d_);
  }

 private:
  uint64_t Slot(uint64_t h) const {
    return (h * 0x9E3779B97F4A7C15ull) >> shift_;
  }

  void BuildIndex() {
    uint64_t slots = 1;
    int bits = 0;
    // No more slots than two per block of the old file.
    const uint64_t most = 2 * (old_.size() / kBlock + 1);
    while (bits < 40 && slots < most &&
           slots * 2 * sizeof(Entry) <= opt_.table_bytes) {
      slots *= 2;
      bits++;
    }
    shift_ = 64 - (bits ? bits : 1);
    table_.assign((size_t)slots, Entry{0, 0});
    // Half full: one block per two slots.
    step_ = std::max<uint64_t>(kBlock, (2 * old_.size() + slots - 1) / slots);
    uint8_t b[kBlock];
    for (uint64_t p = 0; p + kBlock <= old_.size(); p += step_) {
      old_.Get(p, b, kBlock);
      const uint64_t h = BlockIndex::HashAt(b);
      Entry& e = table_[(size_t)Slot(h)];
      if (e.pos == 0) e = Entry{p + 1, h};
    }
  }

  // Whether kBlock new bytes at np are the old ones at op.
  bool Same(uint64_t np, uint64_t op, uint64_t n) {
    if (op + n > old_.size() || np + n > new_.size()) return false;
    for (uint64_t i = 0; i < n; i++)
      if (new_.At(np + i) != old_.At(op + i)) return false;
    return true;
  }

  void Scan() {
    const uint64_t ns = new_.size();
    uint64_t i = 0;
    uint64_t h = 0;
    bool have_hash = false;
    uint64_t next_report = 0;
    while (i + kBlock <= ns) {
      if (opt_.progress && i >= next_report) {
        opt_.progress(i, ns);
        next_report = i + (64u << 20);
      }
      if (i - pend_ >= kMaxPending) {
        Insert(pend_, i);
        pend_ = i;
        new_.Keep(pend_);
      }
      if (!have_hash) {
        h = BlockIndex::HashAt(new_.Span(i, kBlock));
        have_hash = true;
      }
      // The alignment after the last copy first, then the index.
      uint64_t cand = 0;
      bool found = false;
      uint64_t aligned = p_ + l_ + (i - copy_end_);
      if (copied_ && Same(i, aligned, kProbe)) {
        cand = aligned;
        found = true;
      } else {
        // The whole hash is kept, so the old file is read only for a block
        // that almost surely matches.
        const Entry& e = table_[(size_t)Slot(h)];
        if (e.pos != 0 && e.hash == h) {
          cand = e.pos - 1;
          found = Same(i, cand, kBlock);
        }
      }
      if (found) {
        uint64_t back = 0;
        while (i - back > pend_ && cand - back > 0 &&
               new_.At(i - back - 1) == old_.At(cand - back - 1))
          back++;
        uint64_t len = back;
        uint64_t ni = i - back, oi = cand - back;
        Insert(pend_, ni);
        while (ni + len < ns && oi + len < old_.size() &&
               new_.At(ni + len) == old_.At(oi + len)) {
          len++;
          // What a long copy passed over is not kept.
          if ((len & 0xFFFFF) == 0) new_.Keep(ni + len - kBlock);
        }
        Copy(ni, oi, len);
        pend_ = ni + len;
        new_.Keep(pend_);
        i = pend_;
        have_hash = false;
        continue;
      }
      if (i + kBlock < ns)
        h = BlockIndex::Roll(h, new_.At(i), new_.At(i + kBlock));
      i++;
    }
    Insert(pend_, ns);
    if (opt_.progress) opt_.progress(ns, ns);
  }

  void Copy(uint64_t np, uint64_t src, uint64_t len) {
    w_.Number((int64_t)len);
    w_.Number((int64_t)(src - (p_ + l_)));
    if (!copied_) w_.Byte(kCommandStream, 0);  // the one trailer length
    copied_ = true;
    p_ = src;
    l_ = len;
    copy_end_ = np + len;
    d_.command_count++;
  }

  // New bytes [a, b) as one insert.
  void Insert(uint64_t a, uint64_t b) {
    if (b <= a) return;
    const uint64_t m = b - a;
    w_.Number(-(int64_t)m);
    const uint64_t base = p_ + l_;
    const uint32_t block = opt_.block;
    uint64_t done = 0;
    uint8_t diff[2 * 255];
    for (;;) {
      uint64_t rest = m - done;
      bool last = rest < 2 * (uint64_t)block;
      uint32_t n = (uint32_t)(last ? rest : block);
      const uint8_t* nb = new_.Span(a + done, n);
      // Differences only against bytes of the old file: past its end the
      // rebuild would read the output instead.
      bool added = false;
      if (base + done + n <= old_.size()) {
        uint32_t zeros = 0;
        for (uint32_t k = 0; k < n; k++) {
          diff[k] = (uint8_t)(nb[k] - old_.At(base + done + k));
          zeros += diff[k] == 0;
        }
        added = zeros * 16 >= n * 4;
      }
      w_.Flag(!added);
      for (uint32_t k = 0; k < n; k++)
        w_.Byte(kInsertStream, added ? diff[k] : nb[k]);
      if (last) break;
      done += block;
    }
    d_.command_count++;
  }

  OldReader old_;
  NewReader new_;
  const StreamDeltaOptions& opt_;
  EncodedDelta d_{};
  Writer w_;
  struct Entry {
    uint64_t pos;  // old position + 1; 0: none
    uint64_t hash;
  };
  std::vector<Entry> table_;
  int shift_ = 63;
  uint64_t step_ = kBlock;
  uint64_t pend_ = 0;  // first new byte no command covers yet
  // The last copy: its source position and length, and where it ended in
  // the new file.
  bool copied_ = false;
  uint64_t p_ = 0, l_ = 0, copy_end_ = 0;
};

}  // namespace

EncodedDelta EncodeStreamDelta(const ReadAt& old_file, uint64_t old_size,
                               const ReadAt& new_file, uint64_t new_size,
                               const StreamDeltaOptions& options) {
  if (old_size > kLargeSizeMax || new_size > kLargeSizeMax)
    throw std::length_error("file too large for a delta");
  if (options.block == 0)
    throw std::invalid_argument("stream delta: insert block size 0");
  Encoder e(old_file, old_size, new_file, new_size, options);
  return e.Run();
}

}  // namespace maker
