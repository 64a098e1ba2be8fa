// The tools' system seam on Windows (tool_os.h): the wide calls for every
// name, UTF-8 on the program's side.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
// Implements the tools' system layer on Windows. Paths the program holds in UTF-8 become wide
// strings before the wide Win32 calls, and past the classic length they take the "\\?\" form;
// names, errors and arguments come back as UTF-8. It provides file facts, folder listings,
// piecewise reading with change checks, and OutputFile, which writes a temporary sibling and
// renames it over the target on Commit. ToolTable wraps the native Platform table so that a
// failing call records its call, paths and error in one shared Failure, which CauseLine later
// turns into a line. ConsoleSession switches the console's modes and code page and
// WinRestoreConsole puts them back, while the Disk* functions judge the disk through upper-cased
// "/C:/..." keys.
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <mutex>

#include "platform/tool_os.h"
#include "platform/tool_os_win32.h"
#include "platform/win32_wide.h"

namespace tool_os {

namespace {

// Converts in two passes: the first call measures the wide length and the second fills the string.
// Empty input returns early because a zero-length call would report failure. A failed conversion
// gives n of 0 and so an empty result, which CorePathFromArgument tests for.
std::wstring WideOf(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), 0, 0);
  std::wstring w((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), &w[0], n);
  return w;
}

// UTF-8 of w; false when w holds a lone surrogate, which no UTF-8 text
// spells (*out then has U+FFFD in its place).
bool Utf8Of(const WCHAR* w, int n, std::string* out) {
  out->clear();
  // A negative n means w is NUL-terminated, and its length is measured here.
  if (n < 0) n = (int)wcslen(w);
  if (n == 0) return true;
  // With WC_ERR_INVALID_CHARS the measuring call returns 0 on a lone surrogate. The second
  // measurement, without the flag, counts the replacement character instead. The fill always runs
  // without the flag, so out gets text either way.
  int m = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, n, 0, 0, 0, 0);
  bool whole = m > 0;
  if (!whole) m = WideCharToMultiByte(CP_UTF8, 0, w, n, 0, 0, 0, 0);
  out->assign((size_t)m, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, n, &(*out)[0], m, 0, 0);
  return whole;
}

// Drops Utf8Of's verdict, so the result may hold U+FFFD where w had a lone surrogate.
std::string Utf8(const std::wstring& w) {
  std::string s;
  Utf8Of(w.c_str(), (int)w.size(), &s);
  return s;
}

// The system's text for an error code, on one line.
std::string Reason(DWORD e) {
  WCHAR* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text. That is why the address of
  // text is passed, cast as the buffer, and why LocalFree releases it afterwards.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, e, 0, (LPWSTR)&text, 0, nullptr);
  std::string r;
  if (n > 0 && text) Utf8Of(text, (int)n, &r);
  if (text) LocalFree(text);
  // Trailing CR, LF and spaces are stripped so the message can end a single line such as
  // CauseLine's.
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r' || r.back() == ' '))
    r.pop_back();
  // A code the system has no text for falls back to its number, e.g. e = 123456 gives "error
  // 123456".
  if (r.empty()) r = "error " + std::to_string((unsigned long)e);
  return r;
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path as the wide calls take it: past the classic limit its absolute
// "\\?\" (or "\\?\UNC\") form, which has no limit of its own.
std::wstring SysPath(const std::string& utf8) {
  std::wstring w = WideOf(utf8);
  // Paths under 240 wide characters, and those already carrying the "\\?\" prefix, are passed on
  // unchanged.
  if (w.size() < 240 || w.compare(0, 4, L"\\\\?\\") == 0) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full((size_t)n, L'\0');
  // The first call returns the size including the terminator and the second returns the length
  // without it, so resize drops the trailing NUL.
  n = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
  full.resize(n);
  // A UNC path "\\srv\share\x" becomes "\\?\UNC\srv\share\x"; a drive path "C:\x" becomes
  // "\\?\C:\x".
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The two DWORD halves make one 64-bit count. Times before 1970 come out negative.
int64_t NsOf(const FILETIME& t) {
  int64_t v = (int64_t)((uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime);
  // 100 ns steps since 1601 to nanoseconds since 1970.
  return (v - 116444736000000000LL) * 100;
}

// The link flag wins over the directory bit, so an unfollowed reparse point that is a folder is
// kLink. Volume serial and file index together identify the file whatever its spelling.
void FromInfo(const BY_HANDLE_FILE_INFORMATION& i, bool link, Facts* f) {
  f->kind = link                                             ? Kind::kLink
            : (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kFolder
                                                              : Kind::kFile;
  f->size = (uint64_t)i.nFileSizeHigh << 32 | i.nFileSizeLow;
  f->mtime_ns = NsOf(i.ftLastWriteTime);
  f->volume = i.dwVolumeSerialNumber;
  f->index = (uint64_t)i.nFileIndexHigh << 32 | i.nFileIndexLow;
}

// These errors mean the name is absent rather than unreadable. GetFacts then returns true with
// default Facts, ToolOpen and ToolDelete record no failure, and DiskHeldOpen answers known and not
// held.
bool Missing(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
         e == ERROR_INVALID_NAME || e == ERROR_BAD_NETPATH;
}

}  // namespace

const char kSeparator = '\\';
const bool kPathsReachEveryName = false;
const char* const kMissingReason = "The system cannot find the file specified.";

// Forward slashes in rel become backslashes, while folder keeps its own spelling and gets a
// backslash only when it lacks a trailing separator. e.g. Join("C:\a", "b/c") is "C:\a\b\c",
// Join("C:\", "x") is "C:\x", and an empty rel returns folder unchanged.
std::string Join(const std::string& folder, const std::string& rel) {
  if (rel.empty()) return folder;
  std::string r = rel;
  for (char& c : r)
    if (c == '/') c = '\\';
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
    return folder + r;
  return folder + "\\" + r;
}

// An open with no access rights and backup semantics works for folders too.
// GetFinalPathNameByHandleW then gives the normalized name with links resolved, and its "\\?\" or
// "\\?\UNC\" prefix is removed.
std::string AbsolutePath(const std::string& path) {
  std::wstring w = SysPath(path);
  HANDLE h = CreateFileW(w.c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    WCHAR buf[32768];
    DWORD n = GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    // An n at or above the buffer size means it was too small, and such a path falls through to
    // the resolution below.
    if (n > 0 && n < 32768) {
      std::wstring r(buf, n);
      if (r.compare(0, 8, L"\\\\?\\UNC\\") == 0) r = L"\\\\" + r.substr(8);
      else if (r.compare(0, 4, L"\\\\?\\") == 0) r = r.substr(4);
      return Utf8(r);
    }
  }
  // Not there (yet): its folder, resolved, and the last part as given.
  size_t cut = w.find_last_of(L"\\/");
  // e.g. "C:\a\new.txt" splits into "C:\a\" and "new.txt". A name with no separator is resolved
  // against ".".
  std::wstring dir = cut == std::wstring::npos ? L"." : w.substr(0, cut + 1);
  std::wstring base = cut == std::wstring::npos ? w : w.substr(cut + 1);
  // An empty last part means the path ended in a separator. A last part of "." or ".." cannot be
  // kept as given, so each of these gives "".
  if (base.empty() || base == L"." || base == L"..") return "";
  // Recurses up the folders until one exists. If any folder above cannot be resolved, the whole
  // result is "".
  std::string d = AbsolutePath(Utf8(dir));
  if (d.empty()) return "";
  return Join(d, Utf8(base));
}

// Compares ordinally and without regard to case, after dropping outer's trailing separators. inner
// must continue with a separator right after outer: "C:\ab" is not inside "C:\a", but "C:\a\b" is.
// Equal paths give or_same, and an empty outer gives false.
bool Inside(const std::string& inner, const std::string& outer, bool or_same) {
  if (outer.empty()) return false;
  std::wstring i = WideOf(inner), o = WideOf(outer);
  while (!o.empty() && IsSep(o.back())) o.pop_back();
  auto same = [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), (int)a.size(), b.c_str(),
                                (int)b.size(), TRUE) == CSTR_EQUAL;
  };
  if (same(i, o)) return or_same;
  return i.size() > o.size() && IsSep(i[o.size()]) &&
         same(i.substr(0, o.size()), o);
}

// A missing path returns true with out reset to a default Facts, so absence is not a failure here.
// Only other errors fill why and return false.
bool GetFacts(const std::string& path, bool follow, Facts* out,
              std::string* why) {
  *out = Facts();
  std::wstring w = SysPath(path);
  // The attributes are read first, both to tell a missing name from other errors and to learn
  // whether the name is a reparse point.
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (Missing(e)) return true;
    *why = Reason(e);
    return false;
  }
  // Only an unfollowed reparse point counts as a link. FILE_FLAG_OPEN_REPARSE_POINT then opens the
  // link itself, so size and time are its own and not its target's.
  bool link = !follow && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
  HANDLE h = CreateFileW(
      w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (Missing(e)) return true;
    *why = Reason(e);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  // The error is read before CloseHandle, which may overwrite it.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    *why = Reason(e);
    return false;
  }
  FromInfo(info, link, out);
  return true;
}

// t is seconds since 1970. Adding 11644473600 moves it to 1601, and multiplying by ten million
// gives 100 ns steps. e.g. t = 0 gives 116444736000000000, the value NsOf maps back to zero.
bool LocalTime(int64_t t, struct tm* out) {
  if (t < -11644473600LL) return false;  // before 1601
  uint64_t v = (uint64_t)(t + 11644473600LL) * 10000000u;
  FILETIME ft = {(DWORD)v, (DWORD)(v >> 32)};
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&ft, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return false;
  // Only the date, clock and weekday fields are filled; tm_yday and tm_isdst stay zero.
  memset(out, 0, sizeof *out);
  out->tm_year = local.wYear - 1900;
  out->tm_mon = local.wMonth - 1;
  out->tm_mday = local.wDay;
  out->tm_hour = local.wHour;
  out->tm_min = local.wMinute;
  out->tm_sec = local.wSecond;
  out->tm_wday = local.wDayOfWeek;
  return true;
}

bool ListFolder(const std::string& path, std::vector<std::string>* names,
                std::string* why) {
  names->clear();
  // Appending "*" makes the search match every name in the folder.
  std::wstring pattern = SysPath(Join(path, "*"));
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return true;  // a root with nothing in it
    *why = Reason(e);
    return false;
  }
  bool ok = true;
  do {
    if (!wcscmp(d.cFileName, L".") || !wcscmp(d.cFileName, L"..")) continue;
    std::string name;
    // A name with a lone surrogate stops the whole listing. The name, with U+FFFD in place of the
    // surrogate, goes into why, and ok turns false.
    if (!Utf8Of(d.cFileName, -1, &name)) {
      *why = "the name " + name +
             " is not valid UTF-16 (a lone surrogate), so it has no code "
             "page 950 form";
      ok = false;
      break;
    }
    names->push_back(name);
  } while (FindNextFileW(h, &d));
  // FindNextFileW ends a complete listing with ERROR_NO_MORE_FILES, and any other error means the
  // listing broke off. After a break for a bad name, e is not consulted because ok is already
  // false.
  DWORD e = GetLastError();
  FindClose(h);
  if (ok && e != ERROR_NO_MORE_FILES) {
    *why = Reason(e);
    return false;
  }
  return ok;
}

// Opens the file, checks it against expect when expect is given, and feeds it to sink in pieces of
// ReadPieceBytes(size) bytes. opened learns the size before the first piece.
ReadResult ReadFilePieces(
    const std::string& path, const Facts* expect,
    const std::function<void(const uint8_t*, size_t)>& sink,
    const std::function<void(uint64_t size)>& opened, std::string* why) {
  // Nobody writes to the file while it is read: the check of size and time
  // below then only has to catch a change between the scan and the open.
  HANDLE h = CreateFileW(
      SysPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | (expect ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
      nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = Reason(GetLastError());
    return ReadResult::kCannotOpen;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    *why = Reason(GetLastError());
    CloseHandle(h);
    return ReadResult::kCannotOpen;
  }
  // Rebuilds Facts from the handle's info and compares kind, size and mtime with what the scan
  // saw. It is only called when expect is set. Because that open used
  // FILE_FLAG_OPEN_REPARSE_POINT, a link opened as itself comes out kLink and fails the check.
  auto same = [&](const BY_HANDLE_FILE_INFORMATION& i) {
    Facts f;
    FromInfo(i, (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, &f);
    return f.kind == Kind::kFile && f.size == expect->size &&
           f.mtime_ns == expect->mtime_ns;
  };
  // A mismatch at this point means a change between the scan and the open, before anything has
  // been passed to sink.
  if (expect && !same(info)) {
    CloseHandle(h);
    return ReadResult::kChangedBefore;
  }
  uint64_t size = (uint64_t)info.nFileSizeHigh << 32 | info.nFileSizeLow;
  // A file larger than 0x7FFFFFFF bytes is refused before any read.
  if (size > 0x7FFFFFFFu) {
    CloseHandle(h);
    return ReadResult::kTooBig;
  }
  if (opened) opened(size);
  std::vector<uint8_t> buf(ReadPieceBytes(size));
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), (DWORD)buf.size(), &got, nullptr)) {
      *why = Reason(GetLastError());
      CloseHandle(h);
      return ReadResult::kCannotRead;
    }
    if (got == 0) break;
    total += got;
    // The same bound applies to the bytes actually read, counted piece by piece.
    if (total > 0x7FFFFFFFu) {
      CloseHandle(h);
      return ReadResult::kTooBig;
    }
    // Reading more than the scan's size means the file grew while it was being read.
    if (expect && total > expect->size) {
      CloseHandle(h);
      return ReadResult::kChangedDuring;
    }
    // The handle is closed before an exception from sink goes on to the caller.
    try {
      sink(buf.data(), got);
    } catch (...) {
      CloseHandle(h);
      throw;
    }
  }
  // With expect, the file must end at exactly the expected size and its facts must still match
  // after the last read. Without expect, reaching the end is enough.
  bool ok = !expect || (GetFileInformationByHandle(h, &info) && same(info) &&
                        total == expect->size);
  CloseHandle(h);
  return ok ? ReadResult::kOk : ReadResult::kChangedDuring;
}

// --- OutputFile ----------------------------------------------------------------

bool OutputFile::Open(const std::string& path, std::string* why) {
  // Any earlier temporary file is discarded first. The data goes to path + ".tmp" + process id,
  // e.g. "out.bin.tmp4242", opened with no sharing and truncated. path itself is untouched until
  // Commit.
  Discard();
  path_ = path;
  temp_ = path + ".tmp" + std::to_string((unsigned long)GetCurrentProcessId());
  size_ = 0;
  // at_end_ records that the file pointer sits at size_, which lets Write skip its seek.
  at_end_ = true;
  HANDLE h = CreateFileW(SysPath(temp_).c_str(), GENERIC_READ | GENERIC_WRITE,
                         0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = Reason(GetLastError());
    temp_.clear();
    return false;
  }
  handle_ = h;
  return true;
}

static bool SeekTo(HANDLE h, uint64_t at, std::string* why) {
  LARGE_INTEGER to;
  to.QuadPart = (LONGLONG)at;
  if (SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return true;
  *why = Reason(GetLastError());
  return false;
}

// Writes in parts of at most 1 << 30 bytes so each count fits WriteFile's DWORD. It loops until
// all n bytes are put, failing on the first refused call.
static bool WriteAll(HANDLE h, const void* data, size_t n, std::string* why) {
  const uint8_t* p = (const uint8_t*)data;
  while (n > 0) {
    DWORD part = n > (1u << 30) ? (1u << 30) : (DWORD)n, put = 0;
    if (!WriteFile(h, p, part, &put, nullptr)) {
      *why = Reason(GetLastError());
      return false;
    }
    p += put;
    n -= put;
  }
  return true;
}

// Overwrites bytes already written and cannot grow the file: a range past size_ fails with the
// text for ERROR_INVALID_PARAMETER. at_end_ is cleared first because the seek moves the pointer
// away from the end.
bool OutputFile::WriteAt(uint64_t at, const void* data, size_t n,
                         std::string* why) {
  if (!handle_) return false;
  at_end_ = false;
  if (at + n > size_) {
    *why = Reason(ERROR_INVALID_PARAMETER);
    return false;
  }
  return SeekTo((HANDLE)handle_, at, why) &&
         WriteAll((HANDLE)handle_, data, n, why);
}

// Reads back bytes already written; a range past size_ fails as end-of-file. A ReadFile that
// returns no bytes is also treated as end-of-file, which ends the loop.
bool OutputFile::ReadAt(uint64_t at, void* data, size_t n, std::string* why) {
  if (!handle_) return false;
  at_end_ = false;
  if (at + n > size_) {
    *why = Reason(ERROR_HANDLE_EOF);
    return false;
  }
  if (!SeekTo((HANDLE)handle_, at, why)) return false;
  uint8_t* p = (uint8_t*)data;
  while (n > 0) {
    DWORD part = n > (1u << 30) ? (1u << 30) : (DWORD)n, got = 0;
    if (!ReadFile((HANDLE)handle_, p, part, &got, nullptr) || got == 0) {
      *why = Reason(got == 0 ? ERROR_HANDLE_EOF : GetLastError());
      return false;
    }
    p += got;
    n -= got;
  }
  return true;
}

// Appends at size_, seeking back to the end first if WriteAt or ReadAt moved the pointer. size_
// grows by n only after every byte was written.
bool OutputFile::Write(const void* data, size_t n, std::string* why) {
  if (!handle_) return false;
  if (!at_end_ && !SeekTo((HANDLE)handle_, size_, why)) return false;
  at_end_ = true;
  if (!WriteAll((HANDLE)handle_, data, n, why)) return false;
  size_ += n;
  return true;
}

// The bool argument is not used here. The handle is closed first and then the temporary name
// replaces path. On any failure the temporary file is deleted and why holds the error read before
// that deletion.
bool OutputFile::Commit(bool, std::string* why) {
  if (!handle_) return false;
  bool ok = CloseHandle((HANDLE)handle_) != 0;
  handle_ = nullptr;
  if (ok)
    ok = MoveFileExW(SysPath(temp_).c_str(), SysPath(path_).c_str(),
                     MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) {
    *why = Reason(GetLastError());
    Discard();
    return false;
  }
  temp_.clear();
  return true;
}

// Once Commit has succeeded temp_ is empty, so the renamed file is not deleted here.
void OutputFile::Discard() {
  if (handle_) CloseHandle((HANDLE)handle_);
  handle_ = nullptr;
  if (!temp_.empty()) DeleteFileW(SysPath(temp_).c_str());
  temp_.clear();
}

// --- The program -------------------------------------------------------------------

}  // namespace tool_os

// The C runtime's own split of the wide command line (msvcrt.dll, which the
// program imports anyway; shell32's CommandLineToArgvW would bring a dozen
// more DLLs into every start).
struct WideStartupInfo {
  // Filled in by the runtime; only its address is passed.
  int new_mode;
};
// Passing 0 for glob leaves wildcards in the arguments unexpanded.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env,
                              int glob, WideStartupInfo* info);

namespace tool_os {

// The narrow argv is used only when the runtime's split fails, and then its strings go on as they
// are. Otherwise each wide argument becomes UTF-8, with any lone surrogate replaced by U+FFFD.
std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** w = nullptr;
  wchar_t** env = nullptr;
  WideStartupInfo info = {0};
  if (__wgetmainargs(&n, &w, &env, 0, &info) < 0 || !w)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; i++) {
    std::string a;
    Utf8Of(w[i], -1, &a);
    args.push_back(a);
  }
  return args;
}

// A result that fills the whole 32768-character buffer may be truncated, so it gives "". A leading
// "\\?\" is dropped.
std::string ProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &buf[0], (DWORD)buf.size());
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  if (buf.compare(0, 4, L"\\\\?\\") == 0) buf = buf.substr(4);
  return Utf8(buf);
}

namespace {

// Records what ConsoleSession changed so WinRestoreConsole can undo it. Index 0 is stdout and
// index 1 is stderr. changed guards the code page, and mode_saved guards each handle's mode.
struct SavedConsole {
  bool changed = false;
  UINT code_page = 0;
  HANDLE handles[2] = {nullptr, nullptr};
  DWORD modes[2] = {0, 0};
  bool mode_saved[2] = {false, false};
};
// Shared by ConsoleSession and WinRestoreConsole.
SavedConsole g_console;

// GetConsoleMode fails for pipes and files, which tells a real console from redirected output.
bool ConsoleHandle(HANDLE h, DWORD* mode) {
  return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode);
}

}  // namespace

ConsoleSession::ConsoleSession() {
  // The same bytes as on Linux: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Only handles that are consoles are touched. Fully redirected output keeps its mode and leaves
  // changed false, so the code page stays as it was.
  const DWORD which[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; i++) {
    HANDLE h = GetStdHandle(which[i]);
    DWORD mode;
    if (!ConsoleHandle(h, &mode)) continue;
    // The code page is saved only while nothing is recorded, so a second session before a restore
    // keeps the first saved value.
    if (!g_console.changed) {
      g_console.code_page = GetConsoleOutputCP();
      g_console.changed = true;
    }
    g_console.handles[i] = h;
    g_console.modes[i] = mode;
    g_console.mode_saved[i] = true;
    // The progress line of make moves the cursor with escape sequences.
    SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | 0x0004);
  }
  // The console shows UTF-8 as its characters.
  if (g_console.changed) SetConsoleOutputCP(CP_UTF8);
}

// After the restore changed is false, so a later call to WinRestoreConsole does nothing.
ConsoleSession::~ConsoleSession() { WinRestoreConsole(); }

// Asks the console about the OS handle behind the C stream.
bool IsTerminal(FILE* f) {
  DWORD mode;
  return ConsoleHandle((HANDLE)_get_osfhandle(_fileno(f)), &mode);
}

// Uses the user's UI language, not the formatting locale.
bool SystemLanguageIsChinese() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE;
}

}  // namespace tool_os

// Flushes the C streams first, so bytes written under UTF-8 reach the console before the code page
// is switched back.
void WinRestoreConsole(void) {
  tool_os::SavedConsole& c = tool_os::g_console;
  if (!c.changed) return;
  fflush(stdout);
  fflush(stderr);
  for (int i = 0; i < 2; i++)
    if (c.mode_saved[i]) SetConsoleMode(c.handles[i], c.modes[i]);
  SetConsoleOutputCP(c.code_page);
  c.changed = false;
}

namespace tool_os {

// --- Applying: the applier's table, recording its failures -------------------------

namespace {

// The last failed call the applier made, as CauseLine reports it. path2 is set only for two-path
// calls such as a move. error keeps GetLastError from the moment of failure.
struct Failure {
  bool set = false;
  std::string call, path, path2;
  DWORD error = 0;
  std::string reason;  // in place of the system's text of the error
};

// The native table that ToolTable wraps; it is set once inside ToolTable.
const Platform* g_base;
Failure g_failure;
// Maps each open handle to the path shown for it, so read and write failures can name the file.
// ToolClose erases the entry.
std::map<PlatformFile, std::string> g_open_paths;

// Turns a core path in code page 950 into UTF-8 for messages. With -1 as length the count includes
// the terminator, which resize then drops. If the conversion fails, the bytes are returned as they
// are.
std::string Host(const char* core) {
  if (!core) return "";
  int n = MultiByteToWideChar(950, 0, core, -1, nullptr, 0);
  if (n <= 0) return core;
  std::wstring w((size_t)n, L'\0');
  MultiByteToWideChar(950, 0, core, -1, &w[0], n);
  w.resize((size_t)n - 1);
  return Utf8(w);
}

// GetLastError is read first and set again at the end, so the caller still sees the error the
// wrapped call left behind.
void Note(const char* call, const std::string& path, const std::string& path2) {
  DWORD e = GetLastError();
  g_failure.set = true;
  g_failure.call = call;
  g_failure.path = path;
  g_failure.path2 = path2;
  g_failure.error = e;
  g_failure.reason.clear();
  SetLastError(e);
}

// Wrappers call this after a success, so CauseLine speaks only of a failure that no later success
// followed.
void Forget() { g_failure.set = false; }

PlatformFile ToolOpen(const char* path, OpenMode mode) {
  PlatformFile f = g_base->open_file(path, mode);
  if (!f) {
    // A missing file is an expected answer and is not recorded; the error stays set for the
    // caller.
    if (!Missing(GetLastError())) Note("open", Host(path), "");
    return 0;
  }
  g_open_paths[f] = Host(path);
  Forget();
  return f;
}

PlatformFile ToolCreateTemp(void) {
  PlatformFile f = g_base->create_temp_file();
  if (!f) {
    Note("create temp file in", "the temporary folder", "");
    return 0;
  }
  g_open_paths[f] = "a temporary file";
  Forget();
  return f;
}

std::string OpenPath(PlatformFile f) {
  auto it = g_open_paths.find(f);
  return it == g_open_paths.end() ? "a file" : it->second;
}

bool ToolRead(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  if (g_base->read(f, buf, n, done)) return true;
  Note("read", OpenPath(f), "");
  return false;
}

// A write that reports success but put fewer than n bytes is recorded with ERROR_DISK_FULL as its
// error.
bool ToolWrite(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  int32_t put = 0;
  bool ok = g_base->write(f, buf, n, &put);
  if (done) *done = put;
  if (ok && put == n) return true;
  if (ok) SetLastError(ERROR_DISK_FULL);
  Note("write", OpenPath(f), "");
  return ok;
}

// The entry is erased before the close, because the handle value may be reused by a later open.
void ToolClose(PlatformFile f) {
  g_open_paths.erase(f);
  g_base->close(f);
}

bool ToolSetAttributes(const char* path, uint32_t attributes) {
  if (g_base->set_attributes(path, attributes)) return true;
  Note("set attributes of", Host(path), "");
  return false;
}

bool ToolDelete(const char* path) {
  if (g_base->delete_file(path)) {
    Forget();
    return true;
  }
  if (!Missing(GetLastError())) Note("delete", Host(path), "");
  return false;
}

bool ToolMove(const char* from, const char* to) {
  if (g_base->move_file(from, to)) {
    Forget();
    return true;
  }
  Note("move", Host(from), Host(to));
  return false;
}

bool ToolCreateFolder(const char* path) {
  if (g_base->create_folder(path)) {
    Forget();
    return true;
  }
  Note("create folder", Host(path), "");
  return false;
}

// The run stops on such a folder; the cause line says why.
bool ToolIsLink(const char* path) {
  // A table without is_link reports no links. A link is recorded as a failure with a fixed reason,
  // which CauseLine shows instead of the system text and without InTheWay's note.
  if (!g_base->is_link || !g_base->is_link(path)) return false;
  Note("follow", Host(path), "");
  g_failure.reason =
      "is a junction or a symbolic link, which may lead out of the target "
      "folder";
  return true;
}

bool ToolMoveAtRestart(const char* from, const char* to) {
  if (g_base->move_at_restart(from, to)) return true;
  Note("schedule the move of", Host(from), Host(to));
  return false;
}

// What stands in the way of a path: the first part of it that is a file
// where a folder is needed, or what already holds a name.
std::string InTheWay(const std::string& path, DWORD error) {
  std::wstring w = WideOf(path);
  // For a name that already exists, the note says what holds it, e.g. " ('C:\x' is a folder)".
  // Unreadable attributes give no note.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return "";
    return " ('" + path + "' is " +
           ((a & FILE_ATTRIBUTE_DIRECTORY) ? "a folder" : "a file") + ")";
  }
  // For a missing path, each prefix that ends before a separator is checked from the left;
  // starting at index 3 skips a drive root such as "C:\". e.g. for "C:\a\b\c" the prefixes are
  // "C:\a" and then "C:\a\b", and the first one that is a file is named.
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    for (size_t i = w.find_first_of(L"\\/", 3); i != std::wstring::npos;
         i = w.find_first_of(L"\\/", i + 1)) {
      DWORD a = GetFileAttributesW(w.substr(0, i).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY))
        return " ('" + Utf8(w.substr(0, i)) +
               "' is a file where a folder is needed)";
    }
  }
  return "";
}

}  // namespace

// Built once, thread-safely through call_once: a copy of the native table with the
// failure-recording wrappers and WinHoldInterrupts put in. Entries not replaced keep the native
// functions.
const Platform* ToolTable() {
  static Platform table;
  static std::once_flag made;
  std::call_once(made, [] {
    g_base = PlatformNative();
    table = *g_base;
    table.open_file = ToolOpen;
    table.create_temp_file = ToolCreateTemp;
    table.read = ToolRead;
    table.write = ToolWrite;
    table.close = ToolClose;
    table.set_attributes = ToolSetAttributes;
    table.delete_file = ToolDelete;
    table.move_file = ToolMove;
    table.create_folder = ToolCreateFolder;
    table.move_at_restart = ToolMoveAtRestart;
    table.hold_interrupts = WinHoldInterrupts;
    table.is_link = ToolIsLink;
  });
  return &table;
}

int32_t CorePathFromArgument(const char* arg, char* out, int32_t cap) {
  std::wstring w = WideOf(arg);
  // A non-empty argument whose conversion yields nothing gives -1; otherwise the result is
  // WidePathTo950's.
  if (w.empty() && *arg) return -1;
  return WidePathTo950(w.c_str(), out, cap);
}

std::string ShownPath(const char* core) { return Host(core); }

// Builds e.g. "cause: move 'a' to 'b': <system text>", then adds InTheWay's note. The note looks
// first at the second path, the target of a two-path call, and then at the first.
std::string CauseLine() {
  if (!g_failure.set) return "";
  const Failure& f = g_failure;
  std::string line = "cause: " + f.call + " '" + f.path + "'";
  if (!f.path2.empty()) line += " to '" + f.path2 + "'";
  line += ": " + (f.reason.empty() ? Reason(f.error) : f.reason);
  if (!f.reason.empty()) return line;
  std::string where = InTheWay(f.path2.empty() ? f.path : f.path2, f.error);
  if (where.empty() && !f.path2.empty()) where = InTheWay(f.path, f.error);
  return line + where;
}

void ForgetFailure() { Forget(); }

bool FolderLock::Take(const std::string& folder, bool* busy) {
  Release();
  *busy = false;
  // One mutex per folder, named after the file it is (so that every
  // spelling of the folder meets the same one), in the namespace every
  // session of the machine shares.
  HANDLE h = CreateFileW(SysPath(folder).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  // A folder that cannot be opened or queried gives false with busy left false.
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!known) return false;
  wchar_t name[96];
  swprintf(name, 96, L"Global\\selfpatch-folder-%08lx-%08lx%08lx",
           (unsigned long)info.dwVolumeSerialNumber,
           (unsigned long)info.nFileIndexHigh, (unsigned long)info.nFileIndexLow);
  HANDLE m = CreateMutexW(nullptr, FALSE, name);
  if (!m) return false;
  // A zero timeout tries once. WAIT_ABANDONED means an earlier holder ended without releasing the
  // mutex, and the lock is taken all the same. A timeout means someone else holds it, so busy is
  // set.
  DWORD r = WaitForSingleObject(m, 0);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
    *busy = r == WAIT_TIMEOUT;
    CloseHandle(m);
    return false;
  }
  // handle_ keeps the mutex open while the lock is held; -1 means no lock is held.
  handle_ = (intptr_t)m;
  return true;
}

// The mutex is released before its handle is closed.
void FolderLock::Release() {
  if (handle_ != -1) {
    ReleaseMutex((HANDLE)handle_);
    CloseHandle((HANDLE)handle_);
  }
  handle_ = -1;
}

// --- The disk as check judges it ------------------------------------------------

namespace {

// Upper-cases in place under the invariant locale, so keys do not depend on the user's locale and
// names that differ only in case get the same key.
std::wstring Upper(std::wstring w) {
  if (!w.empty())
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, w.c_str(), (int)w.size(),
                 &w[0], (int)w.size());
  return w;
}

// The wide path of a key: "/C:/X" is "\\?\C:\X", "/UNC/S/X" is
// "\\?\UNC\S\X"; a drive alone gets its root's backslash.
std::wstring KeyPath(const std::string& key) {
  // A string that is shorter than two characters or does not start with "/" gives "".
  if (key.size() < 2 || key[0] != '/') return L"";
  std::wstring w = WideOf(key.substr(1));
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() == 2 && w[1] == L':') w += L'\\';
  return L"\\\\?\\" + w;
}

// Whether the user may have the access to the file or folder, by its
// security descriptor; true when the system does not say (the run itself
// then finds out).
bool Allowed(const std::wstring& path, DWORD access) {
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION |
                              GROUP_SECURITY_INFORMATION |
                              DACL_SECURITY_INFORMATION;
  DWORD need = 0;
  // The first call only asks for the size. A need of 0 means the descriptor could not be read, and
  // the check is left to the run.
  GetFileSecurityW(path.c_str(), what, nullptr, 0, &need);
  if (need == 0) return true;
  std::vector<uint8_t> sd(need);
  if (!GetFileSecurityW(path.c_str(), what, sd.data(), need, &need)) return true;
  HANDLE token = nullptr, imp = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY, &token))
    return true;
  bool ok = true;
  // AccessCheck needs an impersonation token, so the process token is duplicated as one.
  if (DuplicateToken(token, SecurityImpersonation, &imp)) {
    GENERIC_MAPPING map = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
                           FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    // Generic bits in access are mapped to file-specific rights before the check.
    MapGenericMask(&access, &map);
    PRIVILEGE_SET privileges;
    DWORD size = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    if (AccessCheck(sd.data(), imp, access, &map, &privileges, &size, &granted,
                    &status))
      ok = status != FALSE;
    CloseHandle(imp);
  }
  CloseHandle(token);
  return ok;
}

}  // namespace

// Turns a core path into a key: "/" plus the upper-cased drive or "UNC", then each upper-cased
// part, with "." and ".." resolved. e.g. "c:\Work\.\a\..\b" gives "/C:/WORK/B", and
// "\\srv\share\x" gives "/UNC/SRV/SHARE/X".
std::string DiskKey(const char* core) {
  WCHAR wide[32768];
  if (!WideFrom950(core, wide, 32768)) return "";
  std::wstring w = wide;
  if (w.empty()) return "";
  // The path walks spell the long-path prefix "//?/" (with '/', as every
  // prefix they build), which the system reads as "\\?\" too.
  const bool long_form = w.size() >= 4 && IsSep(w[0]) && IsSep(w[1]) &&
                         w[2] == L'?' && IsSep(w[3]);
  if (!long_form) {
    // An ordinary path is made absolute against the current folder and drive; a long-form path is
    // taken as written.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return "";
    std::wstring full((size_t)n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
    full.resize(n);
    w = full;
  } else {
    w = w.substr(4);
    // "UNC\" after the prefix, in any case, becomes the leading "\\" of a plain UNC path.
    if (w.size() >= 4 && (w[0] | 0x20) == L'u' && (w[1] | 0x20) == L'n' &&
        (w[2] | 0x20) == L'c' && IsSep(w[3]))
      w = L"\\\\" + w.substr(4);
  }
  // "\\server\share\x" and "C:\x", "." and ".." worked out.
  std::string top;
  if (w.compare(0, 2, L"\\\\") == 0) {
    top = "/UNC";
    w = w.substr(2);
  } else if (w.size() >= 2 && w[1] == L':') {
    top = "/" + Utf8(Upper(w.substr(0, 2)));
    w = w.substr(2);
  } else {
    // Anything that is neither UNC nor drive-based has no key.
    return "";
  }
  std::vector<std::wstring> parts;
  // The loop runs up to i == size so that the last part is taken. A ".." above the top is dropped
  // rather than kept.
  for (size_t i = 0; i <= w.size();) {
    size_t j = w.find_first_of(L"\\/", i);
    if (j == std::wstring::npos) j = w.size();
    std::wstring part = w.substr(i, j - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string key = top;
  for (const std::wstring& p : parts) key += "/" + Utf8(Upper(p));
  return key;
}

// e.g. DiskChild("/C:/A", "B") is "/C:/A/B", and a folder key of "/" gives "/B". name is joined as
// given, without upper-casing.
std::string DiskChild(const std::string& folder_key, const std::string& name) {
  return (folder_key == "/" ? "" : folder_key) + "/" + name;
}

DiskEntry DiskLook(const std::string& key) {
  DiskEntry e;
  std::wstring path = KeyPath(key);
  WIN32_FILE_ATTRIBUTE_DATA a;
  // A key with no path, or one that cannot be queried, returns the default DiskEntry.
  if (path.empty() ||
      !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a))
    return e;
  e.exists = e.reaches = true;
  e.folder = e.name_folder = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  e.regular = !e.folder;
  e.read_only = (a.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // DeleteFile refuses a read-only file.
  e.name_read_only = e.read_only && !e.folder;
  e.bytes = ((uint64_t)a.nFileSizeHigh << 32) | a.nFileSizeLow;
  if (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(path.c_str(), &found);
    // As the applier judges it (W32IsLink): a name surrogate, or no tag
    // at all (Wine's view of a Unix symbolic link).
    const DWORD kNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate
    // When FindFirstFileW fails, the entry still counts as a link.
    e.link = h == INVALID_HANDLE_VALUE || found.dwReserved0 == 0 ||
             (found.dwReserved0 & kNameSurrogate);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
  // The volume is the volume's serial number. When the serial cannot be read, key[1] is used
  // instead: for "/C:/x" that is 'C', and for any UNC key it is 'U'.
  WCHAR root[MAX_PATH + 1];
  DWORD serial = 0;
  if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1) &&
      GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr,
                            nullptr, 0))
    e.volume = serial;
  else
    e.volume = (uint64_t)(unsigned char)key[1];  // the drive letter
  return e;
}

// Windows has no such flags; its read-only attribute is DiskEntry's.
uint32_t DiskFlags(const std::string&, bool, bool* known, std::string*) {
  *known = true;
  return 0;
}

// Asks for the rights to add files and folders to the folder and to delete its children.
bool DiskMayWriteIn(const std::string& key) {
  return Allowed(KeyPath(key), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                   FILE_DELETE_CHILD);
}

bool DiskMayUpdate(const std::string& key) {
  DiskEntry e = DiskLook(key);
  // A missing entry or a read-only attribute makes the answer false before the security check
  // runs.
  return e.exists && !e.read_only &&
         Allowed(KeyPath(key), FILE_GENERIC_READ | FILE_GENERIC_WRITE);
}

bool DiskMayChangeAttributes(const std::string& key) {
  return Allowed(KeyPath(key), FILE_WRITE_ATTRIBUTES);
}

// MoveFile and DeleteFile open the name for deletion, sharing everything;
// the same open, closed again at once, meets a handle that does not share
// deletion exactly as they would. It changes nothing: no deletion is asked
// for.
bool DiskHeldOpen(const std::string& key, bool* known, std::string* why) {
  *known = true;
  std::wstring path = KeyPath(key);
  if (path.empty()) return false;
  HANDLE h = CreateFileW(
      path.c_str(), DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  // The open succeeded, so no handle blocks deletion of the name.
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  DWORD e = GetLastError();
  // A sharing or lock violation means another handle denies deletion.
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return true;
  // A missing name is known and not held. Any other error leaves the answer unknown, with the
  // reason in why.
  if (!Missing(e)) {
    *known = false;
    *why = Reason(e);
  }
  return false;
}

// The bytes the caller may still use (its quota counted); NTFS keeps small
// folders in its file table and counts no names.
bool DiskRoomOf(const std::string& key, DiskRoom* out) {
  std::wstring path = KeyPath(key);
  ULARGE_INTEGER avail;
  if (path.empty() ||
      !GetDiskFreeSpaceExW(path.c_str(), &avail, nullptr, nullptr))
    return false;
  out->free = avail.QuadPart;
  // block starts at 1 and becomes the cluster size (sectors per cluster times bytes per sector)
  // when the volume root can be found. free_names is unlimited.
  out->block = 1;
  out->free_names = UINT64_MAX;
  out->folder_takes_block = false;
  WCHAR root[MAX_PATH + 1];
  DWORD sectors, bytes, free_clusters, clusters;
  if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1) &&
      GetDiskFreeSpaceW(root, &sectors, &bytes, &free_clusters, &clusters) &&
      sectors * bytes > 0)
    out->block = (uint64_t)sectors * bytes;
  return true;
}

// No unnamed files: a file made in the user's folder, even for a moment,
// would be a change check must not make. The overlay keeps its bytes in
// memory or in the temporary folder instead.
intptr_t DiskScratchOpen(const std::string&) { return -1; }
bool DiskScratchWrite(intptr_t, uint64_t, const void*, size_t) { return false; }
bool DiskScratchRead(intptr_t, uint64_t, void*, size_t, size_t*) {
  return false;
}
void DiskScratchClose(intptr_t) {}

bool DiskNames(const std::string& key, std::vector<std::string>* names) {
  names->clear();
  std::wstring path = KeyPath(key);
  if (path.empty()) return false;
  if (path.back() != L'\\') path += L'\\';
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW((path + L"*").c_str(), FindExInfoBasic, &d,
                              FindExSearchNameMatch, nullptr, 0);
  // A folder with no entries (ERROR_FILE_NOT_FOUND) gives true with no names; any other failure
  // gives false.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if (!wcscmp(d.cFileName, L".") || !wcscmp(d.cFileName, L"..")) continue;
    // Names come back upper-cased so they compare with the parts of a key. A lone surrogate
    // becomes U+FFFD.
    names->push_back(Utf8(Upper(d.cFileName)));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return true;
}

// --- What interrupted runs leave -------------------------------------------------

namespace {

// Calls visit(path, data) for each name in folder; false when the folder
// cannot be listed.
template <typename F>
bool EachIn(const std::wstring& folder, F visit) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &d,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    if (!wcscmp(d.cFileName, L".") || !wcscmp(d.cFileName, L"..")) continue;
    visit(folder + L"\\" + d.cFileName, d);
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return true;
}

// A folder that is also a reparse point, such as a junction, is not a real folder here.
bool IsRealFolder(const WIN32_FIND_DATAW& d) {
  return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Recurses only into real folders. Plain files add to files and bytes, while reparse points of
// either kind are neither counted nor followed. A folder that cannot be listed adds nothing.
void Count(const std::wstring& folder, TreeUsage* u) {
  EachIn(folder, [&](const std::wstring& path, const WIN32_FIND_DATAW& d) {
    if (IsRealFolder(d)) {
      Count(path, u);
    } else if (!(d.dwFileAttributes &
                 (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      u->files++;
      u->bytes += (uint64_t)d.nFileSizeHigh << 32 | d.nFileSizeLow;
    }
  });
}

// Children go first, so a folder is empty by the time RemoveDirectoryW runs. Each failure is
// reported with the path stripped of "\\?\" and the system's reason, and the walk goes on.
void Remove(const std::wstring& path, bool folder,
            const std::function<void(const std::string&, const std::string&)>&
                failed) {
  if (folder)
    EachIn(path, [&](const std::wstring& p, const WIN32_FIND_DATAW& d) {
      Remove(p, IsRealFolder(d) || (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY),
             failed);
    });
  DWORD attr = GetFileAttributesW(path.c_str());
  // A read-only file is gone on Linux as on any other; Windows wants the
  // attribute cleared first.
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(path.c_str(), attr & ~FILE_ATTRIBUTE_READONLY);
  bool ok = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) {
    std::wstring shown = path;
    if (shown.compare(0, 4, L"\\\\?\\") == 0) shown = shown.substr(4);
    failed(Utf8(shown), Reason(GetLastError()));
  }
}

// "\??\C:\x" and "!\??\C:\x" (a move that may replace) as "C:\x".
std::string PlainPath(std::wstring w) {
  if (!w.empty() && w[0] == L'!') w = w.substr(1);
  if (w.compare(0, 4, L"\\??\\") == 0 || w.compare(0, 4, L"\\\\?\\") == 0)
    w = w.substr(4);
  return Utf8(w);
}

}  // namespace

// A folder that cannot be listed counts as empty.
TreeUsage UsageOf(const std::string& folder) {
  TreeUsage u;
  Count(SysPath(folder), &u);
  return u;
}

// The top folder itself is removed as well, after its contents.
void RemoveTree(
    const std::string& folder,
    const std::function<void(const std::string&, const std::string&)>& failed) {
  Remove(SysPath(folder), true, failed);
}

// Gathers both sources and targets of moves waiting for a restart, from the registry value and
// from the "rename" section of wininit.ini. Each path is then made absolute where possible.
std::vector<std::string> ScheduledMovePaths() {
  std::vector<std::string> paths;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD type = 0, size = 0;
    const wchar_t* name = L"PendingFileRenameOperations";
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
      // size is in bytes. size/2 wide characters plus two spare NULs make sure the text ends in
      // NUL even if the stored value lacks one.
      std::wstring text(size / 2 + 2, L'\0');
      if (RegQueryValueExW(key, name, nullptr, &type, (BYTE*)&text[0], &size) ==
          ERROR_SUCCESS)
        for (size_t i = 0; i < text.size();) {
          size_t end = text.find(L'\0', i);
          if (end == std::wstring::npos) end = text.size();
          if (end > i) paths.push_back(PlainPath(text.substr(i, end - i)));
          i = end + 1;
        }
    }
    RegCloseKey(key);
  }
  WCHAR windows[MAX_PATH + 1];
  UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) {
    std::wstring ini = std::wstring(windows) + L"\\wininit.ini";
    std::wstring section(65536, L'\0');
    DWORD got = GetPrivateProfileSectionW(L"rename", &section[0],
                                          (DWORD)section.size(), ini.c_str());
    // Both sides of each key=value line are kept as paths.
    for (size_t i = 0; i < got;) {
      size_t end = section.find(L'\0', i);
      // got counts characters up to, but not including, the section's final NUL, so end is bounded
      // by it.
      if (end == std::wstring::npos || end > got) end = got;
      std::wstring line = section.substr(i, end - i);
      size_t eq = line.find(L'=');
      if (eq != std::wstring::npos) {
        paths.push_back(PlainPath(line.substr(0, eq)));
        paths.push_back(PlainPath(line.substr(eq + 1)));
      }
      i = end + 1;
    }
  }
  // A path that AbsolutePath cannot resolve is kept as read.
  for (std::string& p : paths) {
    std::string a = AbsolutePath(p);
    if (!a.empty()) p = a;
  }
  return paths;
}

}  // namespace tool_os
