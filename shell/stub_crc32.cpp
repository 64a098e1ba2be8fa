// A small stand-in for zlib's crc32, linked into the stub only.
//
// The applier sums the files it patches through zlib's crc32 (delta/crc32),
// and zlib's own version carries about 10 KB of precomputed tables and
// unrolled loops. Defined here, the linker takes this one and the stub links
// no zlib at all: its inflater is the applier's own (container/inflate).
// The result is the same as zlib's (same polynomial, same pre- and
// post-complement); only the speed differs. The applier sums a few megabytes
// at a time, where one table lookup per byte is plenty.
#include <zlib.h>

#include <stdint.h>

namespace {

uint32_t g_crc_table[256];  // reflected 0xEDB88320, built on first use

void BuildCrcTable(void) {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_crc_table[n] = c;
  }
}

}  // namespace

extern "C" uLong ZEXPORT crc32(uLong crc, const Bytef* buf, uInt len) {
  if (!buf) return 0;
  if (g_crc_table[1] == 0) BuildCrcTable();
  uint32_t c = ~(uint32_t)crc;
  while (len--) c = g_crc_table[(c ^ *buf++) & 0xFF] ^ (c >> 8);
  return ~c;
}
