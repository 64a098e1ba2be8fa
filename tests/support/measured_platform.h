// The native table with its reads and writes measured, and one read failed
// or cut short on request (what FaultPlatform does not offer): the loader's
// tests hold its pieces to their sizes and count what it writes.
#ifndef SELFPATCH_TESTS_SUPPORT_MEASURED_PLATFORM_H
#define SELFPATCH_TESTS_SUPPORT_MEASURED_PLATFORM_H

#include <stdint.h>

#include "platform/platform.h"

struct IoMeasure {
  int reads = 0, temps = 0;
  int fail_read_at = 0;     // 1-based call number; 0 never
  bool short_read = false;  // the chosen read succeeds with one byte less
  int32_t max_read = 0, max_write = 0;
  int64_t written = 0;  // bytes the writes stored
};

// What the table has seen since MeasuredPlatform last started it.
extern IoMeasure g_io;

// One table for the whole program; each call starts the measure again from
// `start` (its failure settings, its counts usually zero).
const Platform* MeasuredPlatform(const IoMeasure& start = IoMeasure());

#endif
