// The platform table on Linux: the Win32 behaviour the core relies on,
// rebuilt from POSIX calls, so the whole applier runs and is tested on the
// host and the command-line tool can apply patches. The table is put
// together here; its calls live by concern in posix_files.cpp,
// posix_flush.cpp, posix_registry.cpp and posix_restart.cpp
// (posix_internal.h).
//
// What is reproduced:
// - Paths: the core's paths are code page 950 byte strings, Linux names
//   are UTF-8. Before the system sees a path, every '\' that stands as a
//   character of its own becomes '/' (the trail byte of 許, B3 5C, stays
//   part of its character) and the path is converted from code page 950 to
//   UTF-8 with iconv, so a file the patch names 許.dll is called 許.dll on
//   disk. A byte sequence without a code page 950 reading (a user-defined
//   character, a stray lead byte, 0xFF) is passed on as it is, so such a
//   name still reaches one file rather than none. Paths the table hands out
//   (own path, current folder, Windows and System folder) go the other way:
//   UTF-8 to code page 950, with a character that has no code page 950 form
//   kept as its UTF-8 bytes; a path whose result would not lead back to the
//   same name (such a character whose bytes read as Big5, or a '\' inside
//   a Linux name) is not handed out at all, the call fails instead. Names
//   stay case-sensitive.
// - Opening never yields a folder (CreateFileA without backup semantics
//   fails on one), nor a FIFO, socket or device: the open does not wait
//   (O_NONBLOCK) and anything but a regular file is refused, so a special
//   file under a patched name can never block a read. Opening for update fails on a read-only file, and
//   deleting a read-only file fails, even for root, as on Windows; creating
//   a new file fails when the name exists.
// - A move never replaces an existing destination (renameat2 with
//   RENAME_NOREPLACE; where the file system lacks it, a check just before
//   rename, which is enough for one thread). Moves across file systems fail.
// - Attributes: FILE_ATTRIBUTE_READONLY is the owner write bit. A folder
//   reports 0x10, or 0x11 without the owner write bit; any other existing
//   name reports 0x20 (archive, as new files carry on Windows), or 0x21. So
//   "folder exists" (attributes exactly 0x10) holds for a folder whose owner
//   may write to it, and is false for files, missing names and write-protected
//   folders, as it is on Windows for read-only, hidden or system folders.
//   Setting the attributes sets or clears the write bits and ignores every
//   other attribute bit.
// - Temporary files are named qvxXXXX.TMP, created exclusively and unlinked
//   at once: the name is gone before anyone could see it, and the data goes
//   with the last close, like FILE_FLAG_DELETE_ON_CLOSE.
// - File stamps: the packed DOS date and time are checked as
//   DosDateTimeToFileTime checks them and read as local time with mktime.
//   Windows converts with the bias in force now, mktime with the bias of the
//   stamp's own date; the two differ by the daylight-saving hour for stamps
//   on the other side of a change.
// - Flushes: a file flush starts the file's writeback; a folder flush
//   makes the folder's file system durable (syncfs), the files flushed
//   before and the names made, moved or deleted (see FlushFile).
// - Unix semantics where Windows has none: a file that replaces another
//   takes its permission bits (and, for root, its owner), and the two
//   moves of one file can be held together against SIGINT, SIGTERM and
//   SIGHUP (hold_interrupts).
// - The last file operation that failed is kept with the system's reason
//   (PosixLastFailure), for the command-line tool's cause line.
// - The registry is a tree in memory (posix_registry.h). Delayed moves,
//   profile writes and restart requests are recorded, not performed
//   (posix_hooks.h).
//
// What is not: share modes. Linux has no mandatory locks, so a file that
// another handle holds open for writing still opens, and a file open here
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/big5.h"
#include "platform/platform.h"
#include "platform/posix_hooks.h"
#include "platform/posix_internal.h"

namespace sp_posix {

// --- Small helpers -----------------------------------------------------------

char* DupZ(const char* s) {
  if (!s) return 0;
  size_t n = strlen(s) + 1;
  char* d = (char*)malloc(n);
  if (d) memcpy(d, s, n);
  return d;
}

// Copies src into buf as a NUL-terminated string; the length, or 0 when it
// does not fit.
int32_t CopyOut(const char* src, char* buf, int32_t cap) {
  if (!src || !buf || cap <= 0) return 0;
  size_t n = strlen(src);
  if (n + 1 > (size_t)cap) return 0;
  memcpy(buf, src, n + 1);
  return (int32_t)n;
}

// --- Names: code page 950 for the core, UTF-8 for Linux ----------------------

// One converter each way, opened on first use and kept for the process.
// Without one (no gconv modules) names pass unconverted.
iconv_t g_cp950_to_utf8 = (iconv_t)-1;
iconv_t g_utf8_to_cp950 = (iconv_t)-1;
bool g_converters_opened;

void OpenConverters(void) {
  if (g_converters_opened) return;
  g_converters_opened = true;
  g_cp950_to_utf8 = iconv_open("UTF-8", "CP950");
  g_utf8_to_cp950 = iconv_open("CP950", "UTF-8");
}

// The bytes that make up the piece at s that did not convert, so that it
// is kept whole: a Big5 pair stays a pair, a UTF-8 sequence stays whole.
size_t Big5Piece(const char* s, size_t n) {
  return (size_t)Big5CharLen(s, n > 2 ? 2 : (int32_t)n);
}

size_t Utf8Piece(const char* s, size_t n) {
  uint8_t b = (uint8_t)s[0];
  size_t len = b >= 0xC2 && b <= 0xDF   ? 2
               : b >= 0xE0 && b <= 0xEF ? 3
               : b >= 0xF0 && b <= 0xF4 ? 4
                                        : 1;
  if (len > n) return 1;
  for (size_t i = 1; i < len; i++)
    if (((uint8_t)s[i] & 0xC0) != 0x80) return 1;
  return len;
}

// Converts the n bytes at in into out (cap bytes with the NUL). A piece
// that does not convert is copied unchanged. The length, or -1 when the
// result does not fit.
int32_t Convert(iconv_t cd, const char* in, size_t n, char* out, size_t cap,
                size_t (*piece)(const char*, size_t)) {
  if (cap == 0) return -1;
  if (cd == (iconv_t)-1) {
    if (n + 1 > cap) return -1;
    memcpy(out, in, n);
    out[n] = 0;
    return (int32_t)n;
  }
  iconv(cd, 0, 0, 0, 0);
  char* src = (char*)in;
  size_t left = n;
  char* dst = out;
  size_t room = cap - 1;
  while (left > 0) {
    if (iconv(cd, &src, &left, &dst, &room) != (size_t)-1) break;
    if (errno == E2BIG) return -1;
    // EILSEQ or EINVAL: no reading for the piece at src.
    size_t k = piece(src, left);
    if (k > room) return -1;
    memcpy(dst, src, k);
    dst += k;
    room -= k;
    src += k;
    left -= k;
    iconv(cd, 0, 0, 0, 0);
  }
  *dst = 0;
  return (int32_t)(dst - out);
}

// A core path as Linux names it: separators made '/', then UTF-8. The
// length, or -1 (errno ENAMETOOLONG) when it does not fit in cap bytes.
int32_t ToHost(const char* path, char* out, size_t cap) {
  char sep[kPathCap];
  size_t n = strlen(path);
  if (n >= sizeof sep) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (size_t i = 0; i < n;) {
    int32_t step = Big5CharLen(path + i, n - i >= 2 ? 2 : 1);
    sep[i] = step == 1 && path[i] == '\\' ? '/' : path[i];
    if (step == 2) sep[i + 1] = path[i + 1];
    i += (size_t)step;
  }
  OpenConverters();
  int32_t r = Convert(g_cp950_to_utf8, sep, n, out, cap, Big5Piece);
  if (r < 0) errno = ENAMETOOLONG;
  return r;
}

// The path as the system wants it, in a kPathCap buffer. False for a null
// path or one too long.
bool HostPath(const char* path, char* out) {
  return path && ToHost(path, out, kPathCap) >= 0;
}

// A Linux path as the core names it. With strict, the result must lead
// back to exactly this name; otherwise a '\' in it may stand for '/' (a
// setting written the Windows way). The length, or -1 when the path does
// not fit or has no code page 950 form that leads back to it.
int32_t ToCore(const char* host, char* out, size_t cap, bool strict) {
  if (!host) return -1;
  OpenConverters();
  int32_t n = Convert(g_utf8_to_cp950, host, strlen(host), out, cap,
                      Utf8Piece);
  if (n < 0) return -1;
  char back[kPathCap];
  if (ToHost(out, back, sizeof back) < 0) return -1;
  for (size_t i = 0;; i++) {
    char want = host[i];
    if (!strict && want == '\\') want = '/';
    if (back[i] != want) return -1;
    if (!want) return n;
  }
}

// A Linux path handed out to the core through buf, as own_path() and the
// folder calls do: 0 when it does not fit or has no faithful form.
int32_t CoreOut(const char* host, char* buf, int32_t cap, bool strict) {
  if (!buf || cap <= 0) return 0;
  int32_t n = ToCore(host, buf, (size_t)cap, strict);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  return n;
}

// --- The last failure (posix_internal.h) ------------------------------------------

struct Failure {
  bool set;
  char call[32];
  char path[kPathCap];
  char path2[kPathCap];
  char reason[160];
  int error;
};
Failure g_failure;

void Forget(void) { g_failure.set = false; }

void NoteReason(const char* call, const char* path, const char* path2,
                const char* reason, int err) {
  int saved = errno;
  g_failure.set = true;
  g_failure.error = err;
  snprintf(g_failure.call, sizeof g_failure.call, "%s", call);
  snprintf(g_failure.path, sizeof g_failure.path, "%s", path ? path : "");
  snprintf(g_failure.path2, sizeof g_failure.path2, "%s", path2 ? path2 : "");
  snprintf(g_failure.reason, sizeof g_failure.reason, "%s", reason);
  errno = saved;
}

void Note(const char* call, const char* path, const char* path2, int err) {
  NoteReason(call, path, path2, strerror(err), err);
}

// What a name that is not a regular file is, in words.
const char* KindOf(mode_t mode) {
  return S_ISDIR(mode)    ? "is a folder, not a file"
         : S_ISFIFO(mode) ? "is a FIFO, not a regular file"
         : S_ISSOCK(mode) ? "is a socket, not a regular file"
         : S_ISCHR(mode)  ? "is a character device, not a regular file"
         : S_ISBLK(mode)  ? "is a block device, not a regular file"
                          : "is not a regular file";
}

// The path an open descriptor reaches, for a failed read or write.
void FdPath(int fd, char* out, size_t cap) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, cap - 1);
  out[n > 0 ? n : 0] = 0;
}

// --- Settings and records ---------------------------------------------------

uint32_t g_version = kPosixVersionNt;
char* g_windows_folder;
char* g_system_folder;
char* g_temp_folder;
char* g_own_path;
char* g_command_line;
char* g_default_command_line;
void SetString(char** slot, const char* value) {
  free(*slot);
  *slot = DupZ(value);
}

// Grows a record array by one slot; false when memory runs out.
bool Grow(void** items, int32_t* cap, int32_t count, size_t item_size) {
  if (count < *cap) return true;
  int32_t n = *cap ? *cap * 2 : 16;
  void* p = realloc(*items, (size_t)n * item_size);
  if (!p) return false;
  *items = p;
  *cap = n;
  return true;
}

const char* TempFolder(void) {
  if (g_temp_folder) return g_temp_folder;
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// --- Process and system ----------------------------------------------------------

int32_t OwnPath(char* buf, int32_t cap) {
  if (g_own_path) return CoreOut(g_own_path, buf, cap, false);
  char p[kPathCap];
  ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
  if (n <= 0) return 0;
  p[n] = 0;
  return CoreOut(p, buf, cap, true);
}

// The Wine layout: $WINEPREFIX (or ~/.wine) + "/drive_c/windows" + tail.
int32_t WineFolder(const char* tail, char* buf, int32_t cap) {
  char p[kPathCap];
  const char* prefix = getenv("WINEPREFIX");
  int n;
  if (prefix && *prefix) {
    n = snprintf(p, sizeof p, "%s/drive_c/windows%s", prefix, tail);
  } else {
    const char* home = getenv("HOME");
    n = snprintf(p, sizeof p, "%s/.wine/drive_c/windows%s",
                 home && *home ? home : "", tail);
  }
  if (n < 0 || n >= (int)sizeof p) return 0;
  return CoreOut(p, buf, cap, true);
}

int32_t WindowsFolder(char* buf, int32_t cap) {
  if (g_windows_folder) return CoreOut(g_windows_folder, buf, cap, false);
  return WineFolder("", buf, cap);
}

int32_t SystemFolder(char* buf, int32_t cap) {
  if (g_system_folder) return CoreOut(g_system_folder, buf, cap, false);
  return WineFolder("/system32", buf, cap);
}

int32_t CurrentFolder(char* buf, int32_t cap) {
  char p[kPathCap];
  if (!getcwd(p, sizeof p)) return 0;
  return CoreOut(p, buf, cap, true);
}

// There are no short names; like GetShortPathNameA the path comes back
// unchanged when it exists, and the call fails when it does not.
int32_t ShortPath(const char* path, char* buf, int32_t cap) {
  char p[kPathCap];
  struct stat st;
  if (!HostPath(path, p) || stat(p, &st) != 0) return 0;
  return CopyOut(path, buf, cap);
}

// A command line of Linux text as GetCommandLineA shows it: in code page
// 950, with what has no code page 950 form kept as it is. Takes line over
// (frees it, or returns it).
char* CommandLineForCore(char* line) {
  if (!line) return 0;
  size_t n = strlen(line);
  char* out = (char*)malloc(n + 1);  // code page 950 is never longer
  OpenConverters();
  if (!out || Convert(g_utf8_to_cp950, line, n, out, n + 1, Utf8Piece) < 0) {
    free(out);
    return line;
  }
  free(line);
  return out;
}

// The arguments from /proc/self/cmdline joined by spaces, quoted where they
// hold a space or a tab, as GetCommandLineA would show them.
const char* CommandLine(void) {
  if (g_command_line) return g_command_line;
  if (g_default_command_line) return g_default_command_line;
  char raw[kPathCap];
  ssize_t n = 0;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = read(fd, raw, sizeof raw - 1);
    close(fd);
  }
  if (n < 0) n = 0;
  raw[n] = 0;
  char* line = (char*)malloc((size_t)n * 3 + 3);
  if (!line) return "";
  size_t o = 0;
  for (ssize_t i = 0; i < n;) {
    const char* arg = raw + i;
    size_t len = strlen(arg);
    bool quote = len == 0 || strpbrk(arg, " \t") != 0;
    if (o) line[o++] = ' ';
    if (quote) line[o++] = '"';
    memcpy(line + o, arg, len);
    o += len;
    if (quote) line[o++] = '"';
    i += (ssize_t)len + 1;
  }
  line[o] = 0;
  g_default_command_line = CommandLineForCore(line);
  return g_default_command_line ? g_default_command_line : "";
}

uint32_t Version(void) { return g_version; }

// A monotonic clock in milliseconds, cut to 32 bits as GetTickCount is.
uint32_t TickCount(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

const Platform kTable = {
    OpenFile,      CreateTempFile, ReadBlock,     WriteBlock,
    FileSize,      Seek,           Tell,          CloseFile,
    SetFileStamp,  FileIdentityOf, GetAttributes,  SetAttributes, DeleteFile,
    MoveFile,      CreateFolder,   RemoveFolder,  OwnPath,
    WindowsFolder, SystemFolder,   CurrentFolder, ShortPath,
    CommandLine,   Version,        MoveAtRestart, WriteProfileString,
    RequestRestart, RegOpen,       RegQuery,      RegSet,
    RegClose,      FlushFile,      FlushFolder,   CopyAccess,
    HoldInterrupts, TickCount,     IsLink,        RestartMovePath,
    FileSize64,    Seek64,         VolumeRoomOf,
    IdentityAt,
};

}  // namespace sp_posix

using namespace sp_posix;

const Platform* PlatformNative(void) { return &kTable; }

// --- posix_hooks.h -----------------------------------------------------------------

int32_t PosixPathForHost(const char* cp950, char* out, int32_t cap) {
  if (!cp950 || !out || cap <= 0) return -1;
  return ToHost(cp950, out, (size_t)cap);
}

int32_t PosixPathForCore(const char* host, char* out, int32_t cap) {
  if (!host || !out || cap <= 0) return -1;
  return ToCore(host, out, (size_t)cap, true);
}

void PosixSetVersion(uint32_t version) { g_version = version; }
void PosixSetVolumeRoom(const char* folder, const VolumeRoom* room) {
  SetVolumeRoomFor(folder, room);
}
void PosixSetWindowsFolder(const char* path) { SetString(&g_windows_folder, path); }
void PosixSetSystemFolder(const char* path) { SetString(&g_system_folder, path); }
void PosixSetTempFolder(const char* path) { SetString(&g_temp_folder, path); }
void PosixSetOwnPath(const char* path) { SetString(&g_own_path, path); }
void PosixSetCommandLine(const char* line) {
  SetString(&g_command_line, line);
  g_command_line = CommandLineForCore(g_command_line);
}
bool PosixLastFailure(PosixFailure* out) {
  if (!g_failure.set || !out) return false;
  out->call = g_failure.call;
  out->path = g_failure.path;
  out->path2 = g_failure.path2[0] ? g_failure.path2 : 0;
  out->reason = g_failure.reason;
  out->error = g_failure.error;
  return true;
}

void PosixForgetFailure(void) { Forget(); }

void PosixResetSettings(void) {
  PosixClearRecords();
  PosixSetRestartAccepted(true);
  g_version = kPosixVersionNt;
  SetVolumeRoomFor(0, 0);
  SetString(&g_windows_folder, 0);
  SetString(&g_system_folder, 0);
  SetString(&g_temp_folder, 0);
  SetString(&g_own_path, 0);
  SetString(&g_command_line, 0);
}
