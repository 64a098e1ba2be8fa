#include "cli/reg_file.h"
#include "cli/run_registry.h"
#include "platform/posix_registry.h"

bool RunRegistryBegin(const char* file, std::string* error) {
  // The registry is what the file holds, or nothing.
  PosixRegClear();
  return !file || LoadRegFile(file, error);
}

bool RunRegistryEnd(const char* file, std::string* error) {
  return !file || SaveRegFile(file, error);
}
