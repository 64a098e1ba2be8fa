/*
 * Stops at the first failure: at least 0x40 bytes starting with MZ, a PE signature at the offset
 * stored at 0x3C, one of two accepted machine values, then the window class marker, searched
 * together with its terminating NUL.
 */
#include "maker/write/stub_check.h"

#include <string.h>

#include <algorithm>

#include "maker/walk/tree.h"

namespace maker {

void CheckStub(const std::vector<uint8_t>& stub, const std::string& path) {
  // The applier's window class (shell/window.cpp): every stub build has it,
  // other programs hardly ever.
  static const char kMarker[] = "Orvenda GUI";
  // Little-endian: the bytes 80 00 00 00 at 0x3C give a PE offset of 128.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; k--) v = v << 8 | stub[at + k];
    return v;
  };
  const char* why = nullptr;
  if (stub.size() < 0x40 || stub[0] != 'M' || stub[1] != 'Z') {
    why = "is not a Windows program (no MZ header)";
  } else {
    uint32_t pe = le(0x3C, 4);
    // The 6 bytes cover the signature and the two-byte machine field read next.
    if ((uint64_t)pe + 6 > stub.size() || memcmp(&stub[pe], "PE\0\0", 4) != 0)
      why = "is not a Windows program (no PE header)";
    else if (le(pe + 4, 2) != 0x14C && le(pe + 4, 2) != 0x8664)
      why = "is a Windows program for another processor";
    else if (std::search(stub.begin(), stub.end(), kMarker,
                         kMarker + sizeof kMarker) == stub.end())
      why = "is a Windows program, but not the selfpatch applier "
            "(build/win32/patch-stub.exe)";
  }
  if (why) throw MakeError("--stub " + path + " " + why);
}

}  // namespace maker
