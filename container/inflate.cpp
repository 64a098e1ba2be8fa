// Raw deflate, decoded symbol by symbol straight from the input pieces into
// the window. See inflate.h for what is refused and when.
#include "container/inflate.h"

#include <string.h>

namespace {

// The input ended inside the stream; never leaves this file.
const MsgCode kRanOut = -1;

const uint16_t kInvalid = 0xFFF;  // symbol of a code no stream may use

enum CodeKind { kCodeLengths, kLiterals, kDistances };

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11, 13,
                                  15, 17, 19, 23, 27, 31, 35, 43,  51, 59,
                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// The code-length code's lengths come in this order.
const uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// Hands the output not yet written to write: it never crosses the window's
// end, because Put writes at the end.
MsgCode Flush(Inflater* z) {
  int32_t n = (int32_t)(z->pos - z->written);
  if (n <= 0) return kOk;
  const uint8_t* from = z->window + (z->written & (kInflateWindow - 1));
  z->written = z->pos;
  return z->io->write(z->io->ctx, from, n);
}

MsgCode Put(Inflater* z, uint8_t b) {
  z->window[z->pos & (kInflateWindow - 1)] = b;
  z->pos++;
  if ((z->pos & (kInflateWindow - 1)) == 0) z->window_full = true;
  if (z->pos - z->written == kInflatePiece ||
      (z->pos & (kInflateWindow - 1)) == 0)
    return Flush(z);
  return kOk;
}

// Makes sure in[] holds a byte not taken yet. Before a new piece is read,
// what was made from the last one is written out.
MsgCode Refill(Inflater* z) {
  if (z->avail > 0) return kOk;
  if (z->input_ended) return kRanOut;
  RETURN_IF_ERR(Flush(z));
  int32_t n = z->io->read(z->io->ctx, z->in, kInflatePiece);
  if (n < 0 || n > kInflatePiece) return kMsgBroken;
  if (n == 0) {
    z->input_ended = true;
    return kRanOut;
  }
  z->next = z->in;
  z->avail = n;
  return kOk;
}

// Takes one more input byte into hold.
MsgCode Pull(Inflater* z) {
  RETURN_IF_ERR(Refill(z));
  z->hold |= (uint32_t)*z->next++ << z->bits;
  z->bits += 8;
  z->avail--;
  z->used++;
  return kOk;
}

// The next n bits (n <= 16), first bit lowest, taken.
MsgCode Bits(Inflater* z, int32_t n, uint32_t* v) {
  while (z->bits < n) RETURN_IF_ERR(Pull(z));
  *v = z->hold & ((1u << n) - 1);
  z->hold >>= n;
  z->bits -= n;
  return kOk;
}

// Builds a code from its symbols' lengths (0 = unused). Refuses what zlib
// refuses; allows an empty code (every lookup then gives kInvalid from one
// bit, or symbol 0 for the code-length code, as zlib's tables do) and a
// distance or literal code of one 1-bit code (the other 1-bit code is
// kInvalid).
MsgCode Build(InflateCode* c, const uint8_t* lengths, int32_t n,
              CodeKind kind) {
  memset(c->count, 0, sizeof c->count);
  for (int32_t i = 0; i < n; i++) c->count[lengths[i]]++;
  c->count[0] = 0;
  int32_t left = 1;
  int32_t max = 0;
  for (int32_t len = 1; len < 16; len++) {
    left = (left << 1) - c->count[len];
    if (left < 0) return kMsgBroken;  // over-subscribed
    if (c->count[len]) max = len;
  }
  if (max == 0) {
    uint16_t e = (uint16_t)(1 << 12 | (kind == kCodeLengths ? 0 : kInvalid));
    for (int32_t i = 0; i < (1 << kInflateFastBits); i++) c->fast[i] = e;
    return kOk;
  }
  if (left > 0 && (kind == kCodeLengths || max != 1)) return kMsgBroken;

  uint16_t offset[16];
  offset[1] = 0;
  for (int32_t len = 1; len < 15; len++)
    offset[len + 1] = (uint16_t)(offset[len] + c->count[len]);
  for (int32_t i = 0; i < n; i++)
    if (lengths[i]) c->symbol[offset[lengths[i]]++] = (uint16_t)i;

  memset(c->fast, 0, sizeof c->fast);
  uint32_t code = 0;  // canonical code, first bit highest
  int32_t k = 0;
  for (int32_t len = 1; len <= kInflateFastBits; len++) {
    for (int32_t j = 0; j < c->count[len]; j++, k++, code++) {
      uint32_t rev = 0;  // the code as it arrives: first bit lowest
      for (int32_t b = 0; b < len; b++) rev |= ((code >> b) & 1) << (len - 1 - b);
      for (uint32_t i = rev; i < (1u << kInflateFastBits); i += 1u << len)
        c->fast[i] = (uint16_t)(len << 12 | c->symbol[k]);
    }
    code <<= 1;
  }
  if (left > 0) {  // one 1-bit code: the code 1 is left over
    for (uint32_t i = 1; i < (1u << kInflateFastBits); i += 2)
      c->fast[i] = (uint16_t)(1 << 12 | kInvalid);
  }
  return kOk;
}

// One symbol of code c. Takes input bytes only while the bits held cannot
// name a symbol yet.
MsgCode Decode(Inflater* z, const InflateCode* c, uint32_t* sym) {
  for (;;) {
    uint32_t e = c->fast[z->hold & ((1u << kInflateFastBits) - 1)];
    int32_t len = (int32_t)(e >> 12);
    if (e && len <= z->bits) {
      z->hold >>= len;
      z->bits -= len;
      *sym = e & 0xFFF;
      return kOk;
    }
    if (!e && z->bits >= kInflateFastBits) break;  // a longer code
    RETURN_IF_ERR(Pull(z));
  }
  // Canonical decoding bit by bit: codes of one length are consecutive
  // numbers, those of the next length start at twice the number after them.
  int32_t code = 0, first = 0, index = 0;
  for (int32_t len = 1; len < 16; len++) {
    while (z->bits < len) RETURN_IF_ERR(Pull(z));
    code |= (int32_t)((z->hold >> (len - 1)) & 1);
    int32_t count = c->count[len];
    if (code < first + count) {
      z->hold >>= len;
      z->bits -= len;
      *sym = c->symbol[index + code - first];
      return kOk;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return kMsgBroken;  // only an incomplete code gets here, and Build refuses
}

MsgCode Stored(Inflater* z) {
  z->hold >>= z->bits & 7;  // to the byte boundary
  z->bits -= z->bits & 7;
  uint32_t len, nlen;
  RETURN_IF_ERR(Bits(z, 16, &len));
  RETURN_IF_ERR(Bits(z, 16, &nlen));
  if (len != (~nlen & 0xFFFF)) return kMsgBroken;
  // Every code leaves fewer than 8 bits in hold, so it is empty now and the
  // bytes come straight from the pieces.
  for (; len > 0; len--) {
    RETURN_IF_ERR(Refill(z));
    RETURN_IF_ERR(Put(z, *z->next++));
    z->avail--;
    z->used++;
  }
  return kOk;
}

MsgCode FixedCodes(Inflater* z) {
  uint8_t lengths[288];
  memset(lengths, 8, 144);
  memset(lengths + 144, 9, 112);
  memset(lengths + 256, 7, 24);
  memset(lengths + 280, 8, 8);
  RETURN_IF_ERR(Build(&z->lit, lengths, 288, kLiterals));
  memset(lengths, 5, 32);
  return Build(&z->dist, lengths, 32, kDistances);
}

MsgCode DynamicCodes(Inflater* z) {
  uint32_t nlit, ndist, ncode;
  RETURN_IF_ERR(Bits(z, 5, &nlit));
  RETURN_IF_ERR(Bits(z, 5, &ndist));
  RETURN_IF_ERR(Bits(z, 4, &ncode));
  nlit += 257;
  ndist += 1;
  ncode += 4;
  if (nlit > 286 || ndist > 30) return kMsgBroken;

  uint8_t lengths[286 + 30];
  memset(lengths, 0, 19);
  for (uint32_t i = 0; i < ncode; i++) {
    uint32_t v;
    RETURN_IF_ERR(Bits(z, 3, &v));
    lengths[kLengthOrder[i]] = (uint8_t)v;
  }
  // The code-length code lives in lit until the real codes replace it.
  RETURN_IF_ERR(Build(&z->lit, lengths, 19, kCodeLengths));

  uint32_t have = 0;
  while (have < nlit + ndist) {
    uint32_t sym, extra;
    RETURN_IF_ERR(Decode(z, &z->lit, &sym));
    if (sym < 16) {
      lengths[have++] = (uint8_t)sym;
      continue;
    }
    uint8_t repeat = 0;
    uint32_t times;
    if (sym == 16) {
      RETURN_IF_ERR(Bits(z, 2, &extra));
      if (have == 0) return kMsgBroken;
      repeat = lengths[have - 1];
      times = 3 + extra;
    } else if (sym == 17) {
      RETURN_IF_ERR(Bits(z, 3, &extra));
      times = 3 + extra;
    } else {
      RETURN_IF_ERR(Bits(z, 7, &extra));
      times = 11 + extra;
    }
    if (have + times > nlit + ndist) return kMsgBroken;
    while (times--) lengths[have++] = repeat;
  }
  if (lengths[256] == 0) return kMsgBroken;  // no end-of-block code
  RETURN_IF_ERR(Build(&z->lit, lengths, (int32_t)nlit, kLiterals));
  return Build(&z->dist, lengths + nlit, (int32_t)ndist, kDistances);
}

// Literals and copies up to the end-of-block code.
MsgCode Codes(Inflater* z) {
  for (;;) {
    uint32_t sym;
    RETURN_IF_ERR(Decode(z, &z->lit, &sym));
    if (sym < 256) {
      RETURN_IF_ERR(Put(z, (uint8_t)sym));
      continue;
    }
    if (sym == 256) return kOk;
    sym -= 257;
    if (sym >= 29) return kMsgBroken;  // 286, 287, or the unused code
    uint32_t len, extra, dist;
    RETURN_IF_ERR(Bits(z, kLengthExtra[sym], &extra));
    len = kLengthBase[sym] + extra;
    RETURN_IF_ERR(Decode(z, &z->dist, &sym));
    if (sym >= 30) return kMsgBroken;  // 30, 31, or the unused code
    RETURN_IF_ERR(Bits(z, sym < 4 ? 0 : (int32_t)(sym >> 1) - 1, &extra));
    dist = kDistBase[sym] + extra;
    if (!z->window_full && dist > z->pos) return kMsgBroken;
    while (len--) {
      uint8_t b = z->window[(z->pos - dist) & (kInflateWindow - 1)];
      RETURN_IF_ERR(Put(z, b));
    }
  }
}

MsgCode Blocks(Inflater* z, bool* ended) {
  for (;;) {
    uint32_t last, type;
    RETURN_IF_ERR(Bits(z, 1, &last));
    RETURN_IF_ERR(Bits(z, 2, &type));
    if (type == 0) {
      RETURN_IF_ERR(Stored(z));
    } else if (type == 1) {
      RETURN_IF_ERR(FixedCodes(z));
      RETURN_IF_ERR(Codes(z));
    } else if (type == 2) {
      RETURN_IF_ERR(DynamicCodes(z));
      RETURN_IF_ERR(Codes(z));
    } else {
      return kMsgBroken;
    }
    if (last) {
      *ended = true;
      return kOk;
    }
  }
}

}  // namespace

MsgCode Inflate(Inflater* z, const InflateIo* io, InflateResult* r) {
  z->io = io;
  z->hold = 0;
  z->bits = 0;
  z->next = z->in;
  z->avail = 0;
  z->input_ended = false;
  z->used = 0;
  z->pos = 0;
  z->written = 0;
  z->window_full = false;
  r->ended = false;
  MsgCode rc = Blocks(z, &r->ended);
  r->used = z->used;
  if (rc == kRanOut) rc = kOk;
  // Everything decoded is written out, also before a corrupt code, as
  // zlib hands out all it decoded; writing it came first, so its failure
  // is the one reported.
  MsgCode written = Flush(z);
  return written != kOk ? written : rc;
}
