// LZMA region decoding: the SDK decoder (lzma_sdk.h) driven in a stream
// from the region's pieces to the payload's writer.
#include "container/lzma_region.h"

#include "container/lzma_sdk.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

// One decoder for the length of a call; freed on every way out.
struct Decoder {
  SpLzma* d = 0;
  ~Decoder() { SpLzmaDestroy(d); }
};

}  // namespace

MsgCode ReadLzmaHead(const uint8_t* p, LzmaHead* h) {
  for (uint32_t i = 0; i < kLzmaPropsSize; i++) h->props[i] = p[i];
  uint8_t b = p[0];
  h->lc = (uint8_t)(b % 9);
  h->lp = (uint8_t)(b / 9 % 5);
  h->pb = (uint8_t)(b / 45);
  h->dictionary = Le32(p + 1);
  h->payload_length = (uint64_t)Le32(p + 5) | ((uint64_t)Le32(p + 9) << 32);
  // lc + lp above 4 is the SDK's own limit too since later versions, and
  // every other decoder's; 225 and up names no pb.
  if (b >= 225 || h->lc + h->lp > 4) return kMsgBroken;
  if (h->dictionary > kLzmaDictionaryMax) return kMsgBroken;
  return kOk;
}

MsgCode LzmaDecode(const LzmaHead* h, const InflateIo* io, LzmaResult* r) {
  r->ended = false;
  r->used = 0;
  if (h->payload_length > 0x7FFFFFFFu) return kMsgBroken;
  const uint32_t total = (uint32_t)h->payload_length;
  // The decoder reaches back at most its dictionary, and never before the
  // payload's start: a buffer of the whole payload never wraps and does.
  // The SDK takes a dictionary below 4 KiB as 4 KiB.
  uint32_t dict = h->dictionary < 4096 ? 4096 : h->dictionary;
  uint32_t size = total < dict ? total : dict;
  if (size == 0) size = 1;
  Decoder dec;
  int made_rc = SpLzmaCreate(h->props, size, &dec.d);
  if (made_rc == kSpLzmaNoMemory) return kMsgTempFull;
  if (made_rc != kSpLzmaOk) return kMsgBroken;

  uint8_t in[kLzmaInPiece];
  uint32_t in_at = 0, in_len = 0;
  bool input_ended = false;
  uint32_t done = 0;  // bytes written
  for (;;) {
    bool fresh = false;
    if (in_at == in_len && !input_ended) {
      int32_t got = io->read(io->ctx, in, (int32_t)sizeof in);
      if (got < 0) return kMsgBroken;
      if (got == 0) input_ended = true;
      in_at = 0;
      in_len = (uint32_t)got;
      fresh = true;
    }
    if (SpLzmaPosition(dec.d) == size) SpLzmaRewind(dec.d);
    const uint32_t start = SpLzmaPosition(dec.d);
    const uint32_t left = total - done;
    uint32_t room = size - start;
    if (room > kLzmaOutPiece) room = kLzmaOutPiece;
    const bool last = room >= left;
    const uint32_t limit = start + (last ? left : room);
    uint32_t taken = in_len - in_at;
    int status = 0;
    int bad = SpLzmaDecode(dec.d, limit, in + in_at, &taken, last, &status);
    in_at += taken;
    r->used += taken;
    const uint32_t made = SpLzmaPosition(dec.d) - start;
    if (made > 0) {
      MsgCode rc = io->write(io->ctx, SpLzmaBuffer(dec.d) + start, (int32_t)made);
      if (rc != kOk) return rc;
      done += made;
    }
    if (bad) return kMsgBroken;
    if (done == total && last) {
      // At the payload length: the decoder saw the mark there, or the data
      // may end without one; anything else (it asks for more to tell) is
      // data that goes on, or ends short of a mark.
      if (status == kSpLzmaFinishedWithMark ||
          status == kSpLzmaMaybeFinishedWithoutMark) {
        r->ended = true;
        return kOk;
      }
      if (status != kSpLzmaNeedsInput || input_ended) return kMsgBroken;
      continue;
    }
    // A mark before the payload length, or the region used up without it.
    if (status == kSpLzmaFinishedWithMark) return kMsgBroken;
    if (status == kSpLzmaNeedsInput && input_ended) return kMsgBroken;
    // Every step takes input or makes output; one that did neither on input
    // it was given would repeat forever.
    if (made == 0 && taken == 0 && !fresh) return kMsgBroken;
  }
}
