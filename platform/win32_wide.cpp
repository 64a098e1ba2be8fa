// Conversions between code page 950 and UTF-16, and the run-time lookup of
// the wide calls; see win32_wide.h.
#include "platform/win32_wide.h"

#include <string.h>

enum { kCp950 = 950 };

FARPROC g_fn[kFnCount];

namespace {

#define SP_TEXT_NAME(name) #name "\0"
const char kTextList[] =
    "kernel32.dll\0" SP_TEXT_KERNEL32(SP_TEXT_NAME) "\0"
    "advapi32.dll\0" SP_TEXT_ADVAPI32(SP_TEXT_NAME) "\0";
#undef SP_TEXT_NAME

// The round trip of a conversion back to UTF-16, compared with the text it
// came from. Static: a command line may be 32,767 characters long.
WCHAR g_back[32768];

bool g_wide_calls;
bool g_wide_tried;

}  // namespace

bool TextCallsLoad(const char* list, FARPROC* fns, int count, bool wide) {
  int i = 0;
  for (const char* p = list; *p; ++p) {
    HMODULE module = LoadLibraryA(p);
    for (p += strlen(p) + 1; *p; p += strlen(p) + 1) {
      char name[64];
      size_t n = strlen(p);
      if (!module || i == count || n + 2 > sizeof name) return false;
      memcpy(name, p, n);
      name[n] = wide ? 'W' : 'A';
      name[n + 1] = 0;
      if (!(fns[i++] = GetProcAddress(module, name))) return false;
    }
  }
  return i == count;
}

bool WideCalls(void) {
  if (!g_wide_tried) {
    g_wide_tried = true;
    // The NT family has every wide function; should one be missing, the
    // ANSI ones still serve.
    g_wide_calls = !(GetVersion() & 0x80000000u) &&
                   TextCallsLoad(kTextList, g_fn, kFnCount, true);
    if (!g_wide_calls) TextCallsLoad(kTextList, g_fn, kFnCount, false);
  }
  return g_wide_calls;
}

WCHAR* WideFrom950(const char* s, WCHAR* out, int32_t cap) {
  if (cap <= 0) return 0;
  if (!*s) {
    out[0] = 0;
    return out;
  }
  int n = MultiByteToWideChar(kCp950, 0, s, -1, out, cap);
  return n > 0 ? out : 0;
}

int32_t WideTo950(const WCHAR* w, int32_t n, char* out, int32_t cap) {
  if (n < 0)
    for (n = 0; w[n];) ++n;
  if (cap <= 0 || n >= (int32_t)(sizeof g_back / sizeof g_back[0])) return -1;
  int m = 0;
  if (n > 0) {
    m = WideCharToMultiByte(kCp950, 0, w, n, out, cap - 1, NULL, NULL);
    if (m <= 0) return -1;
    int back = MultiByteToWideChar(kCp950, 0, out, m, g_back, n + 1);
    if (back != n || memcmp(g_back, w, sizeof *w * (size_t)n) != 0) return -1;
  }
  out[m] = 0;
  return m;
}

namespace {

int32_t ShortForm950(const WCHAR* w, char* out, int32_t cap) {
  if (!WideCalls()) return -1;
  WCHAR buf[MAX_PATH * 2];
  DWORD n = FN(GetShortPathName)(w, buf, sizeof buf / sizeof buf[0]);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return -1;
  return WideTo950(buf, (int32_t)n, out, cap);
}

}  // namespace

int32_t WidePathTo950(const WCHAR* w, char* out, int32_t cap) {
  int32_t n = WideTo950(w, -1, out, cap);
  return n >= 0 ? n : ShortForm950(w, out, cap);
}

int32_t WideTo950Marked(const WCHAR* w, char* out, int32_t cap) {
  int32_t n = WideTo950(w, -1, out, cap);
  if (n >= 0) return n;
  // Character by character; a surrogate pair is one character.
  n = 0;
  for (const WCHAR* p = w; *p;) {
    int32_t k = (p[0] >= 0xD800 && p[0] < 0xDC00 && p[1] >= 0xDC00 &&
                 p[1] < 0xE000) ? 2 : 1;
    char one[8];
    int32_t m = WideTo950(p, k, one, sizeof one);
    if (m < 0) {
      one[0] = '?';
      m = 1;
    }
    if (n + m >= cap) return -1;
    memcpy(out + n, one, (size_t)m);
    n += m;
    p += k;
  }
  out[n] = 0;
  return n;
}

int32_t WideUserPathTo950(const WCHAR* w, char* out, int32_t cap) {
  int32_t n = WidePathTo950(w, out, cap);
  return n >= 0 ? n : WideTo950Marked(w, out, cap);
}

int32_t WideCommandLineTo950(const WCHAR* line, char* out, int32_t cap) {
  // Static: a command line may be 32,767 characters long.
  static WCHAR token[32768];
  int32_t n = 0, t = 0;
  bool quoting = false;
  // The walk sees the line followed by one space, as the reader's does.
  for (const WCHAR* p = line;; ++p) {
    WCHAR c = *p ? *p : L' ';
    if (c == L'"') {
      quoting = !quoting;
    } else if (c == L' ' && !quoting) {
      if (t > 0) {
        token[t] = 0;
        t = 0;
        // Room for the quotes, the space after and the final NUL.
        if (cap - n < 4) return -1;
        out[n++] = '"';
        int32_t m = WideUserPathTo950(token, out + n, cap - n - 2);
        if (m < 0) return -1;
        n += m;
        out[n++] = '"';
        out[n++] = ' ';
      }
    } else if (t < 32767) {
      token[t++] = c;
    } else {
      return -1;
    }
    if (!*p) break;
  }
  out[n] = 0;
  return n;
}
