#include "container/digest.h"

#include <string.h>

const uint8_t kDigestTag[kDigestTagSize] = {'S', 'P', 'S', 'H',
                                            'A', '2', '5', '6'};

bool HasDigestRecord(const uint8_t* header, uint32_t n) {
  int tag_changed = 0;
  bool length_block = true, covers_n = true;
  for (int i = 0; i < kDigestTagSize; i++)
    tag_changed += header[kDigestTagOffset + i] != kDigestTag[i];
  for (int i = 0; i < 4; i++) {
    length_block &= header[kDigestLengthOffset + i] == (i ? 0 : kSha256Size);
    covers_n &= header[kDigestCoveredOffset + i] == (uint8_t)(n >> (8 * i));
  }
  return tag_changed <= kDigestTagMaxChanged || length_block || covers_n;
}

void PutDigestFields(uint8_t* header, uint32_t n) {
  memset(header + kDigestTagOffset, 0, 64);
  memcpy(header + kDigestTagOffset, kDigestTag, kDigestTagSize);
  header[kDigestLengthOffset] = kSha256Size;
  for (int i = 0; i < 4; i++)
    header[kDigestCoveredOffset + i] = (uint8_t)(n >> (8 * i));
}
