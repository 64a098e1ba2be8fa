#include "maker/write/payload_items.h"

#include <stddef.h>

#include <algorithm>
#include <string>

namespace maker {

std::vector<PayloadItem> PayloadOrder(const Manifest& man, FileList* files) {
  const std::vector<FileJob>& jobs = files->jobs;
  std::vector<std::vector<std::string>>& removed = files->removed;
  std::vector<PayloadItem> items;
  {
    size_t count = 0;
    for (uint32_t gi = 0; gi < man.groups.size(); gi++)
      count += 2 + removed[gi].size() + man.groups[gi].registry.size();
    items.reserve(count + jobs.size());
  }
  size_t f = 0;  // the next file: `jobs` holds them group by group
  for (uint32_t gi = 0; gi < man.groups.size(); gi++) {
    items.push_back({kHead, gi, 0});
    // Files and removals merged in name order (each list is sorted).
    std::vector<std::string>& gone = removed[gi];
    size_t r = 0;
    for (;;) {
      bool file_left = f < jobs.size() && jobs[f].group == gi;
      if (r == gone.size() && !file_left) break;
      if (!file_left || (r < gone.size() && gone[r] < jobs[f].rel())) {
        items.push_back({kRemovedItem, gi, (uint32_t)r++});
        continue;
      }
      // A folder of an old version that is this file in the new one: the
      // files removed from below it come first, so that the applier has
      // emptied the folder when the file takes its place. They lie side by
      // side in the sorted list, after the file's own name.
      const std::string below = std::string(jobs[f].rel()) + "/";
      auto lo = std::lower_bound(gone.begin() + (std::ptrdiff_t)r, gone.end(), below);
      auto hi = lo;
      while (hi != gone.end() && hi->compare(0, below.size(), below) == 0) ++hi;
      if (lo != hi) {
        std::rotate(gone.begin() + (std::ptrdiff_t)r, lo, hi);
        for (size_t n = (size_t)(hi - lo); n > 0; n--)
          items.push_back({kRemovedItem, gi, (uint32_t)r++});
      }
      items.push_back({kFileItem, gi, (uint32_t)f++});
    }
    for (size_t k = 0; k < man.groups[gi].registry.size(); k++)
      items.push_back({kRegistryItem, gi, (uint32_t)k});
    items.push_back({kEnd, gi, 0});
  }
  return items;
}

}  // namespace maker
