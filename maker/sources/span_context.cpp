/*
 * Builds one span index per old version, each given an equal share of kSpanMarks marks.
 */
#include "maker/sources/span_context.h"

namespace maker {

void IndexSpans(const std::vector<Tree>& olds,
                const std::function<int(const std::string&)>& group_of,
                SpanContext* out) {
  for (const Tree& t : olds)
    out->index.push_back(
        std::make_unique<SpanIndex>(t, group_of, kSpanMarks / olds.size()));
}

}  // namespace maker
