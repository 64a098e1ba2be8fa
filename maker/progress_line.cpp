/*
 * Builds the one-line progress report from byte and file counts; the time left assumes the
 * remaining work goes at the rate seen so far.
 */
#include "maker/progress_line.h"

#include <stdio.h>

#include <cmath>

namespace maker {

namespace {

std::string Thousands(uint64_t v) {
  std::string s = std::to_string(v);
  // Inserts a comma every three digits from the right, so 1103 gives 1,103.
  for (int at = (int)s.size() - 3; at > 0; at -= 3) s.insert((size_t)at, ",");
  return s;
}

}  // namespace

std::string ProgressLine(uint64_t done, uint64_t total, size_t files_done,
                         size_t files, double secs) {
  int pct = total ? (int)(done * 100 / total) : 100;
  // The total rounds up to whole MiB, so any nonzero total shows at least 1.
  std::string line = std::to_string(pct) + "% of " +
                     Thousands((total + (1 << 20) - 1) >> 20) + " MiB, " +
                     Thousands(files_done) + " of " + Thousands(files) +
                     " files";
  if (done > 0 && secs >= 2 && done < total) {
    // Elapsed time is scaled by remaining over done work: 10 s for 25 of 100 bytes gives 30 s
    // left.
    uint64_t left = (uint64_t)llround(secs * (double)(total - done) / (double)done);
    char buf[32];
    if (left >= 3600)
      snprintf(buf, sizeof buf, "%u:%02u:%02u", (unsigned)(left / 3600),
               (unsigned)(left / 60 % 60), (unsigned)(left % 60));
    else
      snprintf(buf, sizeof buf, "%u:%02u", (unsigned)(left / 60),
               (unsigned)(left % 60));
    line += std::string(", ") + buf + " left";
  }
  return line;
}

}  // namespace maker
