// Files from DeltaOptions::stream_file on: made by the bounded encoder
// (maker/encode/stream_delta.h) from files read where it needs them, never
// held whole, and checked by the applier's rebuild as its output comes. A
// version's source is its first pick, matched by path or name only; holes
// and spans are not offered for such files.
#ifndef SELFPATCH_MAKER_ENCODE_LARGE_FILE_H
#define SELFPATCH_MAKER_ENCODE_LARGE_FILE_H

#include <stdint.h>

#include "maker/encode/delta_encoder.h"
#include "maker/encode/file_result.h"
#include "maker/sources/source_plan.h"
#include "maker/walk/file_list.h"
#include "maker/walk/groups.h"

namespace maker {

// Whether the file or any of its sources is large enough for the bounded
// encoder.
bool Streamed(const FileJob& job, const FileSources& sources,
              const DeltaOptions& dopt);

// The entry of such a file. MakeError when holes are asked for, when a file
// of 2 GiB or more has no source, or when the file changes while it is read.
FileResult EncodeLargeFile(const FileJob& job, const FileSources& sources,
                           const DeltaOptions& dopt, const RelOf& rel_of,
                           uint32_t stamp);

}  // namespace maker

#endif
