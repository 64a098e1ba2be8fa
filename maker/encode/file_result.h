// What the encoding of one file of the new version gives the writer.
#ifndef SELFPATCH_MAKER_ENCODE_FILE_RESULT_H
#define SELFPATCH_MAKER_ENCODE_FILE_RESULT_H

#include <string>

#include "maker/write/format/payload_builder.h"

namespace maker {

enum class Outcome { kUnchanged, kPatched, kNew };

struct FileResult {
  Outcome outcome = Outcome::kUnchanged;
  writer::PatchedFile patched;
  writer::NewFile added;
  std::string from;   // the newest source's path when it is not the file's
  std::string error;  // a MakeError's text
  std::string bug;    // a logic_error's text
};

}  // namespace maker

#endif
