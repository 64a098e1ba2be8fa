/*
 * Windows build of the run registry: it sets up no file, refuses a --registry file, and does
 * nothing at the end.
 */
#include "cli/run_registry.h"

bool RunRegistryBegin(const char* file, std::string* error) {
  if (!file) return true;
  *error = std::string("--registry ") + file +
           ": on Windows the patch reads and writes the system's registry; "
           "a .reg file stands in for it on Linux only";
  return false;
}

bool RunRegistryEnd(const char*, std::string*) { return true; }
