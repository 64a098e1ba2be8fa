/*
 * Detects and writes the header's digest record: HasDigestRecord takes any one of a near-matching
 * tag, the digest length or the covered length as proof, and PutDigestFields writes those fields.
 */
#include "container/digest.h"

#include <string.h>

#include "delta/source_record.h"

const uint8_t kDigestTag[kDigestTagSize] = {'S', 'P', 'S', 'H',
                                            'A', '2', '5', '6'};

bool HasDigestRecord(const uint8_t* header, uint32_t n) {
  int tag_changed = 0;
  for (int i = 0; i < kDigestTagSize; i++)
    tag_changed += header[kDigestTagOffset + i] != kDigestTag[i];
  return tag_changed <= kDigestTagMaxChanged ||
         LoadLe32(header + kDigestLengthOffset) == kSha256Size ||
         LoadLe32(header + kDigestCoveredOffset) == n;
}

void PutDigestFields(uint8_t* header, uint32_t n) {
  // Zeroes the whole record first, so the reserved bytes and the digest hash as zeros.
  memset(header + kDigestTagOffset, 0, 64);
  memcpy(header + kDigestTagOffset, kDigestTag, kDigestTagSize);
  header[kDigestLengthOffset] = kSha256Size;
  for (int i = 0; i < 4; i++)
    header[kDigestCoveredOffset + i] = (uint8_t)(n >> (8 * i));
}
