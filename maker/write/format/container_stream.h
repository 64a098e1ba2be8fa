// Writing a patch file front to back without holding it in memory: the
// stub's bytes, the container header, the payload region as it is made,
// the trailer. The header's digest fields depend on the whole container, so
// Finish writes them last, in place, from a read of the container back from
// the file. The bytes are those WrapRegion (container_writer.h) makes of
// the same region.
//
// Use:
//   ContainerStream c(&file, deflated, options);  // at the file's end
//   c.Region(bytes, n); ...                       // any number of pieces
//   c.Finish();
//
// The file is the caller's (the maker writes it through the system layer,
// beside its final name, and moves it into place when complete).
#ifndef SELFPATCH_MAKER_WRITE_FORMAT_CONTAINER_STREAM_H
#define SELFPATCH_MAKER_WRITE_FORMAT_CONTAINER_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "maker/write/format/container_writer.h"

namespace writer {

// What the stream needs of its file: appending, and reading back and
// patching in place what it wrote. Failures throw, as the file chooses.
class ContainerFile {
 public:
  virtual ~ContainerFile() {}
  virtual void Append(const void* p, size_t n) = 0;
  virtual void WriteAt(uint64_t at, const void* p, size_t n) = 0;
  virtual void ReadAt(uint64_t at, void* p, size_t n) = 0;
  virtual uint64_t size() const = 0;
};

class ContainerStream {
 public:
  // Writes the header at the file's current end; `deflated` sets flag bit 0.
  ContainerStream(ContainerFile* file, bool deflated,
                  const ContainerOptions& options);
  // Appends region bytes. Throws std::length_error when the container
  // would no longer fit 32 bits.
  void Region(const uint8_t* p, size_t n);
  // The trailer, then the header's digest fields in place.
  void Finish();
  uint64_t size() const;  // header, region so far, and trailer once finished

 private:
  ContainerFile* file_;
  uint64_t start_;
  uint64_t region_ = 0;
  uint8_t header_[78];
  ContainerOptions options_;
  bool finished_ = false;
};

}  // namespace writer

#endif
