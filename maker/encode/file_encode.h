// The entry of one file of the new version: a patched file made from the
// chain of its sources (maker/sources/source_plan.h), each step's delta
// checked; or, where the old versions hold nothing to make it from, or a
// look-alike's delta costs more than the file itself, a new file. Sources
// that join several old files (spans) are tried where they may make the
// entry smaller.
#ifndef SELFPATCH_MAKER_ENCODE_FILE_ENCODE_H
#define SELFPATCH_MAKER_ENCODE_FILE_ENCODE_H

#include "maker/encode/delta_encoder.h"
#include "maker/encode/file_result.h"
#include "maker/sources/source_plan.h"
#include "maker/sources/span_context.h"
#include "maker/walk/file_list.h"
#include "maker/walk/groups.h"

namespace maker {

// spans: null when none may be tried. MakeError for an input that cannot
// be used, std::logic_error when a delta does not rebuild its file.
FileResult EncodeFile(const FileJob& job, const FileSources& sources,
                      const DeltaOptions& dopt, const RelOf& rel_of,
                      const SpanContext* spans);

}  // namespace maker

#endif
