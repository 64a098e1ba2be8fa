/*
 * Serves one program-wide table copied from the native one, with read, write and create_temp_file
 * replaced by wrappers that update g_io. MeasuredPlatform resets g_io from its argument and
 * rebuilds the table each time it is called.
 */
#include "support/measured_platform.h"

IoMeasure g_io;

namespace {

Platform g_measured;

bool MeasuredRead(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  ++g_io.reads;
  if (n > g_io.max_read) g_io.max_read = n;
  // reads is compared after its increment, so fail_read_at is a 1-based call number, and 0 never
  // matches.
  if (g_io.reads == g_io.fail_read_at) {
    if (!g_io.short_read) {
      if (done) *done = 0;
      return false;
    }
    // The chosen read asks the native table for one byte fewer, so the caller sees done one short
    // of n. For n of 0 nothing changes.
    if (n > 0) n--;
  }
  return PlatformNative()->read(f, buf, n, done);
}

bool MeasuredWrite(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  if (n > g_io.max_write) g_io.max_write = n;
  int32_t stored = 0;
  bool ok = PlatformNative()->write(f, buf, n, &stored);
  g_io.written += stored;
  if (done) *done = stored;
  return ok;
}

PlatformFile MeasuredTemp(void) {
  ++g_io.temps;
  return PlatformNative()->create_temp_file();
}

}  // namespace

const Platform* MeasuredPlatform(const IoMeasure& start) {
  g_io = start;
  g_measured = *PlatformNative();
  g_measured.read = MeasuredRead;
  g_measured.write = MeasuredWrite;
  g_measured.create_temp_file = MeasuredTemp;
  return &g_measured;
}
