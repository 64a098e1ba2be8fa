// One step of a patched file's chain: the delta from one content to the
// next, checked by the applier's own rebuild, as a source of the entry.
#ifndef SELFPATCH_MAKER_ENCODE_DELTA_STEP_H
#define SELFPATCH_MAKER_ENCODE_DELTA_STEP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "maker/encode/delta_encoder.h"
#include "maker/walk/manifest.h"
#include "maker/write/format/payload_builder.h"

namespace maker {

// The CRC register of the bytes, those in the hole left out, as the
// applier computes a file's checksum.
uint32_t CrcOutsideHole(const std::vector<uint8_t>& d, HoleSpec hole);

// The delta from `from` to `to`, checked by the applier's own rebuild. The
// bytes in `to_hole` may come out as the user's own (copied from
// `from_hole`), so they are left out of the comparison, as the applier
// leaves them out of its checksum. std::logic_error naming `path` when the
// delta does not rebuild `to`.
writer::PatchedSource DeltaStep(const std::vector<uint8_t>& from,
                                const std::vector<uint8_t>& to,
                                HoleSpec from_hole, HoleSpec to_hole,
                                const DeltaOptions& base,
                                const std::string& path);

}  // namespace maker

#endif
