// SHA-256 (FIPS 180-4), small rather than fast: the applier hashes its own
// container once per start, and the stub has a size budget. "abc" gives
// ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad.
#ifndef SELFPATCH_CORE_SHA256_H
#define SELFPATCH_CORE_SHA256_H

#include <stdint.h>

enum { kSha256Size = 32 };

struct Sha256 {
  uint32_t h[8];
  uint64_t bytes;     // message bytes taken so far
  uint8_t block[64];  // the block being filled; bytes % 64 of it are used
};

void Sha256Init(Sha256* c);
void Sha256Update(Sha256* c, const void* data, uint32_t n);
// Pads, writes the digest (32 bytes, big-endian words) and leaves c spent.
void Sha256Final(Sha256* c, uint8_t out[kSha256Size]);

#endif
