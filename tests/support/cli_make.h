// What the tests of `selfpatch make` share: make without its progress
// line, seeded bytes that do not compress, and a tree written from a map.
#ifndef SELFPATCH_TESTS_SUPPORT_CLI_MAKE_H
#define SELFPATCH_TESTS_SUPPORT_CLI_MAKE_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>

#include "cli/cmd_make.h"
#include "support/scratch_dir.h"

inline int MakeQuietly(int argc, char** argv, FILE* out, FILE* err) {
  return MakeMain(argc, argv, out, err, false);
}

inline std::string Pseudo(size_t n, uint32_t seed) {
  std::string s(n, 0);
  for (char& c : s) {
    seed = seed * 1664525 + 1013904223;
    c = (char)(seed >> 24);
  }
  return s;
}

// Writes each name (relative, '/' between folders) below root.
inline void Put(const ScratchDir& dir, const std::string& root,
                const std::map<std::string, std::string>& files) {
  for (const auto& f : files) dir.Write(root + "/" + f.first, f.second);
}

#endif
