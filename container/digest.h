// The container's digest: a SHA-256 of the whole container, written by the
// maker into the 64 header bytes at offset 10 that older loaders do not
// interpret (they ignore it; containers without it load as before).
//
//   header offset  size  field
//   10             8     tag "SPSHA256"
//   18             1     digest length: 32
//   19             3     zero
//   22             4     digested length: N, the container length
//   26             32    SHA-256 of the container's N bytes (header,
//                        payload region, trailer), these 32 bytes taken as
//                        zeros
//   58             16    zero
//
// The digest covers the stored bytes rather than the inflated payload: a
// changed byte anywhere in the container, the header's lengths and flags,
// bytes after the deflate stream's end and the trailer included, changes it,
// and it can be checked without inflating anything. A region that is whole
// inflates to what the maker deflated.
//
// Telling a damaged record from no record. A container made without a
// digest holds zeros in these 64 bytes (this maker before it wrote digests),
// or whatever another maker put there. Damage to the record must never make
// it read as that, or one damaged run of bytes would pass the container
// off as one without a digest and no byte of it would be checked. So the
// record counts as there when any one of three of its parts says so:
//
//   the tag, with up to two of its eight bytes changed (eight arbitrary
//     bytes match six of the tag's by chance about once in 2^45);
//   the digest length block, bytes 18..21 exactly 20 00 00 00;
//   the digested length, bytes 22..25, equal to the container's own length.
//
// Zeros match none of them, and another maker's bytes would have to hold
// the container's own length, or 32 followed by three zeros, at just these
// offsets. To pass as a container without a digest, damage has to change
// at least three tag bytes, a byte of the length block and a byte of the
// digested length: three places at once. Every single changed byte of the
// record, and the tag wiped whole, leaves it recognised, and then the
// digest (which covers the tag, the lengths and the reserved zeros) no
// longer matches: not a patch (16).
//
// A container whose record counts but whose digest length is not 32,
// whose digested length is not its own length or whose digest differs is
// not a patch (16).
#ifndef SELFPATCH_CONTAINER_DIGEST_H
#define SELFPATCH_CONTAINER_DIGEST_H

#include <stdint.h>

#include "core/sha256.h"

enum {
  kDigestTagOffset = 10,
  kDigestTagSize = 8,
  kDigestLengthOffset = 18,
  kDigestCoveredOffset = 22,
  kDigestOffset = 26,
  kDigestTagMaxChanged = 2,
};

// "SPSHA256", as the header holds it.
extern const uint8_t kDigestTag[kDigestTagSize];

// Whether the header (78 bytes) of a container of n bytes carries a digest
// record, whole or damaged (see above).
bool HasDigestRecord(const uint8_t* header, uint32_t n);

// Fills the digest fields of a container of n bytes whose header is `header`:
// tag, lengths, and with the digest bytes zeroed, what the caller then hashes.
// Used by the maker; the digest itself is written by the caller.
void PutDigestFields(uint8_t* header, uint32_t n);

#endif
