/* See lzma_sdk.h. */
#include "container/lzma_sdk.h"

#include <stdlib.h>

#include "LzmaDec.h"

/* Wraps the SDK's decoder state so callers see only an opaque pointer; it owns its dictionary
   buffer and probability tables, which SpLzmaDestroy frees. */
struct SpLzma {
  CLzmaDec dec;
};

static void* Alloc(void* p, size_t size) {
  (void)p;
  return malloc(size);
}

static void Free(void* p, void* address) {
  (void)p;
  free(address);
}

/* Plain malloc and free behind the SDK's allocator interface, used for the probability tables
   only. */
static ISzAlloc g_alloc = {Alloc, Free};

int SpLzmaCreate(const uint8_t* props, uint32_t buffer_size, SpLzma** out) {
  SpLzma* d;
  SRes r;
  *out = 0;
  d = (SpLzma*)malloc(sizeof *d);
  if (!d) return kSpLzmaNoMemory;
  LzmaDec_Construct(&d->dec);
  r = LzmaDec_AllocateProbs(&d->dec, props, LZMA_PROPS_SIZE, &g_alloc);
  if (r != SZ_OK) {
    free(d);
    /* Only an out-of-memory result maps to kSpLzmaNoMemory; every other failure to take the
       properties is reported as unsupported. */
    return r == SZ_ERROR_MEM ? kSpLzmaNoMemory : kSpLzmaUnsupported;
  }
  /* The buffer is allocated here at buffer_size, which may be smaller than the properties'
     dictionary, and dicBufSize bounds how far the decoder writes. */
  d->dec.dic = (Byte*)malloc(buffer_size);
  if (!d->dec.dic) {
    LzmaDec_FreeProbs(&d->dec, &g_alloc);
    free(d);
    return kSpLzmaNoMemory;
  }
  d->dec.dicBufSize = buffer_size;
  LzmaDec_Init(&d->dec);
  *out = d;
  return kSpLzmaOk;
}

void SpLzmaDestroy(SpLzma* d) {
  if (!d) return;
  LzmaDec_FreeProbs(&d->dec, &g_alloc);
  free(d->dec.dic);
  free(d);
}

int SpLzmaDecode(SpLzma* d, uint32_t limit, const uint8_t* src,
                 uint32_t* src_len, int finish_end, int* status) {
  SizeT len = *src_len;
  ELzmaStatus st = LZMA_STATUS_NOT_SPECIFIED;
  SRes r = LzmaDec_DecodeToDic(&d->dec, limit, src, &len,
                               finish_end ? LZMA_FINISH_END : LZMA_FINISH_ANY,
                               &st);
  *src_len = (uint32_t)len;
  switch (st) {
    case LZMA_STATUS_FINISHED_WITH_MARK: *status = kSpLzmaFinishedWithMark; break;
    case LZMA_STATUS_NEEDS_MORE_INPUT: *status = kSpLzmaNeedsInput; break;
    case LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK:
      *status = kSpLzmaMaybeFinishedWithoutMark;
      break;
    /* Any other status, not-finished or unspecified, reads as kSpLzmaNotFinished. */
    default: *status = kSpLzmaNotFinished; break;
  }
  return r == SZ_OK ? 0 : 1;
}

const uint8_t* SpLzmaBuffer(const SpLzma* d) { return d->dec.dic; }

uint32_t SpLzmaPosition(const SpLzma* d) { return (uint32_t)d->dec.dicPos; }

void SpLzmaRewind(SpLzma* d) { d->dec.dicPos = 0; }
