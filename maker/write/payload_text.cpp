/*
 * Normalises the text in a fixed order: it drops the byte order mark and turns CR and CRLF into
 * LF, converts to code page 950, checks for NUL, for "#%" in a notice and for length, and only
 * then turns the line breaks into NUL.
 */
#include "maker/write/payload_text.h"

#include <algorithm>

#include "maker/cp950.h"
#include "maker/walk/tree.h"

namespace maker {

namespace {

// The most the applier shows of either text.
enum { kMaxText = 1000 };

}  // namespace

std::string PayloadText(const std::string& utf8, const std::string& source,
                        bool notice) {
  std::string t = utf8;
  if (t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  std::string unix_lines;
  for (size_t i = 0; i < t.size(); i++) {
    // A CR before LF is dropped and a lone CR becomes LF: "a\r\nb\rc" gives "a\nb\nc".
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    unix_lines.push_back(t[i] == '\r' ? '\n' : t[i]);
  }
  while (!unix_lines.empty() && unix_lines.back() == '\n') unix_lines.pop_back();
  std::string b;
  try {
    b = Utf8ToCp950(unix_lines);
  } catch (const TextError& e) {
    throw MakeError(source + ": " + e.what());
  }
  if (b.find('\0') != std::string::npos)
    throw MakeError(source + ": holds a NUL character");
  if (notice) {
    size_t at = b.find("#%");
    if (at != std::string::npos) {
      int line = 1 + (int)std::count(b.begin(), b.begin() + at, '\n');
      throw MakeError(source + ": line " + std::to_string(line) +
                      ": \"#%\" would end the notice there");
    }
  }
  if (b.size() > kMaxText)
    throw MakeError(source + ": " + std::to_string(b.size()) +
                    " bytes in code page 950; the applier shows at most " +
                    std::to_string((int)kMaxText));
  for (char& c : b)
    if (c == '\n') c = '\0';
  return b;
}

}  // namespace maker
