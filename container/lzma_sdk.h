/* The LZMA SDK's decoder (LzmaDec.c, built from Debian's source package
   `lzma`, never committed) behind plain C types, so that the SDK's own
   header, which brings <windows.h> on Windows, stays inside lzma_sdk.c.
   container/lzma_region.h holds the rules; this is only the adapter. */
#ifndef SELFPATCH_CONTAINER_LZMA_SDK_H
#define SELFPATCH_CONTAINER_LZMA_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpLzma SpLzma;

enum {
  kSpLzmaOk = 0,
  kSpLzmaUnsupported = 1, /* the properties byte is 225 or more */
  kSpLzmaNoMemory = 2
};

/* The SDK's statuses after a decode step that returned kSpLzmaOk. */
enum {
  kSpLzmaFinishedWithMark = 1,
  kSpLzmaNotFinished = 2,
  kSpLzmaNeedsInput = 3,
  kSpLzmaMaybeFinishedWithoutMark = 4
};

/* A decoder for the five properties bytes, writing into a buffer of
   buffer_size bytes (1 or more) that it allocates: the dictionary, or all
   of the output when that is shorter. */
int SpLzmaCreate(const uint8_t* props, uint32_t buffer_size, SpLzma** out);
void SpLzmaDestroy(SpLzma* d);

/* Decodes from src (*src_len bytes; on return how many were taken) into
   the buffer up to position limit (at most the buffer's size). finish_end:
   the stream must end at limit, with or without an end mark. Returns 0 and
   sets *status, or 1 for corrupt data. */
int SpLzmaDecode(SpLzma* d, uint32_t limit, const uint8_t* src,
                 uint32_t* src_len, int finish_end, int* status);

/* The buffer and the position the next byte goes to; SpLzmaRewind moves
   that position back to the buffer's start once it reached the end. */
const uint8_t* SpLzmaBuffer(const SpLzma* d);
uint32_t SpLzmaPosition(const SpLzma* d);
void SpLzmaRewind(SpLzma* d);

#ifdef __cplusplus
}
#endif

#endif
