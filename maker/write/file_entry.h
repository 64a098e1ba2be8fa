// A file of the new version into the payload, as its encoding left it: a
// patched entry, a new file read again from the disk (with the same checks
// as the first time, so that a file that changed in between is refused),
// or nothing when it is the same everywhere.
#ifndef SELFPATCH_MAKER_WRITE_FILE_ENTRY_H
#define SELFPATCH_MAKER_WRITE_FILE_ENTRY_H

#include <stddef.h>

#include <functional>
#include <set>
#include <string>

#include "maker/encode/file_result.h"
#include "maker/make_patch.h"
#include "maker/walk/file_list.h"
#include "maker/walk/tree.h"
#include "maker/write/payload_out.h"

namespace maker {

// Rethrows the encoding's error. Counts the entry in *rep: the first file
// made from a path the new version lacks moved there, any other made from
// it is a copy (moved_from: the paths moved from so far). piece: the bytes
// of a new file as they go in.
void WriteFileEntry(const FileJob& job, FileResult* r, const Tree& now,
                    PayloadOut* out, std::set<std::string>* moved_from,
                    MakeReport* rep, const std::function<void(size_t)>& piece);

}  // namespace maker

#endif
