// The LZMA SDK's encoder (LzmaEnc.c of the same source package as the
// decoder), for the portable suite's LZMA regions on every target: the
// maker's liblzma is on the host and selfpatch.exe only. A second encoder
// also checks the decoder against output it was not written beside.
#ifndef SELFPATCH_TESTS_SUPPORT_SDK_LZMA_ENCODER_H
#define SELFPATCH_TESTS_SUPPORT_SDK_LZMA_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raw LZMA data of in[0..n) into out (cap bytes; *out_len gets the length)
// and its five properties bytes into props. Returns 0, or the SDK's error.
int SdkLzmaEncode(const uint8_t* in, size_t n, uint32_t dictionary, int lc,
                  int lp, int pb, int end_mark, uint8_t* props, uint8_t* out,
                  size_t cap, size_t* out_len);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>

// The LZMA region (head and data) of payload, lc 3, lp 0, pb 2.
std::vector<uint8_t> SdkLzmaRegion(const std::string& payload,
                                   uint32_t dictionary = 1u << 20,
                                   bool end_mark = false);
#endif

#endif
