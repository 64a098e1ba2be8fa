// Flushes of the POSIX platform table.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/posix_internal.h"

namespace sp_posix {

// The cause line of a failed flush names what was flushed. A flush that
// succeeds leaves the record alone: the failure it would forget is the one
// the run is about to report.
void NoteFlushFailure(int fd, int err) {
  char p[kPathCap];
  FdPath(fd, p, sizeof p);
  Note("flush", p, 0, err);
}

bool FlushFd(int fd) {
  for (;;) {
    if (fsync(fd) == 0) return true;
    if (errno != EINTR) break;
  }
  // A file system that cannot flush (some special ones refuse fsync) keeps
  // nothing to flush either.
  return errno == EINVAL || errno == EROFS;
}

// An apply run flushes every file it stages. Waiting for each on its own
// costs a journal commit per file (about 6 ms each where measured, which
// made a run of 800 small files seven times slower), so a file flush only
// starts the file's writeback, and a folder flush makes the folder's whole
// file system durable at once (syncfs): those files and every name with
// them. The core flushes the folders of what it staged before it relies on
// the staged files.
//
// A small file's writeback is not started on its own either: the call cost
// 40 to 80 microseconds a file where measured, longer than writing the file
// takes within the batch, and a tree of thousands of small files spent more
// processor time on it than on rebuilding them. The folder flush writes
// them with everything else. A file of kEarlyWriteback bytes or more starts
// at once, so that the disk writes it while the pass goes on.
enum { kEarlyWriteback = 65536 };

bool FlushFile(PlatformFile f) {
  int fd = ToFd(f);
  if (fd < 0) return false;
  uint64_t size = 0;
  struct stat st;
  if (KnownSize(fd, &size)) {
    if (size < kEarlyWriteback) return true;
  } else if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
             st.st_size < kEarlyWriteback) {
    return true;
  }
  if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return true;
  // Where writeback cannot be started ahead, the file is flushed now; any
  // other failure (EIO: an earlier writeback of the file failed) is one.
  if ((errno == EINVAL || errno == ESPIPE || errno == ENOSYS) && FlushFd(fd))
    return true;
  NoteFlushFailure(fd, errno);
  return false;
}

// The file systems made durable, each with the change count it was made
// durable at; a run flushes many folders of one file system in a row.
struct Synced {
  dev_t dev;
  uint64_t at;
};
Synced g_synced[8];
int g_synced_next;

// A folder that is gone has nothing to flush: its removal is a name in its
// parent, which the caller flushes too.
//
// A folder whose file system was made durable since the last change is
// passed over after one stat, without being opened.
bool FlushFolder(const char* path) {
  char p[kPathCap];
  if (!HostPath(path, p)) return false;
  struct stat st;
  Synced* slot = 0;
  if (stat(p, &st) == 0 && S_ISDIR(st.st_mode)) {
    for (int i = 0; i < 8; i++)
      if (g_synced[i].at && g_synced[i].dev == st.st_dev) slot = &g_synced[i];
    if (slot && slot->at == ChangeCount()) return true;
  }
  int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    Note("flush", p, 0, errno);
    return false;
  }
  bool known = fstat(fd, &st) == 0;
  slot = 0;
  for (int i = 0; known && i < 8; i++)
    if (g_synced[i].at && g_synced[i].dev == st.st_dev) slot = &g_synced[i];
  uint64_t at = ChangeCount();
  // syncfs reports what failed to reach the disk anywhere on the file
  // system since the last call; only where it is missing does a flush of
  // the folder alone stand in.
  bool ok = syncfs(fd) == 0 || (errno == ENOSYS && FlushFd(fd));
  if (!ok) NoteFlushFailure(fd, errno);
  close(fd);
  if (ok && known) {
    if (!slot) slot = &g_synced[g_synced_next++ % 8];
    slot->dev = st.st_dev;
    slot->at = at;
  }
  return ok;
}

}  // namespace sp_posix
