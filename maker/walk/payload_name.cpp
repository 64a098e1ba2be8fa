#include "maker/walk/payload_name.h"

#include <ctype.h>
#include <string.h>

#include "maker/cp950.h"
#include "maker/walk/tree.h"
#include "payload/entry_pass.h"

namespace maker {

std::string WindowsNameFault(const std::string& cp950) {
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  size_t i = 0;
  // The loop runs while i <= size so that a trailing '\\' or an empty name still gives an empty
  // last part to check; the i++ at the end then takes i past size and stops it.
  while (i <= cp950.size()) {
    // One part, walked character by character: the second byte of a
    // double-byte character may be '\\' or '|' and is neither.
    size_t start = i;
    bool bad_char = false;
    char shown = 0;
    size_t last_char = std::string::npos;
    while (i < cp950.size() && cp950[i] != '\\') {
      unsigned char c = (unsigned char)cp950[i];
      last_char = i;
      // A lead byte with a byte after it consumes both, so the trail byte is never tested as a
      // character of its own; a lone lead byte at the very end is tested as itself.
      if (c >= 0x81 && c <= 0xFE && i + 1 < cp950.size()) {
        i += 2;
        continue;
      }
      if (c < 0x20 || strchr("/:*?\"<>|", c)) {
        bad_char = true;
        if (!shown) shown = (char)c;
      }
      i++;
    }
    std::string part = cp950.substr(start, i - start);
    if (bad_char)
      return "holds a character (" +
             (shown < 0x20 ? std::string("a control character")
                           : std::string(1, shown)) +
             ") that Windows does not allow in a name";
    // last_char == i - 1 holds only when the part's last character is a single byte, so a
    // double-byte character is never taken for a trailing dot or space; "." and ".." are left
    // alone.
    if (last_char != std::string::npos && last_char == i - 1 &&
        (part.back() == '.' || part.back() == ' ') && part != "." &&
        part != "..")
      return std::string("ends in ") +
             (part.back() == '.' ? "a dot" : "a space") +
             ", which Windows drops from names";
    // The part before the first dot, trailing spaces trimmed, is what
    // Windows compares with its device names.
    std::string stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = (char)toupper((unsigned char)c);
    bool device = false;
    for (const char* d : kDevices) device = device || stem == d;
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 ||
                             stem.compare(0, 3, "LPT") == 0) &&
        stem[3] >= '1' && stem[3] <= '9')
      device = true;
    if (device)
      return "uses " + part + ", a name Windows keeps for the device " + stem;
    i++;  // past the separator
  }
  return "";
}

// Forbidden characters are checked on the UTF-8 text, before conversion, so the message shows the
// user's own character; '/' is let through here because it separates folders and becomes '\\'
// below.
std::string PayloadName(const std::string& rel) {
  // Characters Windows does not allow in a name; a '\\' would even become a
  // folder separator in the payload.
  for (unsigned char c : rel)
    if (c < 0x20 || strchr("\\:*?\"<>|", c))
      throw MakeError("the name " + rel + " holds a character (" +
                      (c < 0x20 ? std::string("a control character")
                                : std::string(1, (char)c)) +
                      ") that Windows does not allow in a name");
  std::string name;
  try {
    name = Utf8ToCp950(rel);
  } catch (const TextError& e) {
    std::string why = e.what();
    // The converter's messages begin with a line number, which means nothing for a single name, so
    // that prefix is removed.
    if (why.compare(0, 8, "line 1: ") == 0) why.erase(0, 8);
    throw MakeError("the name " + rel + " cannot be stored: " + why +
                    "; leave it out with --exclude");
  }
  for (char& c : name)
    if (c == '/') c = '\\';
  if (name.size() > 255)
    throw MakeError("the name " + rel + " needs " + std::to_string(name.size()) +
                    " bytes in code page 950; the applier takes at most 255");
  if (!PayloadNameStaysInside(name.c_str(), (int32_t)name.size()))
    throw MakeError("the name " + rel + " is not one the applier accepts");
  std::string fault = WindowsNameFault(name);
  if (!fault.empty())
    throw MakeError("the name " + rel + " " + fault +
                    "; rename it or leave it out with --exclude");
  return name;
}

}  // namespace maker
