// The version folders read: every old one and the new one, scanned once.
// What a patch cannot carry is refused here, or left out with a warning as
// the options say, and so is an output that would replace one of the
// inputs, before anything is written.
#ifndef SELFPATCH_MAKER_WALK_VERSIONS_H
#define SELFPATCH_MAKER_WALK_VERSIONS_H

#include <vector>

#include "maker/make_patch.h"
#include "maker/walk/tree.h"

namespace maker {

struct Versions {
  std::vector<Tree> olds;  // oldest first
  Tree now;

  // Every tree, the old ones first.
  std::vector<const Tree*> all() const;
};

// Fills *v in place: the files' records lead into its trees, which stay
// where they are for the rest of the run.
void ReadVersions(const MakeOptions& o, Versions* v);

}  // namespace maker

#endif
