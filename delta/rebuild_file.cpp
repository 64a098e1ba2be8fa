// The rebuild over open files: the applier's form.
//
// The old file is read with random access through the read-ahead; the
// position it was left at is remembered so that consecutive pieces need no
// seek (the old file does not change during a rebuild, so what the buffer
// holds stays true). Appends are gathered and written a buffer at a time;
// the output as the rebuild sees it is the file followed by the gathered
// bytes, and a read-back takes each part from where it is, leaving the file
// positioned at its end.
// A seek that fails counts as a failed read, since the bytes would come from
// (or the next append go to) the wrong place. A write that stores fewer bytes
// than asked is a failure too: the register already holds every byte, so a
// silently short file would pass the final comparison. After a failed write
// the gathered bytes are dropped and every later write fails, as the
// rebuild stops at its first failure.
#include "delta/rebuild.h"

#include <string.h>

#include "delta/crc32.h"

namespace {

bool ReadStream(void* ctx, int which, uint8_t* buf, int32_t n, int32_t* got) {
  FileRebuild* f = (FileRebuild*)ctx;
  *got = 0;
  if (f->read_stream) return f->read_stream(f->stream_ctx, which, buf, n, got);
  return f->os->read(f->stream[which], buf, n, got);
}

// The old file's bytes [pos, pos + n), just read into buf: the register
// takes the part from crc_pos on, up to old_size, the hole left out.
void Feed(FileRebuild* f, int64_t pos, const uint8_t* buf, int32_t n) {
  if (!f->verify || pos > f->crc_pos) return;
  int64_t from = f->crc_pos;
  int64_t to = (int64_t)pos + n;
  if (to > f->old_size) to = f->old_size;
  if (from >= to) return;
  // Holes past kLargeSizeMax lie past any file; clipped, they cannot wrap.
  const int64_t hole_at = (int64_t)(f->hole_offset < kLargeSizeMax
                                        ? f->hole_offset : kLargeSizeMax);
  const int64_t hole_end =
      hole_at + (int64_t)(f->hole_length < kLargeSizeMax ? f->hole_length
                                                         : kLargeSizeMax);
  int64_t a = from;
  int64_t b = to < hole_at ? to : hole_at;
  if (a < b) f->crc = CrcUpdate(buf + (a - pos), (int32_t)(b - a), f->crc);
  a = from > hole_end ? from : hole_end;
  if (a < to) f->crc = CrcUpdate(buf + (a - pos), (int32_t)(to - a), f->crc);
  f->crc_pos = to;
}

bool ReadOldAt(FileRebuild* f, int64_t pos, uint8_t* buf, int32_t n,
               int32_t* got) {
  const Platform* os = f->os;
  *got = 0;
  if (f->old_pos != pos) {
    f->old_pos = -1;
    if (pos < 0 || !PlatformSeek64(os, f->old_file, (uint64_t)pos)) {
      f->old_failed = true;
      return false;
    }
  }
  if (!os->read(f->old_file, buf, n, got) || *got < 0 || *got > n) {
    f->old_pos = -1;
    f->old_failed = true;
    *got = 0;
    return false;
  }
  f->old_pos = pos + *got;
  Feed(f, pos, buf, *got);
  return true;
}

// The register's position moved up to pos (the file's end at most) by
// reading the bytes between through the read-ahead: a copy that starts
// past the register would otherwise leave them for the check at the end,
// and with them the rest of the file, every later read lying past the
// register too. That is worth it for a gap of deleted or moved-away bytes
// of up to a sixteenth of the file (4 MiB at the least), which only the
// check at the end would read otherwise; a larger one, such as a file's
// tail copied to its front, is left there: the copies that follow would
// read it again.
bool CatchUp(FileRebuild* f, int64_t pos) {
  const int64_t limit = f->old_size / 16 > ((int64_t)4 << 20)
                            ? f->old_size / 16 : ((int64_t)4 << 20);
  const int64_t end = pos < f->old_size ? pos : f->old_size;
  if (end - f->crc_pos > limit) return true;
  while (f->crc_pos < end) {
    const int64_t from = f->crc_pos;
    const int32_t want =
        end - from > f->ahead_cap ? f->ahead_cap : (int32_t)(end - from);
    int32_t got = 0;
    f->ahead_len = 0;
    if (!ReadOldAt(f, from, f->ahead, want, &got)) return false;
    f->ahead_pos = from;
    f->ahead_len = got;
    if (got == 0) break;  // shorter than it was: the check at the end fails
  }
  return true;
}

// Pieces the read-ahead holds are copied out of it. One it does not hold
// fills it from its own position, or from the register's when that lies at
// most half a buffer before: copies that skip a few bytes forwards then
// still pass every byte through the register, and the old file is read
// once.
bool ReadOld(void* ctx, int64_t pos, uint8_t* buf, int32_t n, int32_t* got) {
  FileRebuild* f = (FileRebuild*)ctx;
  *got = 0;
  if (pos >= f->ahead_pos &&
      (int64_t)pos + n <= (int64_t)f->ahead_pos + f->ahead_len) {
    memcpy(buf, f->ahead + (pos - f->ahead_pos), (size_t)n);
    *got = n;
    return true;
  }
  // A gap of at most half a buffer is read with the piece below.
  if (f->verify && pos - f->crc_pos > f->ahead_cap / 2 &&
      f->crc_pos < f->old_size && !CatchUp(f, pos))
    return false;
  if (n > f->ahead_cap / 2) return ReadOldAt(f, pos, buf, n, got);
  int64_t from = pos;
  if (f->verify && f->crc_pos < pos && pos - f->crc_pos <= f->ahead_cap / 2)
    from = f->crc_pos;
  f->ahead_len = 0;
  int32_t filled = 0;
  if (!ReadOldAt(f, from, f->ahead, f->ahead_cap, &filled)) return false;
  f->ahead_pos = from;
  f->ahead_len = filled;
  int64_t k = f->ahead_pos + f->ahead_len - pos;
  if (k > n) k = n;
  if (k > 0) {
    memcpy(buf, f->ahead + (pos - f->ahead_pos), (size_t)k);
    *got = (int32_t)k;
  }
  return true;
}

bool ReadOutput(void* ctx, int64_t pos, uint8_t* buf, int32_t n,
                int32_t* got) {
  FileRebuild* f = (FileRebuild*)ctx;
  const Platform* os = f->os;
  *got = 0;
  int64_t before = pos < f->out_base ? f->out_base - pos : 0;
  int32_t from_file = before > n ? n : (int32_t)before;
  if (from_file > 0) {
    int32_t done = 0;
    bool ok = pos >= 0 && PlatformSeek64(os, f->output, (uint64_t)pos) &&
              os->read(f->output, buf, from_file, &done);
    if (!PlatformSeek64(os, f->output, (uint64_t)f->output_end)) ok = false;
    if (!ok) return false;
    if (done != from_file) {  // the file lacks bytes it should have
      *got = done < 0 ? 0 : done;
      return true;
    }
  }
  int32_t at = (int32_t)(pos + from_file - f->out_base);  // into the buffer
  int32_t rest = n - from_file;
  if (rest > f->out_len - at) rest = f->out_len - at;
  if (rest > 0) memcpy(buf + from_file, f->out + at, (size_t)rest);
  *got = from_file + (rest > 0 ? rest : 0);
  return true;
}

bool AllZero(const uint8_t* p, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Writes the gathered bytes not yet in the file. With leave_holes, zeros
// are not written but stepped over, so a large file of few real bytes
// costs the disk only those; the file reaches its length at the end.
bool WriteGathered(FileRebuild* f) {
  if (f->out_cap == 0) return false;  // a write failed before
  int32_t at = (int32_t)(f->output_end - f->out_base);
  int32_t n = f->out_len - at;
  if (n <= 0) return true;
  if (f->leave_holes && AllZero(f->out + at, n)) {
    if (PlatformSeek64(f->os, f->output, (uint64_t)(f->output_end + n))) {
      f->output_end += n;
      f->hole_at_end = true;
      return true;
    }
    f->out_len = 0;
    f->out_base = f->output_end;
    f->out_cap = 0;
    return false;
  }
  f->hole_at_end = false;
  int32_t done = 0;
  bool ok = f->os->write(f->output, f->out + at, n, &done);
  if (done > 0 && done <= n) f->output_end += done;
  if (ok && done == n) return true;
  f->out_len = 0;
  f->out_base = f->output_end;
  f->out_cap = 0;
  return false;
}

bool Append(void* ctx, const uint8_t* buf, int32_t n) {
  FileRebuild* f = (FileRebuild*)ctx;
  while (n > 0) {
    if (f->out_len == f->out_cap) {
      if (!WriteGathered(f)) return false;
      // The second half stays for copies of recent output.
      int32_t keep = f->out_cap / 2;
      int32_t drop = f->out_len - keep;
      memmove(f->out, f->out + drop, (size_t)keep);
      f->out_base += drop;
      f->out_len = keep;
    }
    int32_t k = f->out_cap - f->out_len;
    if (k > n) k = n;
    memcpy(f->out + f->out_len, buf, (size_t)k);
    f->out_len += k;
    buf += k;
    n -= k;
  }
  return true;
}

// A file that ends in a hole gets its last byte written: a seek alone does
// not make a file longer.
bool Finish(void* ctx) {
  FileRebuild* f = (FileRebuild*)ctx;
  if (!WriteGathered(f)) return false;
  if (!f->hole_at_end) return true;
  static const uint8_t kZero = 0;
  int32_t done = 0;
  f->hole_at_end = false;
  return PlatformSeek64(f->os, f->output, (uint64_t)(f->output_end - 1)) &&
         f->os->write(f->output, &kZero, 1, &done) && done == 1;
}

}  // namespace

RebuildIo FileRebuildIo(FileRebuild* f, const Platform* os,
                        PlatformFile old_file, PlatformFile output,
                        const PlatformFile stream[kStreamCount], uint8_t* ahead,
                        int32_t ahead_cap, uint8_t* out, int32_t out_cap,
                        void (*pump)(void*), void* pump_ctx) {
  memset(f, 0, sizeof *f);
  f->os = os;
  f->old_file = old_file;
  f->output = output;
  for (int i = 0; i < kStreamCount; i++) f->stream[i] = stream ? stream[i] : 0;
  f->ahead = ahead;
  f->ahead_cap = ahead_cap;
  f->out = out;
  f->out_cap = out_cap;
  f->old_pos = -1;
  f->crc = kCrcPreset;
  RebuildIo io;
  io.ctx = f;
  io.read_stream = ReadStream;
  io.read_old = ReadOld;
  io.read_output = ReadOutput;
  io.append_output = Append;
  io.finish = Finish;
  io.pump = pump;
  io.pump_ctx = pump_ctx;
  io.stop = 0;
  return io;
}

void FileRebuildVerifyOld(FileRebuild* f, int64_t old_size,
                          uint64_t hole_offset, uint64_t hole_length) {
  f->verify = true;
  f->old_size = old_size < 0 ? 0 : old_size;
  f->hole_offset = hole_offset;
  f->hole_length = hole_length;
  f->crc_pos = 0;
  f->crc = kCrcPreset;
}

bool FileRebuildVerify(FileRebuild* f, uint32_t* crc) {
  *crc = f->crc;
  if (!f->verify) return false;
  while (!f->old_failed && f->crc_pos < f->old_size) {
    if (f->crc_pos >= f->ahead_pos &&
        f->crc_pos < f->ahead_pos + f->ahead_len) {
      Feed(f, f->ahead_pos, f->ahead, f->ahead_len);
      continue;
    }
    int64_t from = f->crc_pos;
    int64_t left = f->old_size - from;
    int32_t want = left > f->ahead_cap ? f->ahead_cap : (int32_t)left;
    f->ahead_len = 0;
    int32_t got = 0;
    if (!ReadOldAt(f, from, f->ahead, want, &got) || got == 0) return false;
    f->ahead_pos = from;
    f->ahead_len = got;
  }
  *crc = f->crc;
  return !f->old_failed;
}

MsgCode RebuildFiles(const Platform* os, const SourceRecord* rec,
                     int64_t new_size, PlatformFile old_file,
                     PlatformFile output,
                     const PlatformFile stream[kStreamCount],
                     void (*pump)(void*), void* pump_ctx, RebuildResult* out) {
  FileRebuild f;
  uint8_t ahead[kFileRebuildPiece];
  uint8_t gather[kFileRebuildPiece];
  RebuildIo io = FileRebuildIo(&f, os, old_file, output, stream, ahead,
                               sizeof ahead, gather, sizeof gather, pump,
                               pump_ctx);
  return Rebuild(rec, new_size, &io, out);
}
