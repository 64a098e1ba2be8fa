// Flushes of the POSIX platform table.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_internal.h"

namespace sp_posix {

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
bool FlushFile(PlatformFile f) {
  int fd = ToFd(f);
  if (fd < 0) return false;
  if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return true;
  // Where writeback cannot be started ahead, the file is flushed now.
  return FlushFd(fd);
}

// The file systems made durable, each with the change count it was made
// durable at; a run flushes many folders of one file system in a row.
struct Synced {
  dev_t dev;
  uint64_t at;
};
Synced g_synced[8];
int g_synced_next;

bool FlushFolder(const char* path) {
  char p[kPathCap];
  if (!HostPath(path, p)) return false;
  int fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  Synced* slot = 0;
  for (int i = 0; known && i < 8; i++)
    if (g_synced[i].at && g_synced[i].dev == st.st_dev) slot = &g_synced[i];
  if (slot && slot->at == ChangeCount()) {
    close(fd);
    return true;
  }
  uint64_t at = ChangeCount();
  bool ok = syncfs(fd) == 0 || FlushFd(fd);
  close(fd);
  if (ok && known) {
    if (!slot) slot = &g_synced[g_synced_next++ % 8];
    slot->dev = st.st_dev;
    slot->at = at;
  }
  return ok;
}

}  // namespace sp_posix
