// The patch file through the system layer: written beside its name, read
// back for the digest, and moved into place whole by Commit; given up (and
// removed) when destroyed before that.
#ifndef SELFPATCH_MAKER_WRITE_PATCH_FILE_H
#define SELFPATCH_MAKER_WRITE_PATCH_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "maker/walk/tree.h"
#include "maker/write/format/container_stream.h"
#include "platform/tool_os.h"

namespace maker {

class PatchFile : public writer::ContainerFile {
 public:
  explicit PatchFile(const std::string& out) : out_(out) {
    std::string why;
    if (!f_.Open(out, &why)) Fail(why);
  }
  void Append(const void* p, size_t n) override {
    std::string why;
    if (!f_.Write(p, n, &why)) Fail(why);
  }
  void WriteAt(uint64_t at, const void* p, size_t n) override {
    std::string why;
    if (!f_.WriteAt(at, p, n, &why)) Fail(why);
  }
  void ReadAt(uint64_t at, void* p, size_t n) override {
    std::string why;
    if (!f_.ReadAt(at, p, n, &why)) Fail(why);
  }
  uint64_t size() const override { return f_.size(); }
  void Commit(bool runnable) {
    std::string why;
    if (!f_.Commit(runnable, &why)) Fail(why);
  }
  // Drops everything written so far and starts the file again.
  void Restart() {
    std::string why;
    if (!f_.Open(out_, &why)) Fail(why);
  }

 private:
  [[noreturn]] void Fail(const std::string& why) {
    f_.Discard();
    throw MakeError("cannot write " + out_ + ": " + why);
  }
  std::string out_;
  tool_os::OutputFile f_;
};

}  // namespace maker

#endif
