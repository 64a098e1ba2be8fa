// The payload's way into the patch file: the deflate region
// (maker/encode/region_stream.h) goes into the container as the payload's
// bytes come, and, unless the payload is stored or the format is the
// original one, the LZMA region (maker/encode/lzma_region.h) to a file of
// its own beside the patch. Finish keeps the smaller of the two.
#ifndef SELFPATCH_MAKER_WRITE_PAYLOAD_OUT_H
#define SELFPATCH_MAKER_WRITE_PAYLOAD_OUT_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maker/encode/lzma_region.h"
#include "maker/encode/region_stream.h"
#include "maker/make_patch.h"
#include "maker/task_pool.h"
#include "maker/write/format/container_stream.h"
#include "maker/write/patch_file.h"

namespace maker {

class PayloadOut {
 public:
  // The file holds the stub's bytes and nothing after them; the stub is
  // written again if Finish starts the file over. The options, the file
  // and the stub are the caller's, kept until Finish.
  PayloadOut(const MakeOptions& o, PatchFile* file,
             const std::vector<uint8_t>& stub, uint16_t notice_length,
             uint16_t description_length, TaskPool* pool);
  PayloadOut(const PayloadOut&) = delete;
  PayloadOut& operator=(const PayloadOut&) = delete;

  // MakeError when the payload would reach 4 GiB.
  void Add(const uint8_t* p, size_t n);
  void Add(const std::string& b) { Add((const uint8_t*)b.data(), b.size()); }

  // Ends both regions and writes the container with the smaller one, the
  // LZMA region read back by the loader's own decoder as it is copied in.
  // Fills the report's payload, region and container sizes; say tells
  // what it is doing.
  void Finish(MakeReport* rep, const std::function<void(const std::string&)>& say);

 private:
  void DropLzma();

  const MakeOptions& o_;
  PatchFile* file_;
  const std::vector<uint8_t>& stub_;
  const writer::ContainerOptions co_;
  writer::ContainerStream container_;
  RegionStream region_;
  std::unique_ptr<PatchFile> lzma_spool_;
  std::unique_ptr<LzmaStream> lzma_;
};

}  // namespace maker

#endif
