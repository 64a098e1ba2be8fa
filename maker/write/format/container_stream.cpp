/*
 * Streams one container into a caller-owned file. The constructor appends the header with zero
 * digest fields and notes in start_ where it began, so any stub bytes before it are outside the
 * container. Region appends pieces and counts them. Finish appends the trailer and, when a digest
 * is wanted, hashes the container by reading it back from the file, then rewrites the header at
 * start_.
 */
#include "maker/write/format/container_stream.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "container/digest.h"
#include "core/sha256.h"

namespace writer {

namespace {

const size_t kHeaderSize = 78;
const size_t kTrailerSize = 8;

void PutLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

ContainerStream::ContainerStream(ContainerFile* file, bool deflated,
                                 const ContainerOptions& options)
    : file_(file), start_(file->size()), options_(options) {
  memset(header_, 0, sizeof header_);
  PutLe32(header_, options.header_magic);
  // Bit 0 comes only from deflated; the other bits come from extra_flags.
  header_[9] = (uint8_t)((options.extra_flags & ~1u) | (deflated ? 1u : 0u));
  header_[74] = (uint8_t)options.notice_length;
  header_[75] = (uint8_t)(options.notice_length >> 8);
  header_[76] = (uint8_t)options.description_length;
  header_[77] = (uint8_t)(options.description_length >> 8);
  // The digest fields stay zero until the length is known.
  file_->Append(header_, sizeof header_);
}

void ContainerStream::Region(const uint8_t* p, size_t n) {
  // The limit keeps header, region and trailer within 32 bits: the region may be at most
  // 0xFFFFFFFF - 86 bytes.
  if (region_ + n > 0xFFFFFFFFull - kHeaderSize - kTrailerSize)
    throw std::length_error("container longer than 4 GiB");
  file_->Append(p, n);
  region_ += n;
}

uint64_t ContainerStream::size() const {
  return kHeaderSize + region_ + (finished_ ? kTrailerSize : 0);
}

void ContainerStream::Finish() {
  // The cast holds because Region kept the total within 32 bits.
  uint32_t n = (uint32_t)(kHeaderSize + region_ + kTrailerSize);
  uint8_t trailer[kTrailerSize];
  PutLe32(trailer, n);
  PutLe32(trailer + 4, options_.trailer_magic);
  file_->Append(trailer, sizeof trailer);
  finished_ = true;
  if (!options_.digest) return;
  PutDigestFields(header_, n);
  Sha256 h;
  Sha256Init(&h);
  // The header is hashed from the in-memory copy, which now holds the digest fields, while the
  // file's header still has zeros there. The rest is read back in 1 MiB chunks. For example, a 3
  // MiB region gives four reads: three of 1 MiB, then 8 bytes for the trailer.
  Sha256Update(&h, header_, (uint32_t)kHeaderSize);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t at = kHeaderSize; at < n;) {
    size_t k = (size_t)std::min<uint64_t>(buf.size(), n - at);
    file_->ReadAt(start_ + at, buf.data(), k);
    Sha256Update(&h, buf.data(), (uint32_t)k);
    at += k;
  }
  Sha256Final(&h, header_ + kDigestOffset);
  // Only the header is rewritten; region and trailer stay as appended.
  file_->WriteAt(start_, header_, kHeaderSize);
}

}  // namespace writer
