// zlib's crc32 does the table work; it complements on the way in and out,
// so the raw register is complemented around it.
//
// A file range that reaches past the end of the file (a hole offset beyond
// the file's size, a file that shrank, a read that fails) stops where the
// reading stops: the missing bytes are never fed. Callers compare the file's
// size with the expected size before they take its sum, so a well-formed
// payload never asks for such a range.
#include "delta/crc32.h"

#include <zlib.h>

#include "core/source_record.h"

uint32_t CrcUpdate(const void* data, int32_t len, uint32_t reg) {
  if (len <= 0 || !data) return reg;
  return ~(uint32_t)crc32(~reg & 0xFFFFFFFFu, (const Bytef*)data, (uInt)len);
}

uint32_t CrcFileRangeIn(const Platform* os, PlatformFile f, int64_t start,
                        int64_t end, uint32_t reg, uint8_t* buf, int32_t cap) {
  // Bytes before the start of a file do not exist either.
  if (start < 0) start = 0;
  PlatformSeek64(os, f, (uint64_t)start);
  while (start < end) {
    int32_t n = end - start < cap ? (int32_t)(end - start) : cap;
    int32_t got = 0;
    bool ok = os->read(f, buf, n, &got);
    if (got < 0 || got > n) got = 0;
    if (ok) reg = CrcUpdate(buf, got, reg);
    if (!ok || got < n) {
      // Leave the position where a complete range would have.
      PlatformSeek64(os, f, (uint64_t)end);
      break;
    }
    start += n;
  }
  return reg;
}

uint32_t CrcFileWithHoleIn(const Platform* os, PlatformFile f,
                           uint64_t hole_offset, uint64_t hole_length,
                           uint8_t* buf, int32_t cap) {
  uint64_t size = PlatformFileSize64(os, f);
  if (size == kInvalidSize64) size = 0;
  if (size > kLargeSizeMax) size = kLargeSizeMax;  // outside the format
  if (hole_length == 0)
    return CrcFileRangeIn(os, f, 0, (int64_t)size, kCrcPreset, buf, cap);
  // Clipped to the file first, so an offset or length near 2^64 cannot wrap.
  uint64_t before = hole_offset < size ? hole_offset : size;
  uint64_t after = hole_length < size - before ? before + hole_length : size;
  uint32_t reg =
      CrcFileRangeIn(os, f, 0, (int64_t)before, kCrcPreset, buf, cap);
  return CrcFileRangeIn(os, f, (int64_t)after, (int64_t)size, reg, buf, cap);
}

uint32_t CrcFileRange(const Platform* os, PlatformFile f, int64_t start,
                      int64_t end, uint32_t reg) {
  uint8_t buf[kCrcPiece];
  return CrcFileRangeIn(os, f, start, end, reg, buf, sizeof buf);
}

uint32_t CrcFileWithHole(const Platform* os, PlatformFile f,
                         uint64_t hole_offset, uint64_t hole_length) {
  uint8_t buf[kCrcPiece];
  return CrcFileWithHoleIn(os, f, hole_offset, hole_length, buf, sizeof buf);
}
