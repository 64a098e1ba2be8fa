// The spans the maker may try: one index of content marks per old version
// (maker/sources/span_plan.h), none with --classic-format (old appliers
// read no spans), and the bounds of what one span may join.
#ifndef SELFPATCH_MAKER_SOURCES_SPAN_CONTEXT_H
#define SELFPATCH_MAKER_SOURCES_SPAN_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maker/sources/span_plan.h"
#include "maker/walk/tree.h"

namespace maker {

struct SpanContext {
  std::vector<std::unique_ptr<SpanIndex>> index;  // per old version
};

// Marks of the old files' content kept for spans, all versions together
// (16 bytes each).
enum : size_t { kSpanMarks = 1u << 21 };

// Files joined by a span at most, and the bytes they may join: the encoder
// holds the joined bytes and their index beside the new file, so they stay
// near the new file's size (past the encoder's large-file size its index
// costs a quarter of a byte per byte).
enum { kSpanFilesTried = 8 };
inline uint64_t SpanByteLimit(uint64_t new_size) {
  return std::min<uint64_t>(std::max<uint64_t>(2 * new_size, 8u << 20), 64u << 20);
}

// Indexes every old version, the marks bounded over all of them together.
void IndexSpans(const std::vector<Tree>& olds,
                const std::function<int(const std::string&)>& group_of,
                SpanContext* out);

}  // namespace maker

#endif
