// The registry that apply and check run the patch with.
//
// On Linux it is the POSIX table's registry in memory: empty, or what the
// --registry FILE.reg holds, written back to the file after an apply run
// (run_registry_memory.cpp). On Windows it is the system's own registry,
// the one the Windows program writes to (run_registry_system.cpp).
#ifndef SELFPATCH_CLI_RUN_REGISTRY_H
#define SELFPATCH_CLI_RUN_REGISTRY_H

#include <string>

// Before the run; file is --registry's value or null. False with *error
// when the registry cannot be set up that way.
bool RunRegistryBegin(const char* file, std::string* error);

// After an apply run: the registry written back where it came from. False
// with *error when that fails.
bool RunRegistryEnd(const char* file, std::string* error);

#endif
