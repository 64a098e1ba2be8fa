#include "maker/walk/file_list.h"

#include <ctype.h>

#include <algorithm>

#include "maker/walk/groups.h"
#include "maker/walk/payload_name.h"

namespace maker {

namespace {

// Every path of the trees once, in order, each as one of the files there.
std::vector<const TreeFile*> AllPaths(const std::vector<const Tree*>& trees) {
  std::vector<size_t> at(trees.size(), 0);  // the next file of each tree
  std::vector<const TreeFile*> out;
  for (;;) {
    const TreeFile* least = nullptr;
    for (size_t t = 0; t < trees.size(); t++)
      if (at[t] < trees[t]->size() &&
          (!least || (*trees[t])[at[t]].rel() < least->rel()))
        least = &(*trees[t])[at[t]];
    if (!least) return out;
    for (size_t t = 0; t < trees.size(); t++)
      if (at[t] < trees[t]->size() && (*trees[t])[at[t]].rel() == least->rel())
        at[t]++;
    out.push_back(least);
  }
}

// Windows folds case: two names that differ only in it are one file. Names
// the first such pair that the paths' order meets.
void CheckCaseFolds(const std::vector<const TreeFile*>& paths) {
  auto folded_less = [&](uint32_t a, uint32_t b) {
    std::string_view x = paths[a]->rel(), y = paths[b]->rel();
    for (size_t i = 0; i < x.size() && i < y.size(); i++) {
      int cx = tolower((unsigned char)x[i]), cy = tolower((unsigned char)y[i]);
      if (cx != cy) return cx < cy;
    }
    return x.size() < y.size();
  };
  // Each run of names that fold alike, in path order within the run.
  std::vector<uint32_t> order(paths.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (uint32_t)i;
  std::stable_sort(order.begin(), order.end(), folded_less);
  size_t first = 0, second = paths.size();
  for (size_t k = 0; k < order.size();) {
    size_t end = k + 1;
    while (end < order.size() && !folded_less(order[k], order[end])) end++;
    if (end - k >= 2 && order[k + 1] < second) {
      first = order[k];
      second = order[k + 1];
    }
    k = end;
  }
  if (second < paths.size())
    throw MakeError("the names " + std::string(paths[first]->rel()) + " and " +
                    std::string(paths[second]->rel()) +
                    " differ only in case; on Windows they are one file");
}

}  // namespace

void ListFiles(const Versions& v, Manifest* m, FileList* out) {
  Manifest& man = *m;
  const Tree& now = v.now;
  std::vector<FileJob>& jobs = out->jobs;
  std::vector<std::vector<std::string>>& removed = out->removed;
  // Every path of every version, placed in its group.
  std::vector<const TreeFile*> paths = AllPaths(v.all());
  // The files of the new version, in path order, then (below) by group.
  jobs.reserve(now.size());
  removed.assign(man.groups.size(), std::vector<std::string>());
  CheckCaseFolds(paths);
  for (const TreeFile* f : paths) {
    std::string p(f->rel());
    Placed pl = PlaceFile(man, p);
    if (pl.group < 0)
      throw MakeError(p + " lies in no group's folder of the manifest");
    GroupSpec& g = man.groups[pl.group];
    const TreeFile* in_now = now.Find(p);
    auto rule = g.files.find(pl.rel);
    if (!in_now) {
      // Gone from the new version: removed, whichever old version held it.
      removed[pl.group].push_back(pl.rel);
      if (rule != g.files.end()) rule->second.used = true;
      continue;
    }
    FileJob job;
    job.now = in_now;
    job.group = (uint32_t)pl.group;
    job.rel_at = (uint32_t)(p.size() - pl.rel.size());
    if (rule != g.files.end()) {
      job.rule = &rule->second;
      rule->second.used = true;
    }
    jobs.push_back(job);
  }
  // Group by group, each in path order: the order of the payload.
  if (man.groups.size() > 1)
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const FileJob& a, const FileJob& b) { return a.group < b.group; });
  paths.clear();
  paths.shrink_to_fit();
  for (const GroupSpec& g : man.groups)
    for (const auto& f : g.files)
      if (!f.second.used)
        throw MakeError("the manifest names " +
                        (g.folder.empty() ? f.first : g.folder + "/" + f.first) +
                        ", which no version holds");

  // Names first, so a bad one stops the run before any encoding.
  for (const FileJob& j : jobs) PayloadName(j.rel());
  for (auto& g : removed)
    for (const std::string& r : g) PayloadName(r);
}

}  // namespace maker
