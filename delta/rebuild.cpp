// The command loop of the rebuild, shared by the file and memory forms.
//
// Streams are read through one small buffer each, refilled from the io
// table; every source-space request is clipped to the bytes that exist before
// the io table sees it, so the io functions never need to invent bytes.
// Nothing here allocates: the buffers live on the stack (about 7 KiB).
#include "delta/rebuild.h"

#include <string.h>

#include "delta/crc32.h"

namespace {

enum {
  kCopyBuf = 1024,   // one copy piece
  kPieceBuf = 513,   // an insert piece (at most 509) or a trailer (255)
  kStreamBuf = 1024,  // read-ahead of each stream
};

const int64_t kMaxOutput = 0x7FFFFFFF;  // the 32-bit form's outputs

struct StreamReader {
  int32_t pos;  // next byte in buf
  int32_t len;  // bytes in buf
  bool ended;   // the stream gave no more bytes; no further reads
  uint8_t buf[kStreamBuf];
};

struct BitReader {
  uint32_t cur;  // the byte being taken apart
  uint32_t idx;  // next bit, 0..7; 0 loads a new byte
};

struct State {
  const RebuildIo* io;
  int64_t old_size;
  uint32_t crc;
  int64_t count;  // bytes handed to append_output so far
  int64_t pump_at;  // count at which a long command pumps next
  StreamReader rd[kStreamCount];
};

// Fetches the next buffer of a stream: false when the read failed (the
// buffer is then empty and the next request asks again).
bool Refill(const RebuildIo* io, int which, StreamReader* r) {
  r->pos = 0;
  r->len = 0;
  if (r->ended) return true;
  int32_t got = 0;
  if (!io->read_stream(io->ctx, which, r->buf, kStreamBuf, &got)) return false;
  if (got <= 0) {
    r->ended = true;
    return true;
  }
  r->len = got < kStreamBuf ? got : kStreamBuf;
  return true;
}

// The bytes and bits of packed numbers are taken without a check: a failed
// or exhausted stream gives 0.
inline uint32_t TakeByte(const RebuildIo* io, int which, StreamReader* r) {
  if (r->pos == r->len) {
    Refill(io, which, r);
    if (r->len == 0) return 0;
  }
  return r->buf[r->pos++];
}

inline uint32_t TakeBit(const RebuildIo* io, int which, StreamReader* r,
                        BitReader* b) {
  if (b->idx == 0) b->cur = TakeByte(io, which, r);
  uint32_t bit = (b->cur >> b->idx) & 1u;
  b->idx = (b->idx + 1) & 7u;
  return bit;
}

// Which continuation bits exist follows from the width bound alone. A large
// source's numbers go on past byte 3 while the bound needs more bytes, each
// further byte announced by a flag-stream bit as bytes 2 and 3 are.
struct NumberReader {
  bool byte1, byte2, byte3;
  int more;  // bytes past byte 3 the bound allows (large sources only)
  bool large;
  BitReader flag;
  BitReader sign;
};

// A packed number as the two's-complement value a signed reader sees: 32
// bits wide (sign-extended) for the 32-bit form, 64 for a large source;
// every command-stream byte it takes lowers *remaining.
inline int64_t ReadNumber(State* s, NumberReader* nr, int32_t* remaining) {
  const RebuildIo* io = s->io;
  StreamReader* cmd = &s->rd[kCommandStream];
  StreamReader* flag = &s->rd[kFlagStream];
  StreamReader* sign = &s->rd[kSignStream];
  uint64_t mag = TakeByte(io, kCommandStream, cmd);
  (*remaining)--;
  if (nr->byte1 && TakeBit(io, kSignStream, sign, &nr->sign)) {
    mag |= TakeByte(io, kCommandStream, cmd) << 8;
    (*remaining)--;
    if (nr->byte2 && TakeBit(io, kFlagStream, flag, &nr->flag)) {
      mag |= TakeByte(io, kCommandStream, cmd) << 16;
      (*remaining)--;
      if (nr->byte3 && TakeBit(io, kFlagStream, flag, &nr->flag)) {
        mag |= (uint64_t)TakeByte(io, kCommandStream, cmd) << 24;
        (*remaining)--;
        for (int k = 0; k < nr->more; k++) {
          if (!TakeBit(io, kFlagStream, flag, &nr->flag)) break;
          mag |= (uint64_t)TakeByte(io, kCommandStream, cmd) << (32 + 8 * k);
          (*remaining)--;
        }
      }
    }
  }
  const bool negative = TakeBit(io, kSignStream, sign, &nr->sign) != 0;
  if (nr->large) return (int64_t)(negative ? 0u - mag : mag);
  const uint32_t v = negative ? 0u - (uint32_t)mag : (uint32_t)mag;
  return (int32_t)v;
}

// n bytes of a stream; false when a read failed. Past the end: zeros.
bool TakeBytes(const RebuildIo* io, int which, StreamReader* r, uint8_t* dst,
               int32_t n) {
  while (n > 0) {
    if (r->pos == r->len) {
      if (!Refill(io, which, r)) return false;
      if (r->len == 0) {
        memset(dst, 0, (size_t)n);
        return true;
      }
    }
    int32_t k = r->len - r->pos;
    if (k > n) k = n;
    memcpy(dst, r->buf + r->pos, (size_t)k);
    r->pos += k;
    dst += k;
    n -= k;
  }
  return true;
}

// Positions of a malformed large delta may run past either end of 64 bits;
// they wrap, as the 32-bit form's wrap at 32 bits.
inline int64_t Wrap(uint64_t v) { return (int64_t)v; }

// n bytes of the source space at pos. The file is chosen by the first byte:
// below old size the old file (negative positions included), else the
// output. Whatever the chosen file does not hold (yet) reads as 0.
bool ReadSpace(State* s, int64_t pos, uint8_t* buf, int32_t n) {
  const RebuildIo* io = s->io;
  bool in_old = pos < s->old_size;
  int64_t lo = in_old ? 0 : s->old_size;
  int64_t hi = in_old ? s->old_size : s->old_size + s->count;
  if (pos >= hi) {  // also keeps pos + n from overflowing
    memset(buf, 0, (size_t)n);
    return true;
  }
  int64_t a = pos > lo ? pos : lo;
  int64_t b = pos + n < hi ? pos + n : hi;
  if (a >= b) {
    memset(buf, 0, (size_t)n);
    return true;
  }
  int32_t skip = (int32_t)(a - pos);
  int32_t want = (int32_t)(b - a);
  memset(buf, 0, (size_t)skip);
  int32_t got = 0;
  bool ok = in_old ? io->read_old(io->ctx, a, buf + skip, want, &got)
                   : io->read_output(io->ctx, a - s->old_size, buf + skip,
                                     want, &got);
  if (!ok) return false;
  if (got < 0 || got > want) got = 0;
  memset(buf + skip + got, 0, (size_t)(n - skip - got));
  return true;
}

// Pumps (and looks at the stop flag) before a command, and while one runs
// long: a single copy may write gigabytes. False when the run is to stop.
bool Pump(State* s) {
  const RebuildIo* io = s->io;
  s->pump_at = s->count + kRebuildPumpStride;
  if (io->pump) io->pump(io->pump_ctx);
  return !(io->stop && *io->stop);
}

inline bool PumpWhenLong(State* s) {
  return s->count < s->pump_at || Pump(s);
}

// The register and the count take the bytes even when the write fails.
inline bool Emit(State* s, const uint8_t* buf, int32_t n) {
  s->crc = CrcUpdate(buf, n, s->crc);
  s->count += n;
  return s->io->append_output(s->io->ctx, buf, n);
}

// len bytes of the source space at pos to the output, in pieces of at most
// 1024 bytes. A piece that starts in the output less than a piece's length
// before its end would read bytes it is itself producing: it reads the ones
// that exist and repeats them, so the copy behaves as an LZ77 match.
MsgCode Copy(State* s, int64_t pos, int64_t len, uint8_t* buf) {
  while (len > 0) {
    if (!PumpWhenLong(s)) return kMsgCancelled;
    int32_t n = len < kCopyBuf ? (int32_t)len : kCopyBuf;
    int64_t behind = pos >= s->old_size ? s->old_size + s->count - pos : 0;
    if (behind > 0 && behind < n) {
      int32_t d = (int32_t)behind;
      if (!ReadSpace(s, pos, buf, d)) return kMsgDiskFull;
      for (int32_t i = d; i < n; i++) buf[i] = buf[i - d];
    } else if (!ReadSpace(s, pos, buf, n)) {
      return kMsgDiskFull;
    }
    if (!Emit(s, buf, n)) return kMsgDiskFull;
    pos = Wrap((uint64_t)pos + (uint64_t)n);
    len -= n;
  }
  return kOk;
}

inline void AddBytes(uint8_t* dst, const uint8_t* old, int32_t n) {
  for (int32_t i = 0; i < n; i++) dst[i] = (uint8_t)(dst[i] + old[i]);
}

}  // namespace

MsgCode Rebuild(const SourceRecord* rec, int64_t new_size, const RebuildIo* io,
                RebuildResult* out) {
  State s;
  s.io = io;
  s.crc = kCrcPreset;
  s.count = 0;
  s.pump_at = 0;
  for (int i = 0; i < kStreamCount; i++) {
    s.rd[i].pos = 0;
    s.rd[i].len = 0;
    s.rd[i].ended = false;
  }
  out->crc = kCrcPreset;
  out->byte_count = 0;

  // A block size of 0 would make an insert spin for ever; sizes of 2^31 and
  // more are outside the 32-bit form, and past kLargeSizeMax outside any.
  const bool large = rec->large;
  const int64_t max_output = large ? (int64_t)kLargeSizeMax : kMaxOutput;
  if (rec->insert_block_size == 0 || rec->old_size > (uint64_t)max_output)
    return kMsgBroken;
  // The 32-bit form took the expected size as a signed 32-bit value.
  if (!large && new_size > kMaxOutput) new_size = -1;
  if (new_size > max_output) new_size = max_output;

  s.old_size = (int64_t)rec->old_size;
  int64_t width = (rec->flags & kSourceSelfReference)
                      ? s.old_size + new_size
                      : (s.old_size > new_size ? s.old_size : new_size);
  const bool add_trailers = (rec->flags & kSourceRawTrailers) == 0;
  const int32_t group_size = rec->trailer_group_size;
  const uint32_t block = rec->insert_block_size;

  // A sound delta writes exactly new_size bytes. A command that would go
  // past them can only come from a damaged or hostile delta, and carrying on
  // would let a few bytes of commands fill the disk before the caller's
  // size comparison rejects the output; so it stops the rebuild with 12
  // before writing anything, the code that comparison would give. A
  // negative new_size (a size outside the format) leaves room for nothing.
  const int64_t limit = new_size > 0 ? new_size : 0;

  int32_t remaining = (int32_t)rec->stream_len[kCommandStream];
  NumberReader num;
  num.byte1 = width > 0xFF;
  num.byte2 = width > 0xFFFF;
  num.byte3 = width > 0xFFFFFF;
  num.large = large;
  num.more = 0;
  if (large)
    while (num.more < 4 && (width >> (32 + 8 * num.more)) > 0) num.more++;
  num.flag.cur = num.flag.idx = 0;
  num.sign.cur = num.sign.idx = 0;
  int64_t prev_pos = 0;   // P
  int64_t prev_len = 0;   // L
  int32_t trailer = 0;    // T
  int32_t group = 0;      // copy and skip commands left in the trailer group
  StreamReader* const cmd = &s.rd[kCommandStream];

  uint8_t copy_buf[kCopyBuf];
  uint8_t piece[kPieceBuf];
  uint8_t old_piece[kPieceBuf];

  MsgCode rc = kOk;
  while (remaining > 0) {
    if (!Pump(&s)) {
      rc = kMsgCancelled;
      break;
    }

    const int64_t value = ReadNumber(&s, &num, &remaining);

    if (value == 0) {  // skip
      // Once below 0 the counter never reaches 0 again; holding it at -1
      // keeps it from wrapping.
      if (group >= 0) group--;
      continue;
    }

    if (value > 0) {  // copy
      // D counts from the end of the previous copy.
      // Positions wrap as the form's own width does.
      const uint64_t d = (uint64_t)ReadNumber(&s, &num, &remaining);
      const uint64_t at = (uint64_t)prev_pos + (uint64_t)prev_len + d;
      prev_pos = large ? Wrap(at) : (int64_t)(int32_t)(uint32_t)at;
      if (group == 0) {
        uint8_t t = 0;
        remaining--;
        if (!TakeBytes(io, kCommandStream, cmd, &t, 1)) {
          rc = kMsgBroken;
          break;
        }
        trailer = t;
        group = group_size;
      }
      if (group >= 0) group--;
      prev_len = value;
      // Unsigned: count and value are below 2^63 each.
      const uint64_t end = (uint64_t)s.count + (uint64_t)value + trailer;
      if (end > (uint64_t)limit) {
        rc = end > (uint64_t)max_output ? kMsgBroken : kMsgBadChecksum;
        break;
      }
      rc = Copy(&s, prev_pos, prev_len, copy_buf);
      if (rc != kOk) break;
      if (trailer > 0) {
        if (!TakeBytes(io, kTrailerStream, &s.rd[kTrailerStream], piece,
                       trailer)) {
          rc = kMsgBroken;
          break;
        }
        if (add_trailers) {
          if (!ReadSpace(&s, Wrap((uint64_t)prev_pos + (uint64_t)prev_len),
                         old_piece, trailer)) {
            rc = kMsgBroken;
            break;
          }
          AddBytes(piece, old_piece, trailer);
        }
        if (!Emit(&s, piece, trailer)) {
          rc = kMsgDiskFull;
          break;
        }
      }
      continue;
    }

    // Insert of M bytes, 1 .. 2^31 (2^63 for a large source). Every piece
    // but the last is one block; the last takes the rest together with one
    // block.
    const uint64_t total = 0u - (uint64_t)value;
    const uint64_t end = (uint64_t)s.count + total;
    if (end > (uint64_t)limit) {
      rc = end > (uint64_t)max_output ? kMsgBroken : kMsgBadChecksum;
      break;
    }
    const uint64_t base =
        (uint64_t)prev_pos + (uint64_t)prev_len + (uint64_t)trailer;
    uint64_t done = 0;
    for (;;) {
      if (!PumpWhenLong(&s)) {
        rc = kMsgCancelled;
        break;
      }
      uint64_t rest = total - done;
      bool last = rest < 2 * block;
      int32_t n = (int32_t)(last ? rest : block);
      if (!TakeBytes(io, kInsertStream, &s.rd[kInsertStream], piece, n)) {
        rc = kMsgBroken;
        break;
      }
      if (TakeBit(io, kFlagStream, &s.rd[kFlagStream], &num.flag) == 0) {
        if (!ReadSpace(&s, Wrap(base + done), old_piece, n)) {
          rc = kMsgBroken;
          break;
        }
        AddBytes(piece, old_piece, n);
      }
      if (!Emit(&s, piece, n)) {
        rc = kMsgDiskFull;
        break;
      }
      if (last) break;
      done += block;
    }
    if (rc != kOk) break;
  }

  // An io that gathers appends reports a failed write late. Had the bytes
  // been written at once, that failure would have come first, so it takes
  // precedence over whatever stopped the loop since.
  if (io->finish && !io->finish(io->ctx)) rc = kMsgDiskFull;
  out->crc = s.crc;
  out->byte_count = s.count;
  return rc;
}
