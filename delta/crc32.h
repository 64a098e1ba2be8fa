// CRC-32 as the payload stores it: reflected polynomial 0xEDB88320, register
// preset 0xFFFFFFFF and never complemented. "123456789" gives 0x340BC6D9.
#ifndef SELFPATCH_DELTA_CRC32_H
#define SELFPATCH_DELTA_CRC32_H

#include <stdint.h>

#include "platform/platform.h"

enum : uint32_t { kCrcPreset = 0xFFFFFFFFu };

uint32_t CrcUpdate(const void* data, int32_t len, uint32_t reg);
// [start, end) of an open file, read in pieces of cap bytes through buf;
// leaves the position at end.
// Positions are 64-bit (seek64) for files of any size.
uint32_t CrcFileRangeIn(const Platform* os, PlatformFile f, int64_t start,
                        int64_t end, uint32_t reg, uint8_t* buf, int32_t cap);
// The whole file from the preset, the hole's bytes left out (length 0: none).
uint32_t CrcFileWithHoleIn(const Platform* os, PlatformFile f,
                           uint64_t hole_offset, uint64_t hole_length,
                           uint8_t* buf, int32_t cap);
// The same through a buffer of kCrcPiece bytes on the stack.
enum { kCrcPiece = 16384 };
uint32_t CrcFileRange(const Platform* os, PlatformFile f, int64_t start,
                      int64_t end, uint32_t reg);
uint32_t CrcFileWithHole(const Platform* os, PlatformFile f,
                         uint64_t hole_offset, uint64_t hole_length);

#endif
