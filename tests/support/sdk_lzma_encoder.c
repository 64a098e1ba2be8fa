/* See sdk_lzma_encoder.h. */
#include "support/sdk_lzma_encoder.h"

#include <stdlib.h>

#include "LzmaEnc.h"

/* The allocator state p is ignored; blocks come from the C heap. */
static void* Alloc(void* p, size_t size) {
  (void)p;
  return malloc(size);
}

static void Free(void* p, void* address) {
  (void)p;
  free(address);
}

/* One allocator serves both of the encoder's allocation arguments. */
static ISzAlloc g_alloc = {Alloc, Free};

int SdkLzmaEncode(const uint8_t* in, size_t n, uint32_t dictionary, int lc,
                  int lp, int pb, int end_mark, uint8_t* props, uint8_t* out,
                  size_t cap, size_t* out_len) {
  CLzmaEncProps p;
  /* len goes in as the capacity of out and comes back as the bytes written; props_len likewise for
     the properties bytes. */
  SizeT props_len = LZMA_PROPS_SIZE, len = cap;
  SRes r;
  LzmaEncProps_Init(&p);
  /* Level 9 picks the remaining settings; the dictionary and lc, lp, pb fields set next override
     the level's choices. */
  p.level = 9;
  p.dictSize = dictionary;
  p.lc = lc;
  p.lp = lp;
  p.pb = pb;
  r = LzmaEncode(out, &len, in, n, &p, props, &props_len, end_mark, NULL,
                 &g_alloc, &g_alloc);
  *out_len = len;
  return r;
}
