/*
 * Computes SHA-256 incrementally. Sha256Init sets the state, Sha256Update copies bytes one at a
 * time into block and runs Compress each time the byte count reaches a multiple of 64, and
 * Sha256Final pads and reads the digest out of h. The count doubles as the fill position, so Init
 * must come before any Update.
 */
#include "core/sha256.h"

namespace {

const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1..31; every call here uses 2 to 25.
uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One block. The message schedule is kept as a 16-word ring, each word
// extended in place when its turn comes, which keeps the stack small.
void Compress(Sha256* c) {
  uint32_t w[16];
  // Reads 16 big-endian words: bytes 61 62 63 80 give 0x61626380.
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)c->block[4 * i] << 24 |
           (uint32_t)c->block[4 * i + 1] << 16 |
           (uint32_t)c->block[4 * i + 2] << 8 | c->block[4 * i + 3];
  uint32_t v[8];
  for (int i = 0; i < 8; i++) v[i] = c->h[i];
  for (int i = 0; i < 64; i++) {
    if (i >= 16) {
      // Slot i&15 still holds w[i-16], and slots (i+1)&15, (i+9)&15 and (i+14)&15 hold w[i-15],
      // w[i-7] and w[i-2], so the sum replaces the oldest word.
      uint32_t a = w[(i + 1) & 15], b = w[(i + 14) & 15];
      w[i & 15] += (Ror(a, 7) ^ Ror(a, 18) ^ (a >> 3)) + w[(i + 9) & 15] +
                   (Ror(b, 17) ^ Ror(b, 19) ^ (b >> 10));
    }
    uint32_t e = v[4];
    uint32_t t1 = v[7] + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) +
                  ((e & v[5]) ^ (~e & v[6])) + kRound[i] + w[i & 15];
    uint32_t a = v[0];
    uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) +
                  ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    // The old v[3] moves to v[4] before t1 is added to it, and v[7] drops out.
    for (int j = 7; j > 0; j--) v[j] = v[j - 1];
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; i++) c->h[i] += v[i];
}

}  // namespace

void Sha256Init(Sha256* c) {
  static const uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                     0xa54ff53a, 0x510e527f, 0x9b05688c,
                                     0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; i++) c->h[i] = kStart[i];
  c->bytes = 0;
}

void Sha256Update(Sha256* c, const void* data, uint32_t n) {
  const uint8_t* p = (const uint8_t*)data;
  while (n-- > 0) {
    // The count is bumped first, so the 64th byte makes bytes & 63 zero and compresses the full
    // block.
    c->block[c->bytes++ & 63] = *p++;
    if ((c->bytes & 63) == 0) Compress(c);
  }
}

void Sha256Final(Sha256* c, uint8_t out[kSha256Size]) {
  // The length in bits is taken before padding changes the count: 3 bytes give 24.
  uint64_t bits = c->bytes << 3;
  uint8_t pad = 0x80;
  Sha256Update(c, &pad, 1);
  pad = 0;
  while ((c->bytes & 63) != 56) Sha256Update(c, &pad, 1);
  for (int i = 7; i >= 0; i--) {
    uint8_t b = (uint8_t)(bits >> (8 * i));
    Sha256Update(c, &b, 1);
  }
  // out[i] is byte i&3 from the top of h[i>>2]: out[5] is bits 23..16 of h[1].
  for (int i = 0; i < 32; i++) out[i] = (uint8_t)(c->h[i >> 2] >> (24 - 8 * (i & 3)));
}
