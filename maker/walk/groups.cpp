/*
 * Finds the group whose folder is the longest whole-segment prefix of the path, and an empty
 * folder matches any path: with folders "" and "sys", "sys/a.dll" goes to "sys" as "a.dll", while
 * "system/a.dll" goes to "" unchanged.
 */
#include "maker/walk/groups.h"

namespace maker {

Placed PlaceFile(const Manifest& m, const std::string& path) {
  Placed best;
  size_t best_len = 0;
  for (size_t g = 0; g < m.groups.size(); g++) {
    const std::string& f = m.groups[g].folder;
    bool inside = f.empty() ||
                  (path.size() > f.size() && path.compare(0, f.size(), f) == 0 &&
                   path[f.size()] == '/');
    if (!inside) continue;
    if (best.group < 0 || f.size() > best_len) {
      best.group = (int)g;
      best_len = f.size();
      best.rel = f.empty() ? path : path.substr(f.size() + 1);
    }
  }
  return best;
}

}  // namespace maker
