// Writing a patch file front to back without holding it in memory: the
// stub's bytes, the container header, the payload region as it is made,
// the trailer. The header's digest fields depend on the whole container, so
// Finish writes them last, in place, from a read of the container back from
// the file. The bytes are those WrapRegion (container_writer.h) makes of
// the same region.
//
// The file is written under a temporary name beside the target and renamed
// over it only when complete; until then the target is untouched, and a
// file given up (an error, the object destroyed without Commit) is removed.
//
// Use:
//   OutputFile f(target, temporary);
//   f.Write(stub...);                       // optional
//   ContainerStream c(&f, deflated, options);
//   c.Region(bytes, n); ...                 // any number of pieces
//   c.Finish();
//   f.Close(); f.Commit();
//
// Errors of the file system throw OutputError naming the file and the
// reason (a full disk, a missing folder, ...).
#ifndef SELFPATCH_MAKER_WRITER_CONTAINER_STREAM_H
#define SELFPATCH_MAKER_WRITER_CONTAINER_STREAM_H

#include <stdint.h>
#include <stdio.h>

#include <stdexcept>
#include <string>

#include "maker/writer/container_writer.h"

namespace writer {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The only file calls of the patch writer: a temporary file written in
// order, read back and patched in place, then renamed over the target.
class OutputFile {
 public:
  // Creates (or truncates) `temporary`; names `target` in errors.
  OutputFile(const std::string& target, const std::string& temporary);
  // Removes the temporary file unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const void* p, size_t n);  // at the end
  void WriteAt(uint64_t at, const void* p, size_t n);
  void ReadAt(uint64_t at, void* p, size_t n);
  uint64_t size() const { return size_; }
  // Flushes and closes; the file stays under its temporary name.
  void Close();
  // Renames the closed file over the target.
  void Commit();
  const std::string& temporary() const { return temporary_; }

 private:
  [[noreturn]] void Fail(const std::string& what);

  std::string target_, temporary_;
  FILE* f_ = nullptr;
  uint64_t size_ = 0;
  bool at_end_ = true;
  bool committed_ = false;
};

class ContainerStream {
 public:
  // Writes the header at the file's current end; `deflated` sets flag bit 0.
  ContainerStream(OutputFile* file, bool deflated,
                  const ContainerOptions& options);
  // Appends region bytes. Throws std::length_error when the container
  // would no longer fit 32 bits.
  void Region(const uint8_t* p, size_t n);
  // The trailer, then the header's digest fields in place.
  void Finish();
  uint64_t size() const;  // header, region so far, and trailer once finished

 private:
  OutputFile* file_;
  uint64_t start_;
  uint64_t region_ = 0;
  uint8_t header_[78];
  ContainerOptions options_;
  bool finished_ = false;
};

}  // namespace writer

#endif
