// The platform table on Windows: each entry is the Win32 call with the fixed
// arguments the applier has always passed. The arguments are part of the
// contract: the share modes keep other programs from writing to files being
// patched, CREATE_NEW refuses to overwrite, MoveFile never replaces, and the
// temporary files vanish with their handles.
//
// On the NT family each call is the wide one, with the code page 950 paths
// converted here (win32_wide.h), so Big5 names reach the same files whatever
// the system's code page; the 9x family gets the ANSI calls.
//
// Only kernel32, user32 and advapi32 are used, and nothing that Windows 98
// or NT 4 lacks.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0400
#endif
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"
#include "platform/win32_dll_search.h"
#include "platform/win32_wide.h"

namespace {

// Paths and names of the core are at most 2047 bytes, so as many characters.
enum { kWideText = 2048 };

// Two texts for one wide call (a move has two paths). Static rather than on
// the stack: no call through the table calls back into it, and the stub
// stays smaller without the stack probes of large frames.
WCHAR g_text[2][kWideText];

bool IsSep(WCHAR c) { return c == L'\\' || c == L'/'; }

// The system takes a "\\?\" path as it is spelled: a '/' is no separator
// there and two separators in a row name an empty component, where every
// other form of a path has them collapsed. The core joins a folder and a
// name with a '\' whatever the folder ends with, so a folder given as
// "\\?\C:\App\" would name "C:\App\\F.dll"; here such a path becomes what
// the system makes of the other forms (the path walks spell the prefix
// "//?/" too).
void CollapseLongPath(WCHAR* w) {
  if (!(IsSep(w[0]) && IsSep(w[1]) && w[2] == L'?' && IsSep(w[3]))) return;
  w[0] = w[1] = w[3] = L'\\';
  WCHAR* out = w + 4;
  for (const WCHAR* p = w + 4; *p; ++p) {
    if (IsSep(*p) && out[-1] == L'\\') continue;
    *out++ = IsSep(*p) ? L'\\' : *p;
  }
  *out = 0;
}

// A text as the functions of the table take it (win32_wide.h), in slot 0 or
// 1; 0 when it does not fit. A null text is the empty one, which names the
// same key or default value.
const WCHAR* Text(int slot, const char* text) {
  if (!text) text = "";
  if (!WideCalls()) return (const WCHAR*)text;
  return WideFrom950(text, g_text[slot], kWideText);
}

// A path as Text() gives it, a "\\?\" path collapsed.
const WCHAR* Path(int slot, const char* path) {
  const WCHAR* w = Text(slot, path);
  if (w && WideCalls()) CollapseLongPath((WCHAR*)w);
  return w;
}

// INVALID_HANDLE_VALUE never leaves this file; 0 is "no handle".
PlatformFile FromHandle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? 0 : (PlatformFile)h;
}

HANDLE ToHandle(PlatformFile f) { return (HANDLE)f; }

// --- Files -------------------------------------------------------------------

// Access, share mode, disposition and flags of each open mode.
const DWORD kOpenArgs[3][4] = {
    {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS},
    {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
     FILE_FLAG_RANDOM_ACCESS},
    {GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL},
};

PlatformFile W32OpenFile(const char* path, OpenMode mode) {
  if ((unsigned)mode > kCreateNewFile) return 0;
  const DWORD* a = kOpenArgs[mode];
  const WCHAR* w = Path(0, path);
  if (!w) return 0;
  return FromHandle(FN(CreateFile)(w, a[0], a[1], NULL, a[2], a[3], NULL));
}

// A qvxXXXX.TMP name made by the system in the temporary folder (or in
// "C:\" when that folder takes no new name), opened exclusively and deleted
// by the system when the handle closes. On the NT family the name stays in
// UTF-16 throughout: it never reaches the core, so a temporary folder
// without a code page 950 form serves as well.
PlatformFile W32CreateTempFile(void) {
  // Characters on the NT family, bytes on the 9x family.
  WCHAR folder[MAX_PATH + 1];
  WCHAR name[MAX_PATH + 1];
  const WCHAR* prefix = Text(0, "qvx");
  DWORD n = FN(GetTempPath)(MAX_PATH + 1, folder);
  // A failed or truncated GetTempPath leaves no usable folder; go straight
  // to the fallback rather than hand over an undefined buffer.
  bool made = n > 0 && n <= MAX_PATH &&
              FN(GetTempFileName)(folder, prefix, 0, name) != 0;
  if (!made) made = FN(GetTempFileName)(Text(1, "C:\\"), prefix, 0, name);
  if (!made) return 0;
  HANDLE h = FN(CreateFile)(name, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                            CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                FILE_FLAG_DELETE_ON_CLOSE,
                            NULL);
  if (h == INVALID_HANDLE_VALUE) {
    // GetTempFileName left an empty file behind; nothing will close it.
    FN(DeleteFile)(name);
    return 0;
  }
  return (PlatformFile)h;
}

bool W32Read(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  DWORD got = 0;
  if (done) *done = 0;
  if (n < 0) return false;
  BOOL ok = ReadFile(ToHandle(f), buf, (DWORD)n, &got, NULL);
  if (done) *done = (int32_t)got;
  return ok != 0;
}

bool W32Write(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  DWORD put = 0;
  if (done) *done = 0;
  if (n < 0) return false;
  BOOL ok = WriteFile(ToHandle(f), buf, (DWORD)n, &put, NULL);
  if (done) *done = (int32_t)put;
  return ok != 0;
}

uint32_t W32FileSize(PlatformFile f) {
  return (uint32_t)GetFileSize(ToHandle(f), NULL);
}

uint32_t W32Seek(PlatformFile f, int32_t pos) {
  return (uint32_t)SetFilePointer(ToHandle(f), (LONG)pos, NULL, FILE_BEGIN);
}

uint32_t W32Tell(PlatformFile f) {
  return (uint32_t)SetFilePointer(ToHandle(f), 0, NULL, FILE_CURRENT);
}

// The high parts: GetFileSize's failure value is also a valid low part, so
// the error code tells them apart (as SetFilePointer's does).
uint64_t W32FileSize64(PlatformFile f) {
  DWORD high = 0;
  DWORD low = GetFileSize(ToHandle(f), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
    return kInvalidSize64;
  return (uint64_t)high << 32 | low;
}

bool W32Seek64(PlatformFile f, uint64_t pos) {
  if (pos > 0x7FFFFFFFFFFFFFFFull) return false;
  LONG high = (LONG)(pos >> 32);
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(ToHandle(f), (LONG)(DWORD)pos, &high, FILE_BEGIN);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// The root of the volume a path lies on, as GetVolumeInformationA wants it:
// "X:\" or "\\server\share\"; an empty root for a path relative to the
// current folder (the calls then take the current drive's).
bool VolumeRoot(const char* path, char* root, int32_t cap) {
  root[0] = 0;
  if (path[0] && path[1] == ':') {
    if (cap < 4) return false;
    root[0] = path[0];
    root[1] = ':';
    root[2] = '\\';
    root[3] = 0;
    return true;
  }
  if ((path[0] == '\\' || path[0] == '/') &&
      (path[1] == '\\' || path[1] == '/')) {
    int32_t seps = 0, i = 0;
    for (; path[i] && seps < 4; i++) {
      if (i + 2 >= cap) return false;
      bool sep = path[i] == '\\' || path[i] == '/';
      root[i] = sep ? '\\' : path[i];
      if (sep) seps++;
    }
    if (seps < 3) return false;
    if (seps == 3) root[i++] = '\\';
    root[i] = 0;
    return true;
  }
  return path[0] != '\\' && path[0] != '/';
}

bool W32VolumeRoom(const char* path, VolumeRoom* out) {
  char root[MAX_PATH];
  if (!VolumeRoot(path, root, (int32_t)sizeof root)) return false;
  const char* r = root[0] ? root : NULL;
  typedef BOOL(WINAPI * FreeSpaceEx)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                     PULARGE_INTEGER);
  FreeSpaceEx ex = (FreeSpaceEx)(AnyFn)GetProcAddress(
      GetModuleHandleA("kernel32.dll"), "GetDiskFreeSpaceExA");
  ULARGE_INTEGER avail, total, all_free;
  DWORD per_cluster, sector, free_clusters, clusters;
  if (ex && ex(r, &avail, &total, &all_free))
    out->free_bytes = avail.QuadPart;
  else if (GetDiskFreeSpaceA(r, &per_cluster, &sector, &free_clusters,
                             &clusters))
    out->free_bytes = (uint64_t)per_cluster * sector * free_clusters;
  else
    return false;
  char name[16];
  out->max_file = UINT64_MAX;
  if (GetVolumeInformationA(r, NULL, 0, NULL, NULL, NULL, name, sizeof name) &&
      name[0] == 'F' && name[1] == 'A' && name[2] == 'T')
    out->max_file = kFatMaxFile;
  return true;
}

void W32Close(PlatformFile f) {
  if (f) CloseHandle(ToHandle(f));
}

void W32SetFileStamp(PlatformFile f, uint32_t stamp) {
  FILETIME local, utc;
  if (DosDateTimeToFileTime((WORD)(stamp >> 16), (WORD)(stamp & 0xFFFF),
                            &local) &&
      LocalFileTimeToFileTime(&local, &utc))
    SetFileTime(ToHandle(f), NULL, NULL, &utc);
}

bool W32FileIdentity(PlatformFile f, FileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(ToHandle(f), &info)) return false;
  out->volume = info.dwVolumeSerialNumber;
  out->index_high = info.nFileIndexHigh;
  out->index_low = info.nFileIndexLow;
  return true;
}

// --- Names -------------------------------------------------------------------

uint32_t W32GetAttributes(const char* path) {
  const WCHAR* w = Path(0, path);
  return w ? (uint32_t)FN(GetFileAttributes)(w) : kInvalidAttributes;
}

bool W32SetAttributes(const char* path, uint32_t attributes) {
  const WCHAR* w = Path(0, path);
  return w && FN(SetFileAttributes)(w, (DWORD)attributes);
}

bool W32DeleteFile(const char* path) {
  const WCHAR* w = Path(0, path);
  return w && FN(DeleteFile)(w);
}

// Never replaces an existing destination.
bool W32MoveFile(const char* from, const char* to) {
  const WCHAR* a = Path(0, from);
  const WCHAR* b = Path(1, to);
  return a && b && FN(MoveFile)(a, b);
}

bool W32CreateFolder(const char* path) {
  const WCHAR* w = Path(0, path);
  return w && FN(CreateDirectory)(w, NULL);
}

bool W32RemoveFolder(const char* path) {
  const WCHAR* w = Path(0, path);
  return w && FN(RemoveDirectory)(w);
}

// A folder with a reparse point is a link only when its tag stands for a
// name (a junction, a symbolic link): other tags, such as those of cloud
// placeholders and deduplicated files, keep the folder where it is. The
// 9x family has no reparse points.
bool W32IsLink(const char* path) {
  const WCHAR* w = Path(0, path);
  if (!w || !WideCalls()) return false;
  DWORD a = FN(GetFileAttributes)(w);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  WIN32_FIND_DATAW found;
  HANDLE h = FN(FindFirstFile)(w, &found);
  // A tag that cannot be read is taken for a link: the run then stops
  // rather than go where the name may lead.
  if (h == INVALID_HANDLE_VALUE) return true;
  FindClose(h);
  // Junctions and symbolic links are name surrogates; other reparse points
  // (deduplicated or cloud files) hold their data here. No tag at all is
  // how Wine shows a Unix symbolic link, which leads anywhere too.
  const DWORD kNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate
  return found.dwReserved0 == 0 || (found.dwReserved0 & kNameSurrogate) != 0;
}

// --- Process and system -------------------------------------------------------

// The getters below report the length, or a size larger than the buffer
// when the text does not fit; both that and failure become 0.
int32_t Fit(DWORD n, int32_t cap) {
  return n > 0 && n < (DWORD)cap ? (int32_t)n : 0;
}

// Code page 950 text converted from g_text (two bytes a character at most).
char g_narrow[kWideText * 2 + 1];

// A path the system gave in UTF-16 (the wide call's result n, for a buffer
// of kWideText), in code page 950 or its short form; -1 when it has neither.
int32_t FitWide(const WCHAR* w, DWORD n, char* buf, int32_t cap) {
  if (n == 0 || n >= kWideText) return 0;
  char* text = g_narrow;
  int32_t m = WidePathTo950(w, text, sizeof g_narrow);
  if (m < 0) return -1;
  if (m >= cap) return 0;
  memcpy(buf, text, (size_t)m + 1);
  return m;
}

enum SystemText {
  kOwnPath,
  kWindowsFolder,
  kSystemFolder,
  kCurrentFolder,
  kShortPath,
};

// One of the system's texts into buf (the short form of path for
// kShortPath). The NT family gives it in UTF-16 and it is converted; the 9x
// family writes it straight into buf.
int32_t SystemText(SystemText which, const char* path, char* buf,
                   int32_t cap) {
  if (cap <= 0) return 0;
  const bool wide = WideCalls();
  WCHAR* out = wide ? g_text[1] : (WCHAR*)buf;
  const DWORD room = wide ? (DWORD)kWideText : (DWORD)cap;
  const WCHAR* in;
  DWORD n = 0;
  switch (which) {
    case kOwnPath: n = FN(GetModuleFileName)(NULL, out, room); break;
    case kWindowsFolder: n = FN(GetWindowsDirectory)(out, room); break;
    case kSystemFolder: n = FN(GetSystemDirectory)(out, room); break;
    case kCurrentFolder: n = FN(GetCurrentDirectory)(room, out); break;
    case kShortPath:
      in = Path(0, path);
      if (in) n = FN(GetShortPathName)(in, out, room);
      break;
  }
  // A full buffer means a cut name (GetModuleFileName leaves it without its
  // NUL on older systems).
  return wide ? FitWide(out, n, buf, cap) : Fit(n, cap);
}

int32_t W32OwnPath(char* buf, int32_t cap) {
  return SystemText(kOwnPath, 0, buf, cap);
}

int32_t W32WindowsFolder(char* buf, int32_t cap) {
  return SystemText(kWindowsFolder, 0, buf, cap);
}

int32_t W32SystemFolder(char* buf, int32_t cap) {
  return SystemText(kSystemFolder, 0, buf, cap);
}

int32_t W32CurrentFolder(char* buf, int32_t cap) {
  return SystemText(kCurrentFolder, 0, buf, cap);
}

int32_t W32ShortPath(const char* path, char* buf, int32_t cap) {
  return SystemText(kShortPath, path, buf, cap);
}

// Up to 32,767 characters, each at most two bytes in code page 950; each
// token gains two quotes and a space, which a line of one-character tokens
// brings to two and a half bytes a character.
char g_command_line[98304];

// On the NT family the folder argument is a path like any the user types:
// split out of the wide line first, then converted on its own, so that a
// folder with no code page 950 form is reached by its short name.
const char* W32CommandLine(void) {
  const WCHAR* line = FN(GetCommandLine)();
  if (!WideCalls()) return (const char*)line;
  if (WideCommandLineTo950(line, g_command_line, sizeof g_command_line) < 0)
    g_command_line[0] = 0;
  return g_command_line;
}

uint32_t W32Version(void) { return (uint32_t)GetVersion(); }

uint32_t W32TickCount(void) { return (uint32_t)GetTickCount(); }

// --- Restart -------------------------------------------------------------------

bool W32MoveAtRestart(const char* from, const char* to) {
  const WCHAR* a = Path(0, from);
  const WCHAR* b = Path(1, to);
  return a && b && FN(MoveFileEx)(a, b, MOVEFILE_DELAY_UNTIL_REBOOT);
}

bool W32WriteProfileString(const char* section, const char* key,
                           const char* value, const char* file) {
  return WritePrivateProfileStringA(section, key, value, file) != 0;
}

// The NT family refuses a restart to a process that does not hold the
// shutdown privilege, which is present in a user's token but disabled.
void EnableShutdownPrivilege(void) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return;
  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueA(NULL, "SeShutdownPrivilege",
                            &tp.Privileges[0].Luid))
    AdjustTokenPrivileges(token, FALSE, &tp, 0, NULL, NULL);
  CloseHandle(token);
}

bool W32RequestRestart(void) {
  if (!(GetVersion() & 0x80000000u)) EnableShutdownPrivilege();
  return ExitWindowsEx(EWX_REBOOT, 0xFFFFFFFFu) != 0;
}

// --- Restart schedule, read back ------------------------------------------------

// The schedule as the last call with i = 0 read it: its paths in code page
// 950, each with its NUL, one after another.
char* g_moves;
int32_t g_moves_len;

// The NT family: PendingFileRenameOperations, a source and a destination
// per move, each an NT path ("\??\C:\x"; "!\??\C:\x" for a
// destination that may be replaced, "" for a deletion).
void ReadPendingRenames(void) {
  HKEY key;
  if (FN(RegOpenKeyEx)(HKEY_LOCAL_MACHINE,
                       Text(0, "SYSTEM\\CurrentControlSet\\Control\\"
                               "Session Manager"),
                       0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return;
  const WCHAR* name = Text(1, "PendingFileRenameOperations");
  DWORD type = 0, size = 0;
  WCHAR* v = 0;
  if (FN(RegQueryValueEx)(key, name, NULL, &type, NULL, &size) ==
          ERROR_SUCCESS &&
      type == REG_MULTI_SZ && (v = (WCHAR*)malloc(size + 2)) &&
      (g_moves = (char*)malloc(size * 2 + 2)) &&
      FN(RegQueryValueEx)(key, name, NULL, &type, (LPBYTE)v, &size) ==
          ERROR_SUCCESS) {
    const int32_t chars = (int32_t)(size / 2);
    v[chars] = 0;
    for (int32_t at = 0; at < chars;) {
      const WCHAR* p = v + at;
      int32_t n = 0;
      while (p[n]) n++;
      at += n + 1;
      if (*p == L'!') p++;
      if (p[0] == L'\\' && p[1] == L'?' && p[2] == L'?' && p[3] == L'\\')
        p += 4;
      // "UNC\server\share" is "\\server\share".
      WCHAR* w = g_text[0];
      const bool unc = p[0] == L'U' && p[1] == L'N' && p[2] == L'C' &&
                       p[3] == L'\\';
      if (unc) *w++ = L'\\', p += 3;
      int32_t k = 0;
      while (p[k] && k < kWideText - 2) w[k] = p[k], k++;
      w[k] = 0;
      if (!*p || p[k]) continue;
      int32_t m = WidePathTo950(g_text[0], g_moves + g_moves_len,
                                (int32_t)(size * 2 + 2) - g_moves_len);
      if (m > 0) g_moves_len += m + 1;
    }
  }
  free(v);
  RegCloseKey(key);
}

// The 9x family: WININIT.INI, "destination=source" per move, a
// destination of "NUL" for a deletion. Each line becomes its source, then
// its destination, in place: the two take the room of the line.
void ReadWininit(void) {
  DWORD n = 0;
  for (DWORD cap = 4096; cap <= (1u << 20); cap *= 2) {
    free(g_moves);
    if (!(g_moves = (char*)malloc(cap))) return;
    n = GetPrivateProfileSectionA("rename", g_moves, cap, "WININIT.INI");
    if (n + 2 < cap) break;
  }
  g_moves[n] = 0;  // a cut section ends with its last whole line
  static char dest[kWideText];
  for (char* line = g_moves; *line;) {
    int32_t len = (int32_t)strlen(line), eq = 0;
    while (line[eq] && line[eq] != '=') eq++;
    if (line[eq] && eq < kWideText) {
      memcpy(dest, line, (size_t)eq);
      dest[eq] = 0;
      char* out = g_moves + g_moves_len;
      memmove(out, line + eq + 1, (size_t)(len - eq));
      g_moves_len += len - eq;
      const bool deletion = eq == 3 && (dest[0] | 0x20) == 'n' &&
                            (dest[1] | 0x20) == 'u' && (dest[2] | 0x20) == 'l';
      if (!deletion) {
        memcpy(g_moves + g_moves_len, dest, (size_t)eq + 1);
        g_moves_len += eq + 1;
      }
    }
    line += len + 1;
  }
}

int32_t W32RestartMovePath(int32_t i, char* buf, int32_t cap) {
  if (i == 0) {
    free(g_moves);
    g_moves = 0;
    g_moves_len = 0;
    if (WideCalls())
      ReadPendingRenames();
    else
      ReadWininit();
  }
  int32_t at = 0;
  for (; i > 0 && at < g_moves_len; i--) at += (int32_t)strlen(g_moves + at) + 1;
  if (i < 0 || at >= g_moves_len) return 0;
  int32_t n = (int32_t)strlen(g_moves + at);
  if (n >= cap) return -1;
  memcpy(buf, g_moves + at, (size_t)n + 1);
  return n;
}

// --- Registry ------------------------------------------------------------------

// The payload holds predefined roots as 32-bit values (0x80000001, ...);
// Win64 spells them sign-extended, so widen them the same way. Keys opened
// here pass through as they are.
HKEY ToHkey(RegKey key) {
  if (key >= 0x80000000u && key <= 0x800000FFu)
    return (HKEY)(LONG_PTR)(LONG)(DWORD)key;
  return (HKEY)key;
}

bool IsPredefined(RegKey key) {
  return key >= 0x80000000u && key <= 0x800000FFu;
}

bool W32RegOpen(RegKey root, const char* subkey, uint32_t access,
                RegKey* out) {
  HKEY key = NULL;
  if (!out) return false;
  const WCHAR* sub = Text(0, subkey);
  if (!sub ||
      FN(RegOpenKeyEx)(ToHkey(root), sub, 0, (REGSAM)access, &key) !=
          ERROR_SUCCESS)
    return false;
  *out = (RegKey)key;
  return true;
}

// The types whose data is text; the ANSI calls convert exactly these.
bool IsTextType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Values of up to kRawValue bytes in UTF-16 are read; the callers' buffers
// hold at most half of that in code page 950, so a longer value would not
// fit them anyway.
enum { kRawValue = 4096 };

// On the NT family as RegQueryValueExA does it on a code page 950 system:
// text comes back in code page 950 and its size counts those bytes. A text
// with no code page 950 form cannot be read at all, rather than read with
// stand-ins.
bool W32RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
                 uint32_t* size) {
  const WCHAR* wname = Text(0, name);
  if (!wname) return false;
  const bool wide = WideCalls();
  WCHAR* raw = g_text[1];
  DWORD t = 0;
  DWORD n = wide ? (DWORD)kRawValue : size ? (DWORD)*size : 0;
  LONG r = FN(RegQueryValueEx)(ToHkey(key), wname, NULL, &t,
                               (LPBYTE)(wide ? raw : data),
                               wide || size ? &n : NULL);
  if (type) *type = (uint32_t)t;
  if (r != ERROR_SUCCESS) {
    if (size && r == ERROR_MORE_DATA) *size = (uint32_t)n;
    return false;
  }
  const void* from = raw;
  if (wide && IsTextType(t)) {
    int32_t m = WideTo950(raw, (int32_t)(n / 2), g_narrow, sizeof g_narrow);
    if (m < 0) return false;
    n = (DWORD)m;
    from = g_narrow;
  }
  uint32_t cap = size ? *size : 0;
  if (size) *size = (uint32_t)n;
  if (!wide || !data) return true;
  if (n > cap) return false;
  memcpy(data, from, n);
  return true;
}

bool W32RegSet(RegKey key, const char* name, uint32_t type, const void* data,
               uint32_t size) {
  const WCHAR* wname = Text(0, name);
  if (!wname) return false;
  // The NT family stores text as UTF-16, every byte counted (embedded NULs
  // of a multi-string included), as RegSetValueExA stores it.
  WCHAR* text = g_text[1];
  if (WideCalls() && IsTextType(type) && size > 0) {
    if (size > kWideText) return false;
    int n = MultiByteToWideChar(950, 0, (const char*)data, (int)size, text,
                                kWideText);
    if (n <= 0) return false;
    data = text;
    size = (uint32_t)n * sizeof *text;
  }
  return FN(RegSetValueEx)(ToHkey(key), wname, 0, (DWORD)type,
                           (const BYTE*)data, (DWORD)size) == ERROR_SUCCESS;
}

void W32RegClose(RegKey key) {
  if (key && !IsPredefined(key)) RegCloseKey(ToHkey(key));
}

// --- Durability ---------------------------------------------------------------

bool W32FlushFile(PlatformFile f) {
  return FlushFileBuffers(ToHandle(f)) != 0;
}

// The NT family opens a folder only with backup semantics, and flushes it
// through a handle open for writing. A folder this user may not open so,
// or a file system that cannot flush a folder, leaves nothing this program
// could do, and that is no failure; any other error the system reports is.
// The 9x family has no folder handles, and its FAT nothing to flush.
bool W32FlushFolder(const char* path) {
  const WCHAR* w = Path(0, path);
  if (!WideCalls() || !w) return true;
  HANDLE h = FN(CreateFile)(w, GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE |
                                FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                            NULL);
  if (h == INVALID_HANDLE_VALUE) return true;
  bool ok = FlushFileBuffers(h) != 0;
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok || e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_FUNCTION ||
         e == ERROR_INVALID_HANDLE || e == ERROR_NOT_SUPPORTED ||
         e == ERROR_INVALID_PARAMETER;
}

const Platform kTable = {
    W32OpenFile,      W32CreateTempFile, W32Read,
    W32Write,         W32FileSize,       W32Seek,
    W32Tell,          W32Close,          W32SetFileStamp,
    W32FileIdentity,
    W32GetAttributes, W32SetAttributes,  W32DeleteFile,
    W32MoveFile,      W32CreateFolder,   W32RemoveFolder,
    W32OwnPath,       W32WindowsFolder,  W32SystemFolder,
    W32CurrentFolder, W32ShortPath,      W32CommandLine,
    W32Version,       W32MoveAtRestart,  W32WriteProfileString,
    W32RequestRestart, W32RegOpen,       W32RegQuery,
    W32RegSet,        W32RegClose,       W32FlushFile,
    W32FlushFolder,
    // A committed file keeps the attributes staging gave it, and nothing
    // ends this program between two moves: the window asks first.
    nullptr,          nullptr,           W32TickCount,
    W32IsLink,        W32RestartMovePath, W32FileSize64,
    W32Seek64,        W32VolumeRoom,
    // GetFileInformationByHandle wants a handle: the file is opened.
    nullptr,
};

}  // namespace

// --- DLL search (win32_dll_search.h) ------------------------------------------

namespace {

// Loaded late, by name, by the window's system DLLs and the file dialog:
// the theme and window-manager support, the shell's property and crypto
// helpers, accessibility, COM's catalogue, the rights and profile helpers,
// the rich edit control and the text services.
const char kLateDlls[] =
    "uxtheme\0dwmapi\0propsys\0cryptbase\0userenv\0setupapi\0apphelp\0"
    "oleacc\0clbcatq\0ntmarta\0profapi\0version\0riched20\0msctf\0";

}  // namespace

void PreloadSystemDlls(void) {
  char path[MAX_PATH + 32];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  path[n++] = '\\';
  for (const char* p = kLateDlls; *p; p++) {
    char* name = path + n;
    while (*p) *name++ = *p++;
    memcpy(name, ".dll", 5);
    LoadLibraryA(path);
  }
}

int LimitDllSearch(void) {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  typedef BOOL(WINAPI * SetDefaultDirs)(DWORD);
  typedef BOOL(WINAPI * SetDirA)(LPCSTR);
  SetDefaultDirs set_default = (SetDefaultDirs)(AnyFn)GetProcAddress(
      kernel, "SetDefaultDllDirectories");
  const DWORD kSearchSystem32 = 0x800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
  if (set_default && set_default(kSearchSystem32)) return 1;
  SetDirA set_dir = (SetDirA)(AnyFn)GetProcAddress(kernel, "SetDllDirectoryA");
  if (set_dir) set_dir("");
  PreloadSystemDlls();
  return 3;
}

const Platform* PlatformNative(void) {
  WideCalls();  // decided once, before the first call through the table
  return &kTable;
}
