// One old version's bytes a patched file's source starts from: one old
// file, or several joined into a span.
#ifndef SELFPATCH_MAKER_SOURCES_SOURCE_BYTES_H
#define SELFPATCH_MAKER_SOURCES_SOURCE_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "maker/walk/tree.h"

namespace maker {

struct SourceBytes {
  size_t version = 0;
  std::string path;  // below the version folder; unused for a span
  std::vector<const TreeFile*> span;  // empty: one file, at path
  std::vector<uint8_t> bytes;
};

// The files of version v read and joined, in order.
SourceBytes JoinedSource(size_t v, const std::vector<const TreeFile*>& files);

}  // namespace maker

#endif
