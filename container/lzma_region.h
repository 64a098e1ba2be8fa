// The LZMA payload region (container flag bit 1): its head and its decoder.
//
//   offset  size  field
//   0       1     properties: (pb * 5 + lp) * 9 + lc, with lc + lp <= 4
//   1       4     dictionary size, at most 16 MiB
//   5       8     payload length: the decoded bytes, exactly
//   13      ...   raw LZMA data (no header of its own)
//
// Decoding stops at the payload length; the data may end with an end mark
// there and nowhere else. The data is refused (1) when it is corrupt, when
// it runs out of region before the payload length, when it ends with a mark
// before it, or when it goes on past it with anything but the mark. Bytes of
// the region after that are ignored, as after a deflate stream.
//
// The window reaches across every entry of the payload, which deflate's
// 32 KiB cannot. Memory is the dictionary (or all of the payload, when that
// is shorter) plus the probability tables (at most 28 KiB with lc + lp <= 4)
// and a 4 KiB input piece; the dictionary limit bounds it for the 32-bit
// stub, and the head is refused before anything is allocated.
#ifndef SELFPATCH_CONTAINER_LZMA_REGION_H
#define SELFPATCH_CONTAINER_LZMA_REGION_H

#include <stdint.h>

#include "container/inflate.h"
#include "messages/codes.h"

enum : uint32_t {
  kLzmaPropsSize = 5,
  kLzmaHeadSize = 13,
  kLzmaDictionaryMax = 16u << 20,
  kLzmaInPiece = 4096,    // region bytes per read
  kLzmaOutPiece = 65536,  // decoded bytes per write at most
};

struct LzmaHead {
  uint8_t props[kLzmaPropsSize];  // as stored, for the decoder
  uint8_t lc, lp, pb;
  uint32_t dictionary;
  uint64_t payload_length;
};

// Reads the 13 head bytes. 0, or 1 for properties this format does not
// take (a first byte of 225 or more, lc + lp above 4) or a dictionary over
// kLzmaDictionaryMax; *h is filled either way.
MsgCode ReadLzmaHead(const uint8_t* p, LzmaHead* h);

struct LzmaResult {
  bool ended;     // the payload length was reached and the data ended there
  uint32_t used;  // data bytes (after the head) taken by the decoder
};

// Decodes the data that follows a head ReadLzmaHead accepted, read through
// io in pieces of up to kLzmaInPiece bytes, into io's write in pieces of 1
// to kLzmaOutPiece bytes: h->payload_length bytes in all, which the caller
// holds to its limit (at most 2^31 - 1, or 1 here). Returns 0, 1 (corrupt
// or short data, a failed read), 39 when the decoder's memory cannot be
// had, or the code of a failed write. *r is filled whatever the result.
MsgCode LzmaDecode(const LzmaHead* h, const InflateIo* io, LzmaResult* r);

#endif
