// Old files whose content a new file holds, found by content rather than by
// path: the candidates for a source that spans several old files.
//
// A gear hash rolled over the bytes marks places chosen by the bytes
// themselves (about one per KiB), so a block that moves within or between
// files keeps its marks. One index per old version holds the marks of its
// files, sorted, with the file each came from. A new file's marks are
// looked up in it; the old files are then taken greedily, each the one that
// holds the most marks not yet held by those taken before, while it adds a
// real share, up to the span limit. The span joins them in the order their
// content first turns up in the new file.
//
// Bounded: the index keeps at most max_marks marks (the marks are thinned,
// by asking more of the hash, until the version fits), marks that many
// files share tell nothing and are passed over, and a span joins at most
// max_bytes.
#ifndef SELFPATCH_MAKER_SOURCES_SPAN_PLAN_H
#define SELFPATCH_MAKER_SOURCES_SPAN_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "maker/walk/tree.h"

namespace maker {

class SpanIndex {
 public:
  // The files of `old` of at least kMinSpanFile bytes. group_of gives a
  // path's group (-1: none); a span only joins files of the new file's.
  SpanIndex(const Tree& old, const std::function<int(const std::string&)>& group_of,
            size_t max_marks);

  // The old files to join for `now` (of group `group`), in order; `seed`,
  // when given, is taken first (the file the source would name alone).
  // Fewer than two: no span is worth trying.
  std::vector<const TreeFile*> Pick(const std::vector<uint8_t>& now, int group,
                                    const TreeFile* seed, size_t max_files,
                                    uint64_t max_bytes) const;

  size_t marks() const { return marks_.size(); }
  int density_bits() const { return bits_; }

  enum { kMinSpanFile = 256 };

 private:
  std::vector<uint64_t> MarksOf(const std::vector<uint8_t>& d) const;

  int bits_ = 10;  // one mark per 2^bits bytes, about
  std::vector<std::pair<uint64_t, uint32_t>> marks_;  // sorted: mark, file
  std::vector<const TreeFile*> files_;
  std::vector<int> group_;
};

}  // namespace maker

#endif
