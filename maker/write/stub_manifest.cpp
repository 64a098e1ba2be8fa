/*
 * Raises the stub's execution level by overwriting the single asInvoker attribute with the
 * requireAdministrator one, padded to the same length, so no byte of the stub moves.
 */
#include "maker/write/stub_manifest.h"

#include <string.h>

#include <algorithm>

#include "maker/walk/tree.h"

namespace maker {

// Each ends in a space, which keeps the next attribute apart.
const char kLevelAsInvoker[] = "level=\"asInvoker\"            ";
const char kLevelRequireAdministrator[] = "level=\"requireAdministrator\" ";
static_assert(sizeof kLevelAsInvoker == sizeof kLevelRequireAdministrator,
              "the level is rewritten in place");

void ElevateStub(std::vector<uint8_t>* stub, const std::string& stub_name) {
  // Leaves out the terminating NUL, so the space padding is matched and overwritten too.
  const size_t n = sizeof kLevelAsInvoker - 1;
  const uint8_t* from = (const uint8_t*)kLevelAsInvoker;
  auto first = std::search(stub->begin(), stub->end(), from, from + n);
  if (first == stub->end())
    throw MakeError("--elevate: " + stub_name +
                    " has no manifest whose execution level can be raised "
                    "(a stub built from this source has one)");
  // The search resumes one byte past the first match, so any later copy is refused rather than
  // left as it is.
  if (std::search(first + 1, stub->end(), from, from + n) != stub->end())
    throw MakeError("--elevate: " + stub_name +
                    " holds the manifest's execution level more than once");
  memcpy(&*first, kLevelRequireAdministrator, n);
}

}  // namespace maker
