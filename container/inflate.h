// Raw deflate (RFC 1951) inflater of the container loader.
//
// The applier's own, so that the stub carries a few kilobytes of inflater
// instead of zlib's twenty; the maker and the host tools keep zlib for
// everything else. It accepts and refuses exactly what zlib's raw inflate
// (windowBits -15) does, and refuses at the same point of the input, which
// matters when the input stops early:
//
//   block type 3 ............................. after its 3 header bits
//   stored LEN != ~NLEN ...................... after the 4 length bytes
//   more than 286 length or 30 distance codes  after the 14 count bits
//   code-length code over-subscribed or
//   incomplete (all zero is allowed: every
//   code length then reads as 0 from 1 bit) .. after its lengths
//   a repeat with nothing before it, or past
//   the last length .......................... after its extra bits
//   no end-of-block code; literal/length or
//   distance code over-subscribed, or
//   incomplete other than one 1-bit code (an
//   empty distance code is allowed) .......... after the last code length
//   literal/length 286, 287; distance 30, 31;
//   the unused code of a one-code table ...... after the code's bits
//   distance past the bytes written so far ... after its extra bits
//
// Input comes through a read function in pieces of at most kInflatePiece
// bytes, and a byte is taken only when a code needs it, so nothing after
// the stream's end is read beyond the piece that holds the end. Output goes
// to a write function in pieces of 1 to kInflatePiece bytes: whenever
// kInflatePiece bytes are waiting, and before each new input piece is
// asked for. Every step takes input, so any input ends in a finite number
// of steps. Memory is the Inflater struct and nothing else (about 36 KiB:
// the 32 KiB window, one input piece, two code tables).
#ifndef SELFPATCH_CONTAINER_INFLATE_H
#define SELFPATCH_CONTAINER_INFLATE_H

#include <stdint.h>

#include "messages/codes.h"

enum {
  kInflateWindow = 32768,  // the most a distance can reach back
  kInflatePiece = 1024,    // input per read, output per write at most
  kInflateFastBits = 9,    // codes this long or shorter decode by one lookup
};

struct InflateIo {
  void* ctx;
  // Fills buf with up to cap next input bytes: returns how many, 0 when the
  // input has ended, -1 when reading failed (inflating ends with 1).
  int32_t (*read)(void* ctx, uint8_t* buf, int32_t cap);
  // Takes n output bytes, 1 <= n <= kInflatePiece: returns 0, or a code
  // that ends inflating and is returned as is.
  MsgCode (*write)(void* ctx, const uint8_t* buf, int32_t n);
};

// One prefix code: canonical form plus a lookup by the next 9 input bits.
struct InflateCode {
  uint16_t count[16];    // codes of each length, 1 to 15
  uint16_t symbol[288];  // symbols ordered by (length, symbol)
  // By the next kInflateFastBits bits, first bit lowest: length << 12 |
  // symbol for a code of at most that many bits, 0 for a longer one.
  uint16_t fast[1 << kInflateFastBits];
};

struct Inflater {
  const InflateIo* io;
  uint32_t hold;  // input bits not used yet, the next one lowest
  int32_t bits;   // how many hold holds; every bit above them is 0
  const uint8_t* next;
  int32_t avail;     // bytes of in[] not yet taken
  bool input_ended;  // read gave 0: no byte will come
  uint32_t used;     // input bytes taken
  uint32_t pos;      // output bytes made (mod 2^32); window[pos % size] next
  uint32_t written;  // output bytes handed to write
  bool window_full;  // at least kInflateWindow bytes made
  InflateCode lit;
  InflateCode dist;
  uint8_t in[kInflatePiece];
  uint8_t window[kInflateWindow];
};

struct InflateResult {
  bool ended;     // the stream's last block ended
  uint32_t used;  // input bytes taken, through the byte that holds the end
};

// Inflates one raw deflate stream through io until its end, or until the
// input ends (not a failure: *r says so, and everything decoded up to there
// has been written). Returns 0, 1 (a corrupt stream or a failed read) or
// the code of a failed write. *r is filled whatever the result.
MsgCode Inflate(Inflater* z, const InflateIo* io, InflateResult* r);

#endif
