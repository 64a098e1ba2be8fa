// The maker's check of every delta it writes: the applier's own command
// loop (delta/rebuild.h) run over the old bytes and the streams, its output
// compared with the new file as it is written instead of being kept, so a
// large file costs no third copy in memory.
#ifndef SELFPATCH_MAKER_ENCODE_REBUILD_CHECK_H
#define SELFPATCH_MAKER_ENCODE_REBUILD_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "delta/source_record.h"
#include "messages/codes.h"

namespace maker {

struct RebuildCheckInput {
  const SourceRecord* record;
  const uint8_t* streams;  // the five streams back to back
  size_t streams_len;
  const uint8_t* from;
  uint32_t from_size;
  const uint8_t* to;  // what the rebuild must give
  uint32_t to_size;
  // Output bytes that may differ from `to` (the new file's CRC hole).
  uint32_t hole_offset = 0;
  uint32_t hole_length = 0;
  // Output bytes written so far; may be empty.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// True when the rebuild ends with 0 and gives exactly `to` (outside the
// hole), with the CRC register and byte count to match. *code receives the
// rebuild's result (38 when it was stopped at the first differing byte).
bool CheckRebuild(const RebuildCheckInput& in, MsgCode* code);

// A file of a spanned source's list, as the list states it.
struct RebuildCheckSpanFile {
  uint32_t size;
  uint32_t checksum;
};

// True when a span list describes `from`, the bytes the source's delta was
// made from (and CheckRebuild checked): its files' sizes add up to them,
// each file's checksum is that of its part, and the record states their
// size and checksum, as the applier reads them. The applier refuses a list
// of fewer than 2 or more than 16 files, so those fail here too.
bool CheckSpan(const std::vector<RebuildCheckSpanFile>& files,
               const uint8_t* from, uint32_t from_size,
               const SourceRecord& record);

}  // namespace maker

#endif
