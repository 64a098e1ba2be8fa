// The native platform table with flushes that do not wait for the disk.
//
// The suites apply thousands of patches to scratch folders, and a real flush
// costs milliseconds each (and as much again under Wine), so the tables the
// apply tests build on answer a flush at once: true for an open handle or a
// folder that exists or is gone, as the native calls answer, with nothing
// written.
// What a flush must guarantee is tested by the power-loss simulation
// (power_loss_platform.h); the native calls themselves in tests/platform.
#ifndef SELFPATCH_TESTS_SUPPORT_UNSYNCED_PLATFORM_H
#define SELFPATCH_TESTS_SUPPORT_UNSYNCED_PLATFORM_H

#include "platform/platform.h"

const Platform* UnsyncedPlatform();

#endif
