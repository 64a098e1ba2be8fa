// The line `selfpatch make` shows on how far a patch has come.
#ifndef SELFPATCH_MAKER_PROGRESS_LINE_H
#define SELFPATCH_MAKER_PROGRESS_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace maker {

// "37% of 1,103 MiB, 7,402 of 20,000 files, 0:12 left": bytes of work done
// of the total, files written, and the time left once `secs` have passed
// (from two seconds on).
std::string ProgressLine(uint64_t done, uint64_t total, size_t files_done,
                         size_t files, double secs);

}  // namespace maker

#endif
