// Length of the run two byte strings share from their start, compared eight
// bytes at a time: the match searches of both matchers spend most of their
// time here.
#ifndef SELFPATCH_MAKER_MATCH_COMMON_PREFIX_H
#define SELFPATCH_MAKER_MATCH_COMMON_PREFIX_H

#include <stdint.h>
#include <string.h>

namespace maker {

inline uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint32_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return i + (uint32_t)(__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace maker

#endif
