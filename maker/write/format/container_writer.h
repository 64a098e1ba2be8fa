// Writing patch containers: header, payload region (stored or raw
// deflated) and trailer, optionally after a stub's bytes. The byte layout is
// the one container/container.h describes; the loader reads what this
// writes.
//
// The writer wraps payload bytes that someone else built (texts, target
// groups, entries). It does not look inside them: the notice and description
// lengths are the caller's word, so tests can also state lengths the payload
// cannot back.
//
// Header bytes 4..8 are written as zeros; bytes 10..73 hold the
// container's digest (container/digest.h), or zeros without one.
#ifndef SELFPATCH_MAKER_WRITE_FORMAT_CONTAINER_WRITER_H
#define SELFPATCH_MAKER_WRITE_FORMAT_CONTAINER_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace writer {

typedef std::vector<uint8_t> Bytes;

struct ContainerOptions {
  bool deflate = true;  // raw deflate the payload; false stores it
  int level = 9;        // zlib level 0..9 for the deflated region
  uint16_t notice_length = 0;
  uint16_t description_length = 0;
  // Flag bits beyond bit 0, which `deflate` (or WrapRegion's caller) sets.
  uint8_t extra_flags = 0;
  // The loader never compares them; tests write others to show that.
  uint32_t header_magic = 0x3E7F8443u;
  uint32_t trailer_magic = 0x3E7F8443u;
  // Seal the container with its SHA-256; false leaves the 64 bytes zero, as
  // containers were written before the digest.
  bool digest = true;
};

// Raw deflate (RFC 1951, windowBits -15, no zlib header, no checksum) of
// data at the given zlib level (0..9). Throws std::runtime_error when zlib
// fails.
Bytes RawDeflate(const uint8_t* data, size_t size, int level);
Bytes RawDeflate(const Bytes& data, int level);

// The container around a payload region that is already in its final form
// (stored bytes, or a raw deflate stream made elsewhere, for example by
// zopfli): header, region, trailer. `deflated` sets flag bit 0; the other
// option fields fill the header and trailer, `deflate` and `level` are
// ignored. Throws std::length_error when the container length would not fit
// 32 bits.
Bytes WrapRegion(const Bytes& region, bool deflated,
                 const ContainerOptions& options);

// The 13-byte head of an LZMA region (container/lzma_region.h): the five
// properties bytes as given, then the payload's length. The raw LZMA data
// follows it; WrapRegion with `deflated` false and extra_flags 0x02 makes
// head and data a container.
Bytes LzmaRegionHead(const uint8_t* props, uint64_t payload_length);

// Writes the digest fields and the SHA-256 of a complete container (header
// at its start, trailer at its end) in place.
void SealContainer(Bytes* container);

// The container of a payload: the payload deflated (options.deflate) or
// stored, wrapped by WrapRegion.
Bytes WriteContainer(const Bytes& payload, const ContainerOptions& options);

// A patch executable: the stub's bytes followed by the container.
Bytes WritePatchFile(const Bytes& stub, const Bytes& payload,
                     const ContainerOptions& options);

// Conveniences for building payloads and fixtures from text.
Bytes ToBytes(const std::string& s);
std::string ToString(const Bytes& b);

}  // namespace writer

#endif
