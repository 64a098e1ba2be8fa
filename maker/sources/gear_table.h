// The byte table of a gear hash (h = (h << 1) + g[byte]) whose top bits
// choose content-defined marks: splitmix64 from a fixed seed, so the marks
// do not depend on the run. A different seed gives an unrelated table.
#ifndef SELFPATCH_MAKER_SOURCES_GEAR_TABLE_H
#define SELFPATCH_MAKER_SOURCES_GEAR_TABLE_H

#include <stdint.h>

namespace maker {

struct GearTable {
  uint64_t g[256];
  explicit GearTable(uint64_t seed) {
    uint64_t x = seed;
    for (int i = 0; i < 256; i++) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      g[i] = z ^ (z >> 31);
    }
  }
};

}  // namespace maker

#endif
