// Files and names of the POSIX platform table (see posix.cpp for what is
// reproduced of Win32 and what is not).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix_internal.h"

// Files past 2 GiB need every bit of the position.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace sp_posix {

// --- Files -------------------------------------------------------------------

uint64_t g_changes = 1;

void CountChange(void) { g_changes++; }
uint64_t ChangeCount(void) { return g_changes; }

// What the open's own fstat told of each file: its identity holds for as
// long as the handle does, its size for a file opened for reading (the
// core reads such a file right after opening it, and a change meanwhile
// fails its checksum anyway). A file this process made is as long as what
// was written to it until its first seek. Asking again would cost a call
// per file.
struct KnownFile {
  bool identity;
  bool size_known;
  bool grows;  // size_known counts the writes
  uint64_t size;
  FileIdentity id;
};
enum { kKnownFds = 1024 };
KnownFile g_known[kKnownFds];

KnownFile* Known(int fd) {
  return fd >= 0 && fd < kKnownFds ? &g_known[fd] : 0;
}

bool KnownSize(int fd, uint64_t* size) {
  const KnownFile* k = Known(fd);
  if (!k || !k->size_known) return false;
  *size = k->size;
  return true;
}

FileIdentity IdentityOf(const struct stat& st) {
  uint64_t dev = (uint64_t)st.st_dev, ino = (uint64_t)st.st_ino;
  FileIdentity id;
  id.volume = (uint32_t)(dev ^ (dev >> 32));
  id.index_high = (uint32_t)(ino >> 32);
  id.index_low = (uint32_t)ino;
  return id;
}

void Remember(int fd, const struct stat* st, bool size_holds) {
  KnownFile* k = Known(fd);
  if (!k) return;
  k->identity = st != 0;
  k->size_known = st != 0 && size_holds;
  k->grows = false;
  if (!st) return;
  k->size = (uint32_t)(uint64_t)st->st_size;
  k->id = IdentityOf(*st);
}

PlatformFile OpenFile(const char* path, OpenMode mode) {
  if (mode != kOpenForReading) CountChange();
  char p[kPathCap];
  if (!HostPath(path, p)) return 0;
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case kOpenForReading:
      flags |= O_RDONLY;
      break;
    case kOpenForUpdate:
      flags |= O_RDWR;
      break;
    case kCreateNewFile:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    default:
      return 0;
  }
  int fd = open(p, flags, 0666);
  struct stat st;
  // O_CREAT | O_EXCL makes a regular file or fails, whatever was there:
  // nothing to ask about it.
  if (fd >= 0 && mode == kCreateNewFile) {
    Remember(fd, 0, false);
    if (KnownFile* k = Known(fd)) {
      k->size_known = true;
      k->grows = true;
      k->size = 0;
    }
    Forget();
    return FromFd(fd);
  }
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT && mode != kCreateNewFile) return 0;
    // A socket refuses the open itself; name it rather than the errno.
    if (err == ENXIO && stat(p, &st) == 0 && !S_ISREG(st.st_mode))
      NoteReason("open", p, 0, KindOf(st.st_mode));
    else
      Note("open", p, 0, err);
    return 0;
  }
  const char* refused = 0;
  if (fstat(fd, &st) != 0)
    refused = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refused = KindOf(st.st_mode);
  else if (mode == kOpenForUpdate && !(st.st_mode & S_IWUSR))
    refused = "is read-only";
  if (refused) {
    NoteReason("open", p, 0, refused);
    close(fd);
    return 0;
  }
  // The flag only kept the open from waiting on a FIFO; it changes nothing
  // for a regular file, so it stays rather than cost two calls per open.
  Remember(fd, &st, mode == kOpenForReading);
  Forget();
  return FromFd(fd);
}

// Makes qvxXXXX.TMP in folder (a Linux path, never seen by the core),
// trying every four-digit hex number once from a start that differs
// between processes.
int CreateTempIn(const char* dir) {
  if (!dir) return -1;
  size_t n = strlen(dir);
  if (n >= kPathCap) return -1;
  static uint32_t counter;
  if (!counter) counter = ((uint32_t)getpid() * 2654435761u) ^ (uint32_t)time(0);
  char name[kPathCap + 16];
  const char* sep = n && dir[n - 1] == '/' ? "" : "/";
  for (int tries = 0; tries < 0x10000; tries++) {
    unsigned unique = (unsigned)(counter++ & 0xFFFF);
    if (!unique) continue;
    snprintf(name, sizeof name, "%s%sqvx%04X.TMP", dir, sep, unique);
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      unlink(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

PlatformFile CreateTempFile(void) {
  int fd = CreateTempIn(TempFolder());
  if (fd < 0) fd = CreateTempIn("/tmp");
  if (fd < 0) {
    Note("create temp file in", TempFolder(), 0, errno);
    return 0;
  }
  Remember(fd, 0, false);
  Forget();
  return FromFd(fd);
}

bool ReadBlock(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  if (done) *done = 0;
  int fd = ToFd(f);
  if (fd < 0 || n < 0 || (!buf && n > 0)) return false;
  int32_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, (char*)buf + got, (size_t)(n - got));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      char p[kPathCap];
      FdPath(fd, p, sizeof p);
      Note("read", p, 0, err);
      if (done) *done = got;
      return false;
    }
    if (r == 0) break;
    got += (int32_t)r;
  }
  if (done) *done = got;
  Forget();
  return true;
}

void Grew(int fd, int32_t written) {
  KnownFile* k = Known(fd);
  if (k && k->grows) k->size += (uint64_t)written;
}

bool WriteBlock(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  CountChange();
  if (done) *done = 0;
  int fd = ToFd(f);
  if (fd < 0 || n < 0 || (!buf && n > 0)) return false;
  int32_t put = 0;
  while (put < n) {
    ssize_t r = write(fd, (const char*)buf + put, (size_t)(n - put));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      char p[kPathCap];
      FdPath(fd, p, sizeof p);
      Note("write", p, 0, err);
      if (done) *done = put;
      Grew(fd, put);
      return false;
    }
    put += (int32_t)r;
  }
  if (done) *done = put;
  Grew(fd, put);
  Forget();
  return true;
}

uint32_t FileSize(PlatformFile f) {
  const KnownFile* k = Known(ToFd(f));
  if (k && k->size_known) return (uint32_t)k->size;
  struct stat st;
  if (ToFd(f) < 0 || fstat(ToFd(f), &st) != 0) return kInvalidSize;
  return (uint32_t)(uint64_t)st.st_size;
}

// SetFilePointer without a high part takes a signed 32-bit distance and
// refuses a negative result with INVALID_SET_FILE_POINTER.
uint32_t Seek(PlatformFile f, int32_t pos) {
  if (ToFd(f) < 0) return 0xFFFFFFFFu;
  KnownFile* k = Known(ToFd(f));
  if (k && k->grows) k->size_known = k->grows = false;
  off_t r = lseek(ToFd(f), (off_t)pos, SEEK_SET);
  return r < 0 ? 0xFFFFFFFFu : (uint32_t)(uint64_t)r;
}

uint32_t Tell(PlatformFile f) {
  if (ToFd(f) < 0) return 0xFFFFFFFFu;
  off_t r = lseek(ToFd(f), 0, SEEK_CUR);
  return r < 0 ? 0xFFFFFFFFu : (uint32_t)(uint64_t)r;
}

uint64_t FileSize64(PlatformFile f) {
  struct stat st;
  if (ToFd(f) < 0 || fstat(ToFd(f), &st) != 0 || st.st_size < 0)
    return kInvalidSize64;
  return (uint64_t)st.st_size;
}

bool Seek64(PlatformFile f, uint64_t pos) {
  if (ToFd(f) < 0 || pos > (uint64_t)INT64_MAX) return false;
  // Writes after a seek no longer add to the end: the size is asked again.
  KnownFile* k = Known(ToFd(f));
  if (k && k->grows) k->size_known = k->grows = false;
  return lseek(ToFd(f), (off_t)pos, SEEK_SET) == (off_t)pos;
}

// A folder that tests make stand for a file system of their choosing
// (PosixSetVolumeRoom): its host path and what it reports.
char g_volume_folder[kPathCap];
VolumeRoom g_volume_room;

void SetVolumeRoomFor(const char* folder, const VolumeRoom* room) {
  g_volume_folder[0] = 0;
  if (!folder || !room || !HostPath(folder, g_volume_folder)) {
    g_volume_folder[0] = 0;
    return;
  }
  g_volume_room = *room;
}

// FAT, FAT32 included (vfat, msdos): no file of 4 GiB or more.
const long kMsdosSuperMagic = 0x4d44;

bool VolumeRoomOf(const char* path, VolumeRoom* out) {
  char p[kPathCap];
  if (!HostPath(path, p)) return false;
  size_t n = strlen(g_volume_folder);
  if (n > 0 && strncmp(p, g_volume_folder, n) == 0 &&
      (p[n] == 0 || p[n] == '/')) {
    *out = g_volume_room;
    return true;
  }
  struct statvfs v;
  struct statfs f;
  if (statvfs(p, &v) != 0 || statfs(p, &f) != 0) return false;
  // Root may also fill the blocks kept back from other users, as check
  // counts them (tool_os DiskRoomOf): a file that fits only there is no
  // full disk for root.
  const uint64_t blocks = geteuid() == 0 ? v.f_bfree : v.f_bavail;
  out->free_bytes = blocks * (uint64_t)v.f_frsize;
  out->max_file = (long)f.f_type == kMsdosSuperMagic ? kFatMaxFile : UINT64_MAX;
  return true;
}

void CloseFile(PlatformFile f) {
  if (ToFd(f) < 0) return;
  Remember(ToFd(f), 0, false);
  close(ToFd(f));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool FileIdentityOf(PlatformFile f, FileIdentity* out) {
  const KnownFile* k = Known(ToFd(f));
  if (k && k->identity) {
    *out = k->id;
    return true;
  }
  struct stat st;
  if (ToFd(f) < 0 || fstat(ToFd(f), &st) != 0) return false;
  *out = IdentityOf(st);
  return true;
}

// A question, like get_attributes: a name that is not there records no
// failure.
bool IdentityAt(const char* path, FileIdentity* out) {
  char p[kPathCap];
  struct stat st;
  if (!HostPath(path, p) || stat(p, &st) != 0) return false;
  *out = IdentityOf(st);
  return true;
}

void SetModified(int fd, time_t when) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  futimens(fd, times);
}

void SetFileStamp(PlatformFile f, uint32_t stamp) {
  CountChange();
  int fd = ToFd(f);
  if (fd < 0) return;
  // mktime reads the time zone file again on every call; the files of one
  // release mostly share a stamp, so the last conversion is kept.
  static uint32_t last_stamp;
  static time_t last_when;
  if (stamp != 0 && stamp == last_stamp) {
    SetModified(fd, last_when);
    return;
  }
  unsigned date = stamp >> 16, tm_part = stamp & 0xFFFF;
  int year = 1980 + (int)(date >> 9);
  int month = (int)((date >> 5) & 15);
  int day = (int)(date & 31);
  int hour = (int)(tm_part >> 11);
  int minute = (int)((tm_part >> 5) & 63);
  int second = (int)(tm_part & 31) * 2;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30,
                                 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
      second > 59)
    return;
  int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > days) return;
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  if (when == (time_t)-1) return;
  last_stamp = stamp;
  last_when = when;
  SetModified(fd, when);
}

// --- Names -------------------------------------------------------------------

uint32_t GetAttributes(const char* path) {
  char p[kPathCap];
  struct stat st;
  if (!HostPath(path, p) || stat(p, &st) != 0) return kInvalidAttributes;
  uint32_t a = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
  if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
  return a;
}

bool SetAttributes(const char* path, uint32_t attributes) {
  CountChange();
  char p[kPathCap];
  struct stat st;
  if (!HostPath(path, p)) return false;
  if (stat(p, &st) != 0) {
    if (errno != ENOENT) Note("stat", p, 0, errno);
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly)
    mode &= (mode_t) ~(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  if (chmod(p, mode) != 0) {
    Note("chmod", p, 0, errno);
    return false;
  }
  Forget();
  return true;
}

bool DeleteFile(const char* path) {
  CountChange();
  char p[kPathCap];
  struct stat st;
  if (!HostPath(path, p)) return false;
  if (lstat(p, &st) != 0) {
    if (errno != ENOENT) Note("delete", p, 0, errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    NoteReason("delete", p, 0, KindOf(st.st_mode));
    return false;
  }
  // DeleteFileA refuses a read-only file, whoever asks.
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    NoteReason("delete", p, 0, "is read-only");
    errno = EACCES;
    return false;
  }
  if (unlink(p) != 0) {
    Note("delete", p, 0, errno);
    return false;
  }
  Forget();
  return true;
}

bool Rename(const char* a, const char* b) {
#ifdef SYS_renameat2
  long r = syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 1 /* NOREPLACE */);
  if (r == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  struct stat st;
  if (lstat(b, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return rename(a, b) == 0;
}

bool MoveFile(const char* from, const char* to) {
  CountChange();
  char a[kPathCap], b[kPathCap];
  if (!HostPath(from, a) || !HostPath(to, b)) return false;
  if (!Rename(a, b)) {
    Note("move", a, b, errno);
    return false;
  }
  Forget();
  return true;
}

bool CreateFolder(const char* path) {
  CountChange();
  char p[kPathCap];
  if (!HostPath(path, p)) return false;
  if (mkdir(p, 0777) != 0) {
    Note("create folder", p, 0, errno);
    return false;
  }
  Forget();
  return true;
}

bool RemoveFolder(const char* path) {
  CountChange();
  char p[kPathCap];
  return HostPath(path, p) && rmdir(p) == 0;
}

// The cause line names the link, since the run stops on it.
bool IsLink(const char* path) {
  char p[kPathCap];
  struct stat st;
  if (!HostPath(path, p) || lstat(p, &st) != 0 || !S_ISLNK(st.st_mode))
    return false;
  NoteReason("follow", p, 0,
             "is a symbolic link, which may lead out of the target folder");
  return true;
}

// The permission bits of the replaced file, and for root its owner (the
// owner first: changing it clears the set-id bits).
void CopyAccess(const char* from, const char* to) {
  char a[kPathCap], b[kPathCap];
  struct stat st;
  int saved = errno;
  if (HostPath(from, a) && HostPath(to, b) && stat(a, &st) == 0 &&
      S_ISREG(st.st_mode)) {
    if (geteuid() == 0 && chown(b, st.st_uid, st.st_gid) != 0) {
      // The file stays root's; its permission bits are still the old ones.
    }
    chmod(b, st.st_mode & 07777);
  }
  errno = saved;
}

// Nested holds keep the state of the outermost one. With a stop handed
// over (PosixHoldStopsAtRelease) a hold is a word in memory that the
// handler reads, no system call: the commit holds once per file. Without
// one the signals themselves are blocked, since their default action would
// end the process between the two moves.
volatile sig_atomic_t g_hold_depth;
volatile sig_atomic_t g_hold_stop_sig;  // a stop asked for during the hold
void (*g_hold_stop)(int sig);
bool g_hold_masked;
sigset_t g_hold_saved;

void HoldInterrupts(bool hold) {
  if (hold) {
    if (g_hold_depth > 0) {
      g_hold_depth = g_hold_depth + 1;
      return;
    }
    g_hold_masked = g_hold_stop == nullptr;
    if (g_hold_masked) {
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGINT);
      sigaddset(&block, SIGTERM);
      sigaddset(&block, SIGHUP);
      sigprocmask(SIG_BLOCK, &block, &g_hold_saved);
    }
    g_hold_depth = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return;
  }
  if (g_hold_depth == 0) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_hold_depth = g_hold_depth - 1;
  if (g_hold_depth > 0) return;
  if (g_hold_masked) {
    sigprocmask(SIG_SETMASK, &g_hold_saved, 0);
    return;
  }
  // A handler that ran before the depth fell found the hold and left its
  // stop here; one that runs from now on stops by itself.
  int sig = g_hold_stop_sig;
  if (sig != 0 && g_hold_stop) {
    g_hold_stop_sig = 0;
    g_hold_stop(sig);
  }
}

}  // namespace sp_posix

using namespace sp_posix;

void PosixHoldStopsAtRelease(void (*stop)(int sig)) {
  g_hold_stop = stop;
  g_hold_stop_sig = 0;
}

bool PosixStopHeld(int sig) {
  if (g_hold_depth == 0 || g_hold_masked) return false;
  g_hold_stop_sig = sig;
  return true;
}
