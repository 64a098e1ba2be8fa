#include "container/pe_image.h"

#include <string.h>

namespace {

uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

enum Got { kGot, kAbsent, kFailed };

// n bytes at pos: kAbsent when they are not all inside the file, kFailed
// when the system does not deliver them.
Got ReadAt(const Platform* os, PlatformFile f, uint32_t size, uint32_t pos,
           void* buf, int32_t n) {
  if (pos > size || (uint32_t)n > size - pos) return kAbsent;
  int32_t done = 0;
  if (os->seek(f, (int32_t)pos) != pos || !os->read(f, buf, n, &done) ||
      done != n)
    return kFailed;
  return kGot;
}

}  // namespace

bool ReadPeImage(const Platform* os, PlatformFile f, uint32_t size,
                 PeImage* pe) {
  memset(pe, 0, sizeof *pe);
  // The size is at most 2^32 - 2, so a position inside the file fits a
  // seek only below 2 GiB; a larger file is read as one without headers.
  if (size > 0x7FFFFFFFu) return true;
  uint8_t b[64];
  Got g;
#define SP_READ(pos, n)                        \
  if ((g = ReadAt(os, f, size, pos, b, n)) != kGot) \
    return g == kAbsent;
  SP_READ(0, 64)
  if (b[0] != 'M' || b[1] != 'Z') return true;
  uint32_t nt = Le32(b + 0x3C);
  // Signature and file header: "PE\0\0", then NumberOfSections at 6 and
  // SizeOfOptionalHeader at 20.
  SP_READ(nt, 24)
  if (Le32(b) != 0x00004550u) return true;
  uint32_t sections = Le16(b + 6);
  uint32_t optional_size = Le16(b + 20);
  uint32_t optional = nt + 24;
  // Optional header: magic 0x10B (PE32) or 0x20B (PE32+); the count of data
  // directories and the directories themselves sit 16 bytes further on in
  // PE32+, whose ImageBase is 8 bytes wide and which has no BaseOfData.
  SP_READ(optional, 2)
  uint32_t shift;
  if (Le16(b) == 0x10B)
    shift = 0;
  else if (Le16(b) == 0x20B)
    shift = 16;
  else
    return true;
  pe->is_pe = true;

  uint32_t table = optional + optional_size;
  if (sections > kPeMaxSections) sections = kPeMaxSections;
  for (uint32_t i = 0; i < sections; i++) {
    // Section header: SizeOfRawData at 16, PointerToRawData at 20.
    SP_READ(table + 40 * i, 40)
    uint32_t raw_size = Le32(b + 16), raw_at = Le32(b + 20);
    if (raw_size == 0) continue;
    uint32_t end = raw_at + raw_size;
    if (end < raw_at || end > size) continue;  // not this file's bytes
    if (end > pe->image_end) pe->image_end = end;
  }

  uint32_t count_at = 92 + shift;
  uint32_t dir_at = 96 + shift + 8 * kPeSecurityDirectory;
  if (optional_size < dir_at + 8) return true;
  SP_READ(optional + count_at, 4)
  if (Le32(b) <= kPeSecurityDirectory) return true;
  SP_READ(optional + dir_at, 8)
  // The security directory holds a file offset, not an address.
  uint32_t at = Le32(b), len = Le32(b + 4);
  if (len < kPeCertHeaderSize || at > size || len != size - at ||
      at < pe->image_end || at % kPeSignAlignment != 0)
    return true;
  SP_READ(at, kPeCertHeaderSize)
  uint32_t first = Le32(b);
  if (first < kPeCertHeaderSize || first > len) return true;
  pe->cert_offset = at;
  pe->cert_size = len;
  return true;
#undef SP_READ
}
