// Read primitives over the payload stream (one temporary file, one cursor).
//
// Every payload record is read through these calls. The stream is read
// through the session's window (core/session.h): a field is copied out of
// memory, and the system is asked for a piece of the window's size only
// when the cursor leaves it, so walking thousands of entry headers costs a
// handful of reads. The cursor is the reader's own: readers may record it
// and seek back later, and a seek costs no system call.
//
// Payload string: one length byte L (0..255), then L bytes. Its value is
// those bytes up to the first NUL among them; the cursor moves past all L.
#ifndef SELFPATCH_CONTAINER_PAYLOAD_STREAM_H
#define SELFPATCH_CONTAINER_PAYLOAD_STREAM_H

#include <stdint.h>

#include "core/session.h"

enum { kPayloadStringMax = 255 };

// Reads n bytes at the cursor. A read that delivers fewer than n bytes counts
// as failed, so a truncated payload never hands stale buffer bytes on.
// n = 0 succeeds and leaves the cursor where it was.
bool PayloadRead(Session* s, void* dst, int32_t n);

// One length byte L, then L bytes; the value ends at the first NUL among
// them. Returns false when either read fails; dst is then empty.
bool PayloadReadString(Session* s, Str* dst);

uint32_t PayloadTell(Session* s);

// Moves the cursor to pos. A position the system cannot seek to (beyond
// 2 GiB - 1) leaves the cursor at the end of the stream, so the next read
// fails instead of reading from wherever the cursor was. Returns whether the
// cursor is at pos; callers may ignore it.
bool PayloadSeek(Session* s, uint32_t pos);

// The stream's size in bytes, kInvalidSize when the system cannot tell.
// Asked once per stream.
uint32_t PayloadSize(Session* s);

// Up to n bytes at stream position pos, into dst, leaving the cursor alone
// (the rebuild reads its five delta streams so). *got receives how many
// came; fewer than n at the end of the stream is not a failure. Bytes the
// window holds cost no system call.
bool PayloadReadAt(Session* s, uint32_t pos, void* dst, int32_t n,
                   int32_t* got);

// s->payload was replaced, or its bytes or position changed behind the
// reader's back (a loader filling it), and its handle now stands at pos:
// the window is dropped and the cursor put at pos. A window that finds another
// handle in s->payload starts over by itself, from the handle's position.
void PayloadStreamAt(Session* s, uint32_t pos);

#endif
