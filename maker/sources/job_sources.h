// The plan's sources (maker/sources/source_plan.h) as the jobs take them.
#ifndef SELFPATCH_MAKER_SOURCES_JOB_SOURCES_H
#define SELFPATCH_MAKER_SOURCES_JOB_SOURCES_H

#include <functional>
#include <string>
#include <vector>

#include "maker/sources/source_plan.h"
#include "maker/walk/file_list.h"

namespace maker {

// A job's sources: a view into the plan.
using SourcesOf = std::function<FileSources(const FileJob&)>;

// A file whose manifest rule names holes keeps only the sources at its own
// path, as the holes name places in that file; the others are dropped from
// the plan. Then warns of each file some old versions lack while others
// hold it at its path: the users of those get no copy of it.
void SettleSources(const std::vector<FileJob>& jobs, const SourcesOf& sources_of,
                   const std::function<void(const std::string&)>& warn);

}  // namespace maker

#endif
