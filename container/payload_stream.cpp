// The window over the payload stream. Its bytes are a copy of the stream at
// [start, start + len); the stream is a temporary file only this program
// writes, and only before it is read, so the copy stays true. A read the
// system fails, or cuts short, drops the window and forgets where the
// handle stands; the next read asks again.
#include "container/payload_stream.h"

#include <string.h>

namespace {

ReadWindow* Window(Session* s) {
  ReadWindow* w = &s->payload_window;
  if (w->file != s->payload) {
    uint32_t at = s->os->tell(s->payload);
    PayloadStreamAt(s, at == kInvalidSize ? 0 : at);
    w->handle_pos = at;
  }
  return w;
}

// n bytes from the file at pos into dst, seeking only when the handle
// stands elsewhere.
bool ReadFile(Session* s, ReadWindow* w, uint32_t pos, uint8_t* dst, int32_t n,
              int32_t* got) {
  *got = 0;
  if (pos > 0x7FFFFFFFu) return true;  // past any end the system reaches
  if (w->handle_pos != pos) {
    w->handle_pos = kInvalidSize;
    if (s->os->seek(s->payload, (int32_t)pos) != pos) return false;
  }
  int32_t done = 0;
  bool ok = s->os->read(s->payload, dst, n, &done);
  if (!ok || done < 0 || done > n) {
    w->handle_pos = kInvalidSize;
    return false;
  }
  w->handle_pos = pos + (uint32_t)done;
  *got = done;
  return true;
}

// Makes the window hold the bytes from pos on; false when the read fails.
bool Fill(Session* s, ReadWindow* w, uint32_t pos) {
  w->start = pos;
  w->len = 0;
  int32_t got = 0;
  if (!ReadFile(s, w, pos, w->bytes, kReadWindowSize, &got)) return false;
  w->len = got;
  return true;
}

// Up to n bytes at pos: from the window where it holds them, straight from
// the file for a large request it does not hold, else after a refill.
bool ReadAt(Session* s, ReadWindow* w, uint32_t pos, uint8_t* dst, int32_t n,
            int32_t* got) {
  *got = 0;
  while (n > 0) {
    if (pos >= w->start && pos - w->start < (uint32_t)w->len) {
      int32_t at = (int32_t)(pos - w->start);
      int32_t k = w->len - at < n ? w->len - at : n;
      memcpy(dst, w->bytes + at, (size_t)k);
      pos += (uint32_t)k;
      dst += k;
      n -= k;
      *got += k;
      continue;
    }
    int32_t k = 0;
    if (n >= kReadWindowSize / 2) {
      if (!ReadFile(s, w, pos, dst, n, &k)) return false;
      *got += k;
      return true;
    }
    if (!Fill(s, w, pos)) return false;
    if (w->len == 0) return true;  // the end of the stream
  }
  return true;
}

}  // namespace

void PayloadStreamAt(Session* s, uint32_t pos) {
  ReadWindow* w = &s->payload_window;
  w->file = s->payload;
  w->start = 0;
  w->len = 0;
  w->size = kInvalidSize;
  w->cursor = pos;
  w->handle_pos = pos;
}

bool PayloadRead(Session* s, void* dst, int32_t n) {
  if (!s->payload || n < 0) return false;
  ReadWindow* w = Window(s);
  int32_t got = 0;
  bool ok = ReadAt(s, w, w->cursor, (uint8_t*)dst, n, &got);
  w->cursor += (uint32_t)got;
  // Fewer bytes than asked means the payload ended early: the record is cut
  // and whatever the destination held before must not pass for its fields.
  return ok && got == n;
}

bool PayloadReadAt(Session* s, uint32_t pos, void* dst, int32_t n,
                   int32_t* got) {
  *got = 0;
  if (!s->payload || n < 0) return false;
  return ReadAt(s, Window(s), pos, (uint8_t*)dst, n, got);
}

bool PayloadReadString(Session* s, Str* dst) {
  uint8_t len = 0;
  char buf[kPayloadStringMax + 1];
  StrClear(dst);
  if (!PayloadRead(s, &len, 1)) return false;
  if (!PayloadRead(s, buf, len)) return false;
  buf[len] = 0;
  StrSetZ(dst, buf);
  return true;
}

uint32_t PayloadTell(Session* s) {
  if (!s->payload) return 0;
  return Window(s)->cursor;
}

uint32_t PayloadSize(Session* s) {
  if (!s->payload) return kInvalidSize;
  ReadWindow* w = Window(s);
  if (w->size == kInvalidSize) w->size = s->os->file_size(s->payload);
  return w->size;
}

bool PayloadSeek(Session* s, uint32_t pos) {
  if (!s->payload) return false;
  ReadWindow* w = Window(s);
  // The system seeks by a signed 32-bit distance from the start; a position
  // beyond it cannot be read. Park the cursor at the end instead, where
  // every read comes up short, rather than read from the wrong place.
  if (pos <= 0x7FFFFFFFu) {
    w->cursor = pos;
    return true;
  }
  uint32_t end = PayloadSize(s);
  if (end <= 0x7FFFFFFFu) w->cursor = end;
  return false;
}
