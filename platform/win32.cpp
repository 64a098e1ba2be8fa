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

#include <string.h>

#include "platform/platform.h"
#include "platform/win32_wide.h"

namespace {

// Paths and names of the core are at most 2047 bytes, so as many characters.
enum { kWideText = 2048 };

// Two texts for one wide call (a move has two paths). Static rather than on
// the stack: no call through the table calls back into it, and the stub
// stays smaller without the stack probes of large frames.
WCHAR g_text[2][kWideText];

// The text for a wide call in slot 0 or 1; 0 when it does not fit. A null
// text is the empty one, which names the same key or default value.
const WCHAR* Wide(int slot, const char* text) {
  return WideFrom950(text ? text : "", g_text[slot], kWideText);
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
  if (!WideCalls())
    return FromHandle(CreateFileA(path, a[0], a[1], NULL, a[2], a[3], NULL));
  const WCHAR* w = Wide(0, path);
  if (!w) return 0;
  return FromHandle(WIDE(CreateFileW)(w, a[0], a[1], NULL, a[2], a[3], NULL));
}

// A qvxXXXX.TMP name made by the system in the temporary folder (or in
// "C:\" when that folder takes no new name), opened exclusively and deleted
// by the system when the handle closes.
// The NT family names it in UTF-16 throughout: the name never reaches the
// core, so a temporary folder without a code page 950 form serves as well.
PlatformFile W32CreateTempFileWide(void) {
  WCHAR folder[MAX_PATH + 1];
  WCHAR name[MAX_PATH + 1];
  const WCHAR kPrefix[] = {'q', 'v', 'x', 0};
  const WCHAR kRoot[] = {'C', ':', '\\', 0};
  DWORD n = WIDE(GetTempPathW)(MAX_PATH + 1, folder);
  bool made = n > 0 && n <= MAX_PATH &&
              WIDE(GetTempFileNameW)(folder, kPrefix, 0, name) != 0;
  if (!made) made = WIDE(GetTempFileNameW)(kRoot, kPrefix, 0, name) != 0;
  if (!made) return 0;
  HANDLE h = WIDE(CreateFileW)(name, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                               CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL |
                                   FILE_ATTRIBUTE_TEMPORARY |
                                   FILE_FLAG_DELETE_ON_CLOSE,
                               NULL);
  if (h == INVALID_HANDLE_VALUE) {
    WIDE(DeleteFileW)(name);
    return 0;
  }
  return (PlatformFile)h;
}

PlatformFile W32CreateTempFile(void) {
  if (WideCalls()) return W32CreateTempFileWide();
  char folder[260];
  char name[MAX_PATH];
  DWORD n = GetTempPathA(sizeof folder, folder);
  // A failed or truncated GetTempPathA leaves no usable folder; go straight
  // to the fallback rather than hand over an undefined buffer.
  bool made = n > 0 && n < sizeof folder &&
              GetTempFileNameA(folder, "qvx", 0, name) != 0;
  if (!made) made = GetTempFileNameA("C:\\", "qvx", 0, name) != 0;
  if (!made) return 0;
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                         CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                             FILE_FLAG_DELETE_ON_CLOSE,
                         NULL);
  if (h == INVALID_HANDLE_VALUE) {
    // GetTempFileNameA left an empty file behind; nothing will close it.
    DeleteFileA(name);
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
  if (!WideCalls()) return (uint32_t)GetFileAttributesA(path);
  const WCHAR* w = Wide(0, path);
  return w ? (uint32_t)WIDE(GetFileAttributesW)(w) : kInvalidAttributes;
}

bool W32SetAttributes(const char* path, uint32_t attributes) {
  if (!WideCalls()) return SetFileAttributesA(path, (DWORD)attributes) != 0;
  const WCHAR* w = Wide(0, path);
  return w && WIDE(SetFileAttributesW)(w, (DWORD)attributes);
}

bool W32DeleteFile(const char* path) {
  if (!WideCalls()) return DeleteFileA(path) != 0;
  const WCHAR* w = Wide(0, path);
  return w && WIDE(DeleteFileW)(w);
}

bool W32MoveFile(const char* from, const char* to) {
  if (!WideCalls()) return MoveFileA(from, to) != 0;
  const WCHAR* a = Wide(0, from);
  const WCHAR* b = Wide(1, to);
  return a && b && WIDE(MoveFileW)(a, b);
}

bool W32CreateFolder(const char* path) {
  if (!WideCalls()) return CreateDirectoryA(path, NULL) != 0;
  const WCHAR* w = Wide(0, path);
  return w && WIDE(CreateDirectoryW)(w, NULL);
}

bool W32RemoveFolder(const char* path) {
  if (!WideCalls()) return RemoveDirectoryA(path) != 0;
  const WCHAR* w = Wide(0, path);
  return w && WIDE(RemoveDirectoryW)(w);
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

enum SystemText { kOwnPath, kWindowsFolder, kSystemFolder, kCurrentFolder };

int32_t SystemTextWide(SystemText which, char* buf, int32_t cap) {
  WCHAR* w = g_text[0];
  DWORD n = 0;
  switch (which) {
    case kOwnPath: n = WIDE(GetModuleFileNameW)(NULL, w, kWideText); break;
    case kWindowsFolder: n = WIDE(GetWindowsDirectoryW)(w, kWideText); break;
    case kSystemFolder: n = WIDE(GetSystemDirectoryW)(w, kWideText); break;
    case kCurrentFolder: n = WIDE(GetCurrentDirectoryW)(kWideText, w); break;
  }
  return FitWide(w, n, buf, cap);
}

int32_t W32OwnPath(char* buf, int32_t cap) {
  if (cap <= 0) return 0;
  if (WideCalls()) return SystemTextWide(kOwnPath, buf, cap);
  // A full buffer means a cut name (left without its NUL on older systems).
  return Fit(GetModuleFileNameA(NULL, buf, (DWORD)cap), cap);
}

int32_t W32WindowsFolder(char* buf, int32_t cap) {
  if (cap <= 0) return 0;
  if (WideCalls()) return SystemTextWide(kWindowsFolder, buf, cap);
  return Fit(GetWindowsDirectoryA(buf, (UINT)cap), cap);
}

int32_t W32SystemFolder(char* buf, int32_t cap) {
  if (cap <= 0) return 0;
  if (WideCalls()) return SystemTextWide(kSystemFolder, buf, cap);
  return Fit(GetSystemDirectoryA(buf, (UINT)cap), cap);
}

int32_t W32CurrentFolder(char* buf, int32_t cap) {
  if (cap <= 0) return 0;
  if (WideCalls()) return SystemTextWide(kCurrentFolder, buf, cap);
  return Fit(GetCurrentDirectoryA((DWORD)cap, buf), cap);
}

int32_t W32ShortPath(const char* path, char* buf, int32_t cap) {
  if (cap <= 0) return 0;
  if (!WideCalls()) return Fit(GetShortPathNameA(path, buf, (DWORD)cap), cap);
  const WCHAR* in = Wide(0, path);
  if (!in) return 0;
  return FitWide(g_text[1], WIDE(GetShortPathNameW)(in, g_text[1], kWideText),
                 buf, cap);
}

// Up to 32,767 characters, each at most two bytes in code page 950.
char g_command_line[65536];

const char* W32CommandLine(void) {
  if (!WideCalls()) return GetCommandLineA();
  if (WideTo950Marked(WIDE(GetCommandLineW)(), g_command_line,
                      sizeof g_command_line) < 0)
    g_command_line[0] = 0;
  return g_command_line;
}

uint32_t W32Version(void) { return (uint32_t)GetVersion(); }

// --- Restart -------------------------------------------------------------------

bool W32MoveAtRestart(const char* from, const char* to) {
  if (!WideCalls()) return MoveFileExA(from, to, MOVEFILE_DELAY_UNTIL_REBOOT);
  const WCHAR* a = Wide(0, from);
  const WCHAR* b = Wide(1, to);
  return a && b && WIDE(MoveFileExW)(a, b, MOVEFILE_DELAY_UNTIL_REBOOT);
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
  LONG r;
  if (WideCalls()) {
    const WCHAR* sub = Wide(0, subkey);
    if (!sub) return false;
    r = WIDE(RegOpenKeyExW)(ToHkey(root), sub, 0, (REGSAM)access, &key);
  } else {
    r = RegOpenKeyExA(ToHkey(root), subkey, 0, (REGSAM)access, &key);
  }
  if (r != ERROR_SUCCESS) return false;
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

// As RegQueryValueExA does on a code page 950 system: text comes back in
// code page 950 and its size counts those bytes. A text with no code page
// 950 form cannot be read at all, rather than read with stand-ins.
bool RegQueryWide(HKEY key, const char* name, uint32_t* type, void* data,
                  uint32_t* size) {
  const WCHAR* wname = Wide(0, name);
  if (!wname) return false;
  WCHAR* raw = g_text[1];
  DWORD t = 0;
  DWORD n = kRawValue;
  LONG r = WIDE(RegQueryValueExW)(key, wname, NULL, &t, (LPBYTE)raw, &n);
  if (type) *type = (uint32_t)t;
  if (r != ERROR_SUCCESS) {
    if (size && r == ERROR_MORE_DATA) *size = (uint32_t)n;
    return false;
  }
  const void* from = raw;
  if (IsTextType(t)) {
    int32_t m = WideTo950(raw, (int32_t)(n / 2), g_narrow, sizeof g_narrow);
    if (m < 0) return false;
    n = (DWORD)m;
    from = g_narrow;
  }
  uint32_t cap = size ? *size : 0;
  if (size) *size = (uint32_t)n;
  if (!data) return size != 0;
  if (n > cap) return false;
  memcpy(data, from, n);
  return true;
}

bool W32RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
                 uint32_t* size) {
  if (WideCalls()) return RegQueryWide(ToHkey(key), name, type, data, size);
  DWORD t = 0;
  DWORD n = size ? (DWORD)*size : 0;
  LONG r = RegQueryValueExA(ToHkey(key), name, NULL, &t, (LPBYTE)data,
                            size ? &n : NULL);
  if (type) *type = (uint32_t)t;
  if (size && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)) *size = n;
  return r == ERROR_SUCCESS;
}

bool W32RegSet(RegKey key, const char* name, uint32_t type, const void* data,
               uint32_t size) {
  if (!WideCalls())
    return RegSetValueExA(ToHkey(key), name, 0, (DWORD)type,
                          (const BYTE*)data, (DWORD)size) == ERROR_SUCCESS;
  const WCHAR* wname = Wide(0, name);
  if (!wname) return false;
  // Text is stored as UTF-16, every byte counted (embedded NULs of a
  // multi-string included), as RegSetValueExA stores it.
  WCHAR* text = g_text[1];
  if (IsTextType(type) && size > 0) {
    if (size > kWideText) return false;
    int n = MultiByteToWideChar(950, 0, (const char*)data, (int)size, text,
                                kWideText);
    if (n <= 0) return false;
    data = text;
    size = (uint32_t)n * sizeof *text;
  }
  return WIDE(RegSetValueExW)(ToHkey(key), wname, 0, (DWORD)type,
                              (const BYTE*)data, (DWORD)size) == ERROR_SUCCESS;
}

void W32RegClose(RegKey key) {
  if (key && !IsPredefined(key)) RegCloseKey(ToHkey(key));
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
    W32RegSet,        W32RegClose,
};

}  // namespace

const Platform* PlatformNative(void) {
  WideCalls();  // decided once, before the first call through the table
  return &kTable;
}
