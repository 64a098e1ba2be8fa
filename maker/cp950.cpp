/*
 * Converts text between UTF-8 and code page 950 using generated tables: kCp950Encode holds
 * (character, form) pairs sorted by character and is searched by binary search, and kCp950Decode
 * holds 128 single-byte entries followed by 157 entries per lead byte. In both tables 0 means no
 * mapping. Utf8ToCp950 checks and encodes one character at a time and throws TextError with the
 * line number. Cp950ToUtf8 tries a single byte first, then a pair, and writes U+FFFD for anything
 * left.
 */
#include "maker/cp950.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "cp950_table.h"

namespace maker {

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(const std::string& s, size_t i, unsigned* cp) {
  unsigned char c = (unsigned char)s[i];
  size_t n;
  unsigned u;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    u = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    u = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    u = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is rejected instead of being read past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char t = (unsigned char)s[i + k];
    if ((t & 0xC0) != 0x80) return 0;
    u = (u << 6) | (t & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && u < 0x800) || (n == 4 && (u < 0x10000 || u > 0x10FFFF)) ||
      (u >= 0xD800 && u <= 0xDFFF))
    return 0;
  *cp = u;
  return n;
}

// Counts the newlines before i, so numbering starts at 1: for "a\nb" at index 2 this gives 2.
int LineAt(const std::string& s, size_t i) {
  int line = 1;
  for (size_t k = 0; k < i; k++)
    if (s[k] == '\n') line++;
  return line;
}

// The code page 950 form of a character above U+007F, 0 when it has none.
unsigned Encode(unsigned cp) {
  if (cp > 0xFFFF) return 0;
  // lower_bound needs the table sorted by its first column; a character above U+FFFF cannot appear
  // in a 16-bit table.
  const uint16_t(*end)[2] = kCp950Encode + sizeof kCp950Encode / sizeof *kCp950Encode;
  const uint16_t(*at)[2] = std::lower_bound(
      kCp950Encode, end, cp,
      [](const uint16_t(&e)[2], unsigned c) { return e[0] < c; });
  return at != end && (*at)[0] == cp ? (*at)[1] : 0;
}

// The character of the byte b (>= 0x80) alone, or of b and trail.
unsigned DecodeByte(uint8_t b) { return kCp950Decode[b - 0x80]; }

unsigned DecodePair(uint8_t lead, uint8_t trail) {
  if (lead < 0x81 || lead > 0xFE) return 0;
  // Trail bytes 0x40–0x7E take columns 0–62 and 0xA1–0xFE take 63–156; lead 0x82 with trail 0xA1
  // reads entry 128 + 157 + 63 = 348.
  int column = trail >= 0x40 && trail <= 0x7E   ? trail - 0x40
               : trail >= 0xA1 && trail <= 0xFE ? trail - 0xA1 + 63
                                                : -1;
  if (column < 0) return 0;
  return kCp950Decode[128 + (lead - 0x81) * 157 + column];
}

void AppendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back((char)cp);
  } else if (cp < 0x800) {
    out->push_back((char)(0xC0 | cp >> 6));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  } else {
    out->push_back((char)(0xE0 | cp >> 12));
    out->push_back((char)(0x80 | (cp >> 6 & 0x3F)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf8ToCp950(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned cp;
    size_t n = Utf8Len(utf8, i, &cp);
    if (n == 0) {
      char b[8];
      snprintf(b, sizeof b, "0x%02X", (unsigned char)utf8[i]);
      throw TextError("line " + std::to_string(LineAt(utf8, i)) +
                      ": byte " + b + " is not UTF-8");
    }
    // Bytes below 0x80 are the same in both encodings and skip the table.
    if (n == 1) {
      out.push_back(utf8[i]);
      i++;
      continue;
    }
    unsigned form = Encode(cp);
    if (form == 0) {
      char b[16];
      snprintf(b, sizeof b, "U+%04X", cp);
      throw TextError("line " + std::to_string(LineAt(utf8, i)) + ": " + b +
                      " '" + utf8.substr(i, n) +
                      "' has no code page 950 form");
    }
    // A form above 0xFF is two bytes, lead byte first.
    if (form > 0xFF) out.push_back((char)(form >> 8));
    out.push_back((char)(form & 0xFF));
    i += n;
  }
  return out;
}

std::string Cp950ToUtf8(const std::string& cp950) {
  std::string out;
  out.reserve(cp950.size() * 3 / 2);
  for (size_t i = 0; i < cp950.size();) {
    uint8_t b = (uint8_t)cp950[i];
    unsigned cp = b < 0x80 ? b : DecodeByte(b);
    size_t n = 1;
    // A byte with no single-byte character is tried as a lead byte with its successor; the last
    // byte has no successor.
    if (b >= 0x80 && cp == 0 && i + 1 < cp950.size()) {
      cp = DecodePair(b, (uint8_t)cp950[i + 1]);
      n = 2;
    }
    // Only one byte is consumed, so a failed trail byte is read again on its own.
    if (b >= 0x80 && cp == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    AppendUtf8(&out, cp);
    i += n;
  }
  return out;
}

}  // namespace maker
