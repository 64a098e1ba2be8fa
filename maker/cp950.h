// Text between UTF-8, as the maker's user writes it and the system names
// files, and code page 950 (Big5), as the applier shows and uses it.
//
// The conversion is the maker's own table (generated at build time from
// glibc's CP950, maker/gen_cp950.py), not the system's converter, so the
// Linux and the Windows tool turn the same names into the same bytes.
#ifndef SELFPATCH_MAKER_CP950_H
#define SELFPATCH_MAKER_CP950_H

#include <stdexcept>
#include <string>

namespace maker {

class TextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The code page 950 bytes of a UTF-8 text. A byte sequence that is not
// UTF-8, or a character that code page 950 lacks, throws TextError naming
// the character and its line ("line 3: U+00E9 'é' has no code page 950
// form").
std::string Utf8ToCp950(const std::string& utf8);

// Code page 950 bytes as UTF-8: each byte that starts no character of code
// page 950 (a lead byte without its trail byte, 0xFF, a pair the table
// lacks) becomes U+FFFD, and the next byte is read on its own.
std::string Cp950ToUtf8(const std::string& cp950);

}  // namespace maker

#endif
