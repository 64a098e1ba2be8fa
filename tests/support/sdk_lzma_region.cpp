/*
 * Builds a whole LZMA region with the SDK encoder: the payload is encoded with lc 3, lp 0, pb 2
 * into a scratch buffer, and the head from writer::LzmaRegionHead, made from the five properties
 * bytes and the payload size, goes in front of the compressed bytes.
 */
#include <stdexcept>

#include "maker/write/format/container_writer.h"
#include "support/sdk_lzma_encoder.h"

std::vector<uint8_t> SdkLzmaRegion(const std::string& payload,
                                   uint32_t dictionary, bool end_mark) {
  // Payload size plus half again plus 1024 bytes; if this is too small the encoder fails and the
  // call throws.
  std::vector<uint8_t> data(payload.size() + payload.size() / 2 + 1024);
  uint8_t props[5];
  size_t len = 0;
  if (SdkLzmaEncode((const uint8_t*)payload.data(), payload.size(), dictionary,
                    3, 0, 2, end_mark ? 1 : 0, props, data.data(), data.size(),
                    &len) != 0)
    throw std::runtime_error("the SDK's LZMA encoder failed");
  std::vector<uint8_t> region = writer::LzmaRegionHead(props, payload.size());
  region.insert(region.end(), data.begin(), data.begin() + (std::ptrdiff_t)len);
  return region;
}
