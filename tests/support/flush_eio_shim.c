/* A disk whose writeback fails, for a program started with
 * LD_PRELOAD=libselfpatch_eio_shim.so: flushes report EIO, as Linux reports
 * a write of cached data that did not reach the disk.
 *
 *   SP_EIO_FSYNC=PART   fsync and fdatasync fail on descriptors whose path
 *                       holds PART (any descriptor when PART is empty)
 *   SP_EIO_SYNCFS=1     syncfs fails
 *
 * Without the variables every call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Fails(int fd) {
  const char* part = getenv("SP_EIO_FSYNC");
  if (!part) return 0;
  if (!*part) return 1;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return strstr(path, part) != NULL;
}

static int Next(const char* name, int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  return real ? real(fd) : 0;
}

int fsync(int fd) {
  if (Fails(fd)) {
    errno = EIO;
    return -1;
  }
  return Next("fsync", fd);
}

int fdatasync(int fd) {
  if (Fails(fd)) {
    errno = EIO;
    return -1;
  }
  return Next("fdatasync", fd);
}

int syncfs(int fd) {
  const char* on = getenv("SP_EIO_SYNCFS");
  if (on && *on == '1') {
    errno = EIO;
    return -1;
  }
  return Next("syncfs", fd);
}
