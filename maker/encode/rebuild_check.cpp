#include "maker/encode/rebuild_check.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "delta/crc32.h"
#include "delta/rebuild.h"

namespace maker {

namespace {

struct Check {
  MemRebuild mem;  // streams and old-file reads
  const RebuildCheckInput* in;
  uint64_t hole_lo, hole_hi;
  std::vector<uint8_t> hole_bytes;  // the output's own bytes in the hole
  uint32_t out_len = 0;
  uint64_t next_report = 0;  // output bytes at which progress is told next
};

bool InHole(const Check* c, uint64_t q) {
  return q >= c->hole_lo && q < c->hole_hi;
}

// The output so far equals `to` outside the hole (a difference stops the
// rebuild), so reads of it are served from `to` and the kept hole bytes.
bool ReadOutput(void* ctx, int64_t pos, uint8_t* buf, int32_t n,
                int32_t* got) {
  Check* c = (Check*)ctx;
  *got = 0;
  if (pos < 0 || (uint64_t)pos >= c->out_len || n <= 0) return true;
  uint32_t k = std::min<uint32_t>((uint32_t)n, c->out_len - (uint32_t)pos);
  for (uint32_t i = 0; i < k; i++) {
    uint64_t q = (uint64_t)pos + i;
    buf[i] = InHole(c, q) ? c->hole_bytes[q - c->hole_lo] : c->in->to[q];
  }
  *got = (int32_t)k;
  return true;
}

bool Append(void* ctx, const uint8_t* buf, int32_t n) {
  Check* c = (Check*)ctx;
  if (n <= 0) return true;
  if ((uint64_t)c->out_len + (uint32_t)n > c->in->to_size) return false;
  uint64_t a = c->out_len, b = a + (uint32_t)n;
  if (b <= c->hole_lo || a >= c->hole_hi) {
    if (memcmp(c->in->to + a, buf, (size_t)n) != 0) return false;
  } else {
    for (uint64_t q = a; q < b; q++) {
      if (InHole(c, q))
        c->hole_bytes[q - c->hole_lo] = buf[q - a];
      else if (c->in->to[q] != buf[q - a])
        return false;
    }
  }
  c->out_len = (uint32_t)b;
  return true;
}

// Called before every command: progress at every hundredth of the output.
void Pump(void* ctx) {
  Check* c = (Check*)ctx;
  if (c->out_len < c->next_report) return;
  c->in->progress(c->out_len, c->in->to_size);
  c->next_report = c->out_len + c->in->to_size / 100 + 1;
}

}  // namespace

bool CheckRebuild(const RebuildCheckInput& in, MsgCode* code) {
  Check c;
  c.in = &in;
  c.hole_lo = std::min<uint64_t>(in.hole_offset, in.to_size);
  c.hole_hi = std::min<uint64_t>((uint64_t)in.hole_offset + in.hole_length,
                                 in.to_size);
  c.hole_bytes.assign(c.hole_hi - c.hole_lo, 0);
  MemRebuildInit(&c.mem, in.from, (int32_t)in.from_size, in.record, in.streams,
                 (int32_t)std::min<size_t>(in.streams_len, 0x7FFFFFFF));
  // The memory form reads the streams and the old file; the output side is
  // the check's own. One context for all, the check's, which holds both.
  RebuildIo check = MemRebuildIo(&c.mem);
  check.ctx = &c;
  struct Both {
    static bool ReadStream(void* ctx, int which, uint8_t* b, int32_t n,
                           int32_t* got) {
      Check* c = (Check*)ctx;
      RebuildIo m = MemRebuildIo(&c->mem);
      return m.read_stream(&c->mem, which, b, n, got);
    }
    static bool ReadOld(void* ctx, int64_t pos, uint8_t* b, int32_t n,
                        int32_t* got) {
      Check* c = (Check*)ctx;
      RebuildIo m = MemRebuildIo(&c->mem);
      return m.read_old(&c->mem, pos, b, n, got);
    }
  };
  check.read_stream = Both::ReadStream;
  check.read_old = Both::ReadOld;
  check.read_output = ReadOutput;
  check.append_output = Append;
  check.finish = 0;
  check.pump = in.progress ? Pump : 0;
  check.pump_ctx = &c;
  RebuildResult rr;
  *code = Rebuild(in.record, (int32_t)in.to_size, &check, &rr);
  bool same = *code == 0 && c.out_len == in.to_size &&
              rr.byte_count == (int32_t)in.to_size;
  if (same && c.hole_hi <= c.hole_lo)
    same = rr.crc == CrcUpdate(in.to, (int32_t)in.to_size, kCrcPreset);
  return same;
}

bool CheckSpan(const std::vector<RebuildCheckSpanFile>& files,
               const uint8_t* from, uint32_t from_size,
               const SourceRecord& record) {
  if (files.size() < kMinSpanFiles || files.size() > kMaxSpanFiles ||
      !(record.flags & kSourceSpanned) || record.old_size != from_size ||
      record.old_checksum != CrcUpdate(from, (int32_t)from_size, kCrcPreset))
    return false;
  uint64_t at = 0;
  for (const RebuildCheckSpanFile& f : files) {
    if (at + f.size > from_size ||
        CrcUpdate(from + at, (int32_t)f.size, kCrcPreset) != f.checksum)
      return false;
    at += f.size;
  }
  return at == from_size;
}

}  // namespace maker
