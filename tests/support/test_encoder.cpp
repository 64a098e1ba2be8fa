/*
 * Builds delta payloads for tests: Copy, CopyRelative, Insert, InsertPieces and Skip each record
 * an Op and at once extend out_, the new file the rebuild should produce, and Finish packs the
 * recorded Ops into the five streams plus a SourceRecord. Ops must be given in output order,
 * because trailers and added insert pieces are stored as differences against source-space bytes
 * that SpaceRead takes from old_ and from out_ as it stands at that moment. Copy positions carry
 * over from one copy to the next through prev_pos_ and prev_len_, and trailer groups through
 * group_ and trailer_.
 */
#include "support/test_encoder.h"

#include <stdexcept>

#include "delta/crc32.h"

void BitWriter::Put(bool bit) {
  // A new zero byte starts at every eighth bit, and the k-th bit put into a byte lands at bit k.
  if (used % 8 == 0) bytes.push_back(0);
  if (bit) bytes.back() |= (uint8_t)(1u << (used % 8));
  used++;
}

int64_t WidthBound(int64_t old_size, int64_t new_size, bool self_reference) {
  // With self reference a position can reach past the old file into the new one, so the bound
  // covers both sizes added; otherwise the larger one.
  if (self_reference) return old_size + new_size;
  return old_size > new_size ? old_size : new_size;
}

void PackNumber(int64_t value, int64_t width_bound, Bytes* cmd,
                BitWriter* flag, BitWriter* sign, bool large) {
  // The magnitude is taken in unsigned arithmetic so the most negative value negates without
  // overflow; the sign is written separately.
  uint64_t mag = value < 0 ? 0u - (uint64_t)value : (uint64_t)value;
  // Bytes the bound allows: a bound of 0x1234, above 0xFF and not above 0xFFFF, allows 2.
  int allowed = width_bound > 0xFFFFFF ? 4
                : width_bound > 0xFFFF ? 3
                : width_bound > 0xFF   ? 2
                                       : 1;
  // A large source widens the allowance until the bound fits, up to 8 bytes; otherwise it stays at
  // 4 at most.
  if (large)
    while (allowed < 8 && ((uint64_t)width_bound >> (8 * allowed)) > 0)
      allowed++;
  // need is the fewest bytes that hold mag, at least one: 300 needs 2.
  int need = 1;
  while (need < 8 && (mag >> (8 * need)) > 0) need++;
  if ((!large && mag > 0xFFFFFFFFu) || need > allowed)
    throw std::invalid_argument("number too wide for the width bound");
  // Byte 0 always goes out, and each later byte is preceded by a bit saying whether it follows;
  // the bits stop after the first 0, and none follows the last allowed byte. For -300 with 3
  // allowed: cmd 0x2C, sign 1, cmd 0x01, flag 0, then sign 1 for negative.
  cmd->push_back((uint8_t)mag);
  // Byte 1 is announced in the sign stream, every later one in the flag
  // stream.
  for (int k = 1; k < allowed; k++) {
    (k == 1 ? sign : flag)->Put(need > k);
    if (need <= k) break;
    cmd->push_back((uint8_t)(mag >> (8 * k)));
  }
  // The sign bit comes after this number's length bits in the sign stream.
  sign->Put(value < 0);
}

Bytes EncodedDelta::Streams() const {
  Bytes all;
  // Streams are joined in index order with nothing between them; their lengths are kept in the
  // record.
  for (int i = 0; i < kStreamCount; i++)
    all.insert(all.end(), stream[i].begin(), stream[i].end());
  return all;
}

Bytes EncodedDelta::RecordBytes() const {
  Bytes raw(kSourceRecordSize);
  SourceRecordEncode(&record, raw.data());
  return raw;
}

TestEncoder::TestEncoder(Bytes old, TestDeltaOptions opt)
    : old_(std::move(old)), opt_(opt) {
  // A block size of 0 would make PieceCount loop forever and InsertPieces never advance.
  if (opt_.insert_block_size == 0)
    throw std::invalid_argument("insert block size 0");
}

// The source space as the rebuild reads it: the file is chosen by the first
// byte of the request, and what that file does not hold reads as 0.
Bytes TestEncoder::SpaceRead(int64_t pos, int64_t n) const {
  // Zero-filled, so whatever neither file holds reads as 0.
  Bytes r((size_t)n, 0);
  const int64_t old_size = (int64_t)old_.size();
  // The first byte alone chooses the file: a request starting in old_ never reads out_, even past
  // the old end, and a negative pos counts as old. With old size 10, SpaceRead(8, 4) gives old
  // bytes 8 and 9, then two zeros.
  bool in_old = pos < old_size;
  for (int64_t k = 0; k < n; k++) {
    int64_t q = pos + k;
    if (in_old) {
      if (q >= 0 && q < old_size) r[(size_t)k] = old_[(size_t)q];
    } else if (q - old_size < (int64_t)out_.size()) {
      r[(size_t)k] = out_[(size_t)(q - old_size)];
    }
  }
  return r;
}

// Pieces of 1024 from the start of the copy; a piece in the new file takes
// its bytes one at a time, so it may repeat what it has just written.
void TestEncoder::AppendCopy(int64_t pos, int64_t len) {
  const int64_t old_size = (int64_t)old_.size();
  while (len > 0) {
    int64_t n = len < 1024 ? len : 1024;
    if (pos < old_size) {
      // A piece starting in the old file goes through SpaceRead, so its part past the old end
      // gives zeros, not new-file bytes.
      Bytes b = SpaceRead(pos, n);
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      // Byte by byte, so a copy from out_ that overlaps its own output sees bytes pushed earlier
      // in the same piece: with out_ holding ab and pos at the old size, a length of 5 adds ababa.
      for (int64_t k = 0; k < n; k++) {
        int64_t q = pos + k - old_size;
        out_.push_back(q < (int64_t)out_.size() ? out_[(size_t)q] : 0);
      }
    }
    pos += n;
    len -= n;
  }
}

void TestEncoder::Copy(int32_t position, int32_t length, const Bytes& trailer) {
  // The absolute position becomes D, the offset from the end of the previous copy: after a copy of
  // 50 at 100, Copy(400, 8) gives D = 400 - 100 - 50 = 250.
  CopyRelative((int32_t)(position - prev_pos_ - prev_len_), length, trailer);
}

void TestEncoder::CopyRelative(int32_t offset, int32_t length,
                               const Bytes& trailer) {
  if (length <= 0) throw std::invalid_argument("copy length must be > 0");
  Op op = Op();
  op.kind = 1;
  op.n = length;
  op.d = offset;
  // group_ 0 means this copy starts a trailer group: it emits the length byte and sets the length
  // for the next trailer_group_size copies and skips, itself included.
  if (group_ == 0) {
    if (trailer.size() > 255) throw std::invalid_argument("trailer > 255");
    op.trailer_len = true;
    op.trailer_len_value = (uint8_t)trailer.size();
    trailer_ = (int)trailer.size();
    group_ = opt_.trailer_group_size;
  } else if ((int)trailer.size() != trailer_) {
    throw std::invalid_argument("trailer length differs within its group");
  }
  // A group size of 0 drives group_ to -1, where it stays, so only the first copy then carries a
  // trailer length.
  if (group_ >= 0) group_--;
  // Unsigned arithmetic wraps instead of overflowing a signed add.
  prev_pos_ = (int32_t)((uint32_t)prev_pos_ + (uint32_t)prev_len_ +
                        (uint32_t)offset);
  prev_len_ = length;
  // The copied bytes are produced before the trailer is diffed, so a trailer base in new-file
  // space can include bytes this copy just wrote.
  AppendCopy(prev_pos_, prev_len_);
  if (trailer_ > 0) {
    Bytes stored = trailer;
    if (!opt_.raw_trailers) {
      // Trailer bytes are stored as differences, modulo 256, from the source-space bytes right
      // after the copied range: a wanted x over a source byte w is stored as 1.
      Bytes base = SpaceRead(prev_pos_ + prev_len_, trailer_);
      for (int i = 0; i < trailer_; i++) stored[i] -= base[i];
    }
    op.trailer_stored = stored;
    // The new file gets the wanted trailer, not the stored differences.
    out_.insert(out_.end(), trailer.begin(), trailer.end());
  }
  ops_.push_back(op);
}

int TestEncoder::PieceCount(int64_t m) const {
  const int64_t block = opt_.insert_block_size;
  // One block per piece while at least two blocks remain; the last piece takes the rest. With
  // block 20, 45 bytes make pieces of 20 and 25.
  int count = 1;
  while (m >= 2 * block) {
    m -= block;
    count++;
  }
  return count;
}

void TestEncoder::Insert(const Bytes& bytes, bool raw) {
  InsertPieces(bytes, std::vector<bool>(PieceCount((int64_t)bytes.size()), raw));
}

void TestEncoder::InsertPieces(const Bytes& bytes,
                               const std::vector<bool>& raw) {
  const int64_t m = (int64_t)bytes.size();
  if (m == 0) throw std::invalid_argument("empty insert");
  if ((int)raw.size() != PieceCount(m))
    throw std::invalid_argument("one raw flag per piece");
  const int64_t block = opt_.insert_block_size;
  // Added pieces are diffed against the source-space bytes that start just after the previous copy
  // and its trailer, moving on with each piece.
  const int64_t base = prev_pos_ + prev_len_ + trailer_;
  Op op = Op();
  op.kind = 2;
  // The count is packed as -m, so its sign bit is set, unlike a copy's positive length or a skip's
  // zero.
  op.n = -m;
  op.raw = raw;
  int64_t done = 0;
  for (size_t piece = 0;; piece++) {
    int64_t rest = m - done;
    bool last = rest < 2 * block;
    int64_t n = last ? rest : block;
    Bytes stored(bytes.begin() + done, bytes.begin() + done + n);
    if (!raw[piece]) {
      Bytes old = SpaceRead(base + done, n);
      for (int64_t i = 0; i < n; i++) stored[(size_t)i] -= old[(size_t)i];
    }
    op.insert_stored.insert(op.insert_stored.end(), stored.begin(),
                            stored.end());
    out_.insert(out_.end(), bytes.begin() + done, bytes.begin() + done + n);
    if (last) break;
    done += block;
  }
  ops_.push_back(op);
}

void TestEncoder::Skip() {
  // A skip packs only a zero count, yet still uses up one place in the current trailer group.
  Op op = Op();
  op.kind = 0;
  ops_.push_back(op);
  if (group_ >= 0) group_--;
}

EncodedDelta TestEncoder::Finish() const {
  // The width bound then follows the size of the new file built so far.
  return Finish((int32_t)out_.size());
}

EncodedDelta TestEncoder::Finish(int32_t new_size) const {
  EncodedDelta d;
  const int64_t width =
      WidthBound((int64_t)old_.size(), new_size, opt_.self_reference);
  BitWriter flag, sign;
  Bytes& cmd = d.stream[kCommandStream];
  for (const Op& op : ops_) {
    // Every op begins with its count; a copy adds its offset and, when it starts a group, the
    // trailer length byte.
    PackNumber(op.n, width, &cmd, &flag, &sign);
    if (op.kind == 1) {
      PackNumber(op.d, width, &cmd, &flag, &sign);
      if (op.trailer_len) cmd.push_back(op.trailer_len_value);
      Bytes& t = d.stream[kTrailerStream];
      t.insert(t.end(), op.trailer_stored.begin(), op.trailer_stored.end());
    } else if (op.kind == 2) {
      // An insert's raw flags follow any flag bits its count wrote.
      for (bool r : op.raw) flag.Put(r);
      Bytes& ins = d.stream[kInsertStream];
      ins.insert(ins.end(), op.insert_stored.begin(), op.insert_stored.end());
    }
  }
  d.stream[kFlagStream] = flag.bytes;
  d.stream[kSignStream] = sign.bytes;

  d.record = SourceRecord();
  // Checksum and size cover old_ only; the stream lengths are what let the joined Streams() be
  // split again.
  d.record.old_checksum =
      CrcUpdate(old_.data(), (int32_t)old_.size(), kCrcPreset);
  d.record.old_size = (uint32_t)old_.size();
  for (int i = 0; i < kStreamCount; i++)
    d.record.stream_len[i] = (uint32_t)d.stream[i].size();
  d.record.trailer_group_size = opt_.trailer_group_size;
  d.record.flags = (uint8_t)((opt_.self_reference ? kSourceSelfReference : 0) |
                             (opt_.raw_trailers ? kSourceRawTrailers : 0));
  d.record.insert_block_size = opt_.insert_block_size;
  d.expected = out_;
  d.new_size = new_size;
  d.new_checksum = CrcUpdate(out_.data(), (int32_t)out_.size(), kCrcPreset);
  return d;
}
