/*
 * Reads version v's files in order and appends their bytes into one buffer, leaving path empty.
 */
#include "maker/sources/source_bytes.h"

namespace maker {

SourceBytes JoinedSource(size_t v, const std::vector<const TreeFile*>& files) {
  SourceBytes s;
  s.version = v;
  s.span = files;
  for (const TreeFile* f : files) {
    std::vector<uint8_t> b = ReadTreeFile(*f);
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());
  }
  return s;
}

}  // namespace maker
