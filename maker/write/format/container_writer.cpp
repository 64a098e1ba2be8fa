/*
 * Builds whole containers in memory. It raw-deflates a payload, wraps a region in header and
 * trailer, seals the container with its SHA-256, and puts a stub in front. WritePatchFile calls
 * WriteContainer, which calls RawDeflate and WrapRegion, and WrapRegion calls SealContainer when
 * the digest is on. The header layout matches what ContainerStream writes field by field.
 */
#include "maker/write/format/container_writer.h"

#include <string.h>
#include <zlib.h>

#include <stdexcept>

#include "container/digest.h"
#include "core/sha256.h"

namespace writer {

namespace {

const size_t kHeaderSize = 78;
const size_t kTrailerSize = 8;

void PutLe16(Bytes* out, size_t at, uint16_t v) {
  (*out)[at] = (uint8_t)v;
  (*out)[at + 1] = (uint8_t)(v >> 8);
}

void PutLe32(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*out)[at + i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

Bytes RawDeflate(const uint8_t* data, size_t size, int level) {
  // The level is checked before zlib is set up.
  if (level < 0 || level > 9)
    throw std::invalid_argument("deflate level must be 0..9");
  z_stream z{};
  // windowBits -15 selects raw deflate with no zlib header; 9 is zlib's memLevel.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  Bytes out;
  uint8_t buf[64 * 1024];
  // zlib counts in uInt; feed large inputs in slices so any size works.
  size_t offered = 0;
  int rc = Z_OK;
  do {
    // A new slice of at most 1 GiB is offered only after zlib has used the last one. Once all
    // input is offered, each call finishes the stream. Empty input goes straight to Z_FINISH.
    if (z.avail_in == 0 && offered < size) {
      size_t slice = size - offered;
      if (slice > (1u << 30)) slice = 1u << 30;
      z.next_in = const_cast<Bytef*>(data + offered);
      z.avail_in = (uInt)slice;
      offered += slice;
    }
    int flush = offered == size ? Z_FINISH : Z_NO_FLUSH;
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    // Only Z_STREAM_ERROR is treated as a failure. Each pass drains up to 64 KiB of output, and
    // the loop ends at Z_STREAM_END.
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&z);
      throw std::runtime_error("deflate failed");
    }
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

Bytes RawDeflate(const Bytes& data, int level) {
  return RawDeflate(data.data(), data.size(), level);
}

// Five properties bytes, then the length as a little-endian u64: 13 bytes in all.
Bytes LzmaRegionHead(const uint8_t* props, uint64_t payload_length) {
  Bytes head(props, props + 5);
  for (int i = 0; i < 8; i++) head.push_back((uint8_t)(payload_length >> (8 * i)));
  return head;
}

Bytes WrapRegion(const Bytes& region, bool deflated,
                 const ContainerOptions& options) {
  if (region.size() > 0xFFFFFFFFull - kHeaderSize - kTrailerSize)
    throw std::length_error("container longer than 4 GiB");
  // The total container length, which the trailer records.
  uint32_t n = (uint32_t)(region.size() + kHeaderSize + kTrailerSize);
  // Sized once and filled in place (growing it by inserts trips GCC 12's
  // array-bounds warning in optimised builds).
  Bytes out(kHeaderSize + region.size() + kTrailerSize, 0);
  PutLe32(&out, 0, options.header_magic);
  out[9] = (uint8_t)((options.extra_flags & ~1u) | (deflated ? 1u : 0u));
  PutLe16(&out, 74, options.notice_length);
  PutLe16(&out, 76, options.description_length);
  // The copy is skipped for an empty region, whose data pointer may be null.
  if (!region.empty())
    memcpy(out.data() + kHeaderSize, region.data(), region.size());
  size_t at = kHeaderSize + region.size();
  PutLe32(&out, at, n);
  PutLe32(&out, at + 4, options.trailer_magic);
  // Sealing comes last, because the digest covers the trailer as well.
  if (options.digest) SealContainer(&out);
  return out;
}

void SealContainer(Bytes* container) {
  // Anything shorter than 86 bytes cannot hold a header and a trailer.
  if (container->size() < kHeaderSize + kTrailerSize)
    throw std::length_error("container shorter than its header and trailer");
  uint8_t* c = container->data();
  PutDigestFields(c, (uint32_t)container->size());
  // The digest bytes are zero while the container is hashed.
  Sha256 h;
  Sha256Init(&h);
  // The data goes in slices of at most 1 GiB, because Sha256Update takes a uint32_t length.
  for (size_t at = 0; at < container->size(); at += 1u << 30) {
    size_t n = container->size() - at;
    if (n > 1u << 30) n = 1u << 30;
    Sha256Update(&h, c + at, (uint32_t)n);
  }
  Sha256Final(&h, c + kDigestOffset);
}

Bytes WriteContainer(const Bytes& payload, const ContainerOptions& options) {
  if (options.deflate)
    return WrapRegion(RawDeflate(payload, options.level), true, options);
  return WrapRegion(payload, false, options);
}

Bytes WritePatchFile(const Bytes& stub, const Bytes& payload,
                     const ContainerOptions& options) {
  // The stub is copied as is, so the container starts at stub.size().
  Bytes out = stub;
  Bytes container = WriteContainer(payload, options);
  out.insert(out.end(), container.begin(), container.end());
  return out;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace writer
