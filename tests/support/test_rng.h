// A small deterministic generator for test data, so failures repeat.
#ifndef SELFPATCH_TESTS_SUPPORT_TEST_RNG_H
#define SELFPATCH_TESTS_SUPPORT_TEST_RNG_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Produces repeatable pseudo-random test data: the seed is scrambled into a 64-bit state, Next
// advances it by xor-shifts and returns bits 11 to 42, and Fill keeps the low byte of each result.
struct TestRng {
  uint64_t s;
  explicit TestRng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 11);
  }
  std::vector<uint8_t> Fill(size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = (uint8_t)Next();
    return b;
  }
};

#endif
