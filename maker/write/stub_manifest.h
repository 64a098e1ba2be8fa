// The execution level in the applier stub's application manifest
// (shell/patch_stub.rc): "asInvoker" as built, "requireAdministrator" when
// the patch is made with --elevate.
//
// The stub's manifest holds the level attribute followed by spaces, so that
// both forms are the same length: the maker rewrites it in place, and the
// resource's size and everything after it stay as they are. The attribute
// is found as a byte string that must occur exactly once in the stub.
#ifndef SELFPATCH_MAKER_WRITE_STUB_MANIFEST_H
#define SELFPATCH_MAKER_WRITE_STUB_MANIFEST_H

#include <stdint.h>

#include <string>
#include <vector>

namespace maker {

// The two forms, of equal length.
extern const char kLevelAsInvoker[];
extern const char kLevelRequireAdministrator[];

// Rewrites the stub's level to requireAdministrator. MakeError (naming
// `stub_name`) when the stub holds the asInvoker form other than exactly
// once: a stub without this manifest, or one already rewritten.
void ElevateStub(std::vector<uint8_t>* stub, const std::string& stub_name);

}  // namespace maker

#endif
