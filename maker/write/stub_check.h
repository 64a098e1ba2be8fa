// The applier stub the patch file starts with, checked before it is used.
#ifndef SELFPATCH_MAKER_WRITE_STUB_CHECK_H
#define SELFPATCH_MAKER_WRITE_STUB_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

namespace maker {

// MakeError unless the stub is a Windows program image (MZ and PE headers)
// that carries the applier's own window class name, so that a wrong file
// is not put in front of the container.
void CheckStub(const std::vector<uint8_t>& stub, const std::string& path);

}  // namespace maker

#endif
