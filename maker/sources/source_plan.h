// Where each file of the new version is made from, in each old version.
//
// A patched file's source names any old file of the entry's group, not only
// the one at the entry's own path, so a file that moved, or was copied, costs
// a few bytes rather than its whole content. Per old version and new file,
// in this order:
//   1. the old file at the same path, when there is one;
//   2. an old file with the same bytes (size, then SHA-256): a move or a
//      copy; among several, the one whose path the new version no longer
//      has, then the one with the same name;
//   3. when most of an old folder's files turn up below one new folder,
//      their paths below it unchanged (found by step 2), the folder was
//      renamed or copied: the rest of its files pair with the new folder's
//      by that path, edited ones included;
//   4. look-alikes, for the encoder to try: old files of the same name
//      elsewhere, then old files whose sampled content shares the most
//      fingerprints with the new file's; a few at most, likeliest first.
// A file too small to be worth a source of its own (the entry's header and
// the source's name and record cost more than its bytes) gets none from
// steps 2 to 4.
//
// The plan only reads names, sizes and bytes; the encoder reads every
// source again and makes its delta from what it reads then, so a source is
// always the exact file the delta was checked against.
#ifndef SELFPATCH_MAKER_SOURCES_SOURCE_PLAN_H
#define SELFPATCH_MAKER_SOURCES_SOURCE_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "maker/walk/tree.h"

namespace maker {

enum class PickKind : uint8_t {
  kNone,       // the version holds nothing to make the file from
  kSamePath,   // the old file at the new file's path
  kSameBytes,  // the same bytes at another path: moved or copied
  kFolder,     // the same path below a renamed or copied folder
  kLookAlike,  // candidates to try, likeliest first
};

// Look-alikes by name offered at most, per version and file.
enum { kMaxPicks = 3 };

struct VersionSources {
  PickKind kind = PickKind::kNone;
  // One when settled; up to the plan's limit for look-alikes. Old files of
  // the version's tree.
  uint8_t count = 0;
  const TreeFile* picks[kMaxPicks] = {};

  bool empty() const { return count == 0; }
  void Add(const TreeFile* f) {
    if (count < kMaxPicks) picks[count++] = f;
  }
};

// One file's sources, per old version, oldest first: a view into the plan.
struct FileSources {
  VersionSources* first = nullptr;
  size_t count = 0;

  size_t size() const { return count; }
  VersionSources& operator[](size_t v) const { return first[v]; }
  VersionSources* begin() const { return first; }
  VersionSources* end() const { return first + count; }
};

struct PlanInput {
  std::vector<const Tree*> olds;  // oldest first
  const Tree* now = nullptr;
  // The group a path belongs to: a source names a file relative to the
  // entry's target folder, so it must lie in the entry's group.
  std::function<int(const std::string&)> group_of;
  // Look-alikes offered per version and file: by name (at most kMaxPicks),
  // and by content (only the best, as trying one costs a delta).
  size_t max_lookalikes = 3;
  size_t max_content_lookalikes = 1;
};

struct SourcePlan {
  size_t versions = 0;
  // Per file of the new version, in the tree's order, its versions' sources
  // one after another: file i, version v at i * versions + v.
  std::vector<VersionSources> sources;
  // Files of the new version at a path the newest old version lacks, made
  // from the same bytes elsewhere: moves (the old path is gone) and copies
  // (it stays); from a renamed folder's edited files; from look-alikes.
  size_t moved = 0, copied = 0, from_folder = 0, lookalike = 0;

  // The sources of the new tree's file i.
  FileSources Of(size_t i) {
    return FileSources{sources.data() + i * versions, versions};
  }
};

// MakeError (from reading a file) when a file changed after the scan.
SourcePlan PlanSources(const PlanInput& in);

// What a file's encoding reads: the new file and every old version. Calls
// f with the largest old file each version may give the file: the encoder
// holds one source per version at a time.
template <typename F>
void ForEachOld(const FileSources& sources, F f) {
  for (const VersionSources& vs : sources) {
    const TreeFile* big = nullptr;
    for (size_t k = 0; k < vs.count; k++)
      if (!big || vs.picks[k]->size > big->size) big = vs.picks[k];
    if (big) f(*big);
  }
}

// One source of a patched file's chain.
struct ChainLink {
  size_t version;
  std::string path;  // below the version folder
  std::vector<uint8_t> bytes;
  bool lookalike;  // a look-alike's; the only one offered is not judged here
};

// The chain a patched file's sources form, oldest first: per old version
// its pick (of several look-alikes the one that costs least, if it costs
// less than new_cost; a single one is taken untried, for the caller to
// judge once its delta is made), links with the same path and bytes taken
// where they last
// occur. A version whose file at the new path already is the new one needs
// no link. cost(from) estimates the bytes of a delta from `from` to the new
// file. Empty when no version needs a link; *any_source tells whether any
// version had something to make the file from (false: a new file). A file
// that no version holds at its path, and for which some version has no
// source, is a new file too: a new file reaches the users of every version.
std::vector<ChainLink> ChainFor(
    const std::string& path, const FileSources& sources,
    const std::vector<uint8_t>& now, size_t new_cost,
    const std::function<size_t(const std::vector<uint8_t>& from)>& cost,
    bool* any_source);

// Below this many bytes a file is shipped whole rather than made from a
// file elsewhere: a source's name and 32-byte record cost about as much.
enum { kMinMovedSize = 64 };

}  // namespace maker

#endif
