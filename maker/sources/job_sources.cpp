#include "maker/sources/job_sources.h"

namespace maker {

void SettleSources(const std::vector<FileJob>& jobs, const SourcesOf& sources_of,
                   const std::function<void(const std::string&)>& warn) {
  for (const FileJob& j : jobs) {
    FileSources fs = sources_of(j);
    // A manifest's holes name places in the file at this path: its
    // sources stay there.
    if (j.rule->has_hole || j.rule->has_source_holes)
      for (VersionSources& vs : fs)
        if (vs.kind != PickKind::kSamePath) vs = VersionSources();
    size_t missing = 0, present = 0;
    for (const VersionSources& vs : fs) {
      missing += vs.empty() ? 1 : 0;
      present += vs.kind == PickKind::kSamePath ? 1 : 0;
    }
    if (missing && present && warn)
      warn(j.path() + " is missing from " + std::to_string(missing) +
           " of the old versions; users of those get no copy of it");
  }
}

}  // namespace maker
