/*
 * Builds minimal PE images byte by byte, with the NT headers at kNt. Field offsets come from the
 * PE32 or PE32+ optional header layout. The security directory is data directory 4, and
 * AppendCertTable adds an aligned certificate table and points that directory at it.
 */
#include "support/pe_fixture.h"

#include <string.h>

namespace {

void Put16(PeBytes* b, size_t at, uint16_t v) {
  (*b)[at] = (uint8_t)v;
  (*b)[at + 1] = (uint8_t)(v >> 8);
}

void Put32(PeBytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[at + i] = (uint8_t)(v >> (8 * i));
}

const uint32_t kNt = 0x40;

// 96 (PE32) or 112 (PE32+) bytes of fixed fields, plus 16 data directories of 8 bytes each.
uint32_t OptionalSize(bool pe32plus) { return pe32plus ? 240 : 224; }

}  // namespace

PeBytes TinyPe(bool pe32plus) {
  PeBytes b(kTinyPeSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, 0x3C, kNt);
  memcpy(&b[kNt], "PE\0\0", 4);
  Put16(&b, kNt + 4, pe32plus ? 0x8664 : 0x014C);
  Put16(&b, kNt + 6, 1);  // sections
  Put16(&b, kNt + 20, (uint16_t)OptionalSize(pe32plus));
  Put16(&b, kNt + 22, 0x0102);  // executable, 32-bit machine
  uint32_t opt = kNt + 24;
  Put16(&b, opt, pe32plus ? 0x20B : 0x10B);
  // NumberOfRvaAndSizes is the last fixed field, right before the data directories.
  Put32(&b, opt + (pe32plus ? 108 : 92), 16);  // NumberOfRvaAndSizes
  uint32_t section = opt + OptionalSize(pe32plus);
  memcpy(&b[section], ".text", 5);
  Put32(&b, section + 8, 0x200);   // VirtualSize
  Put32(&b, section + 12, 0x1000); // VirtualAddress
  Put32(&b, section + 16, 0x200);  // SizeOfRawData
  Put32(&b, section + 20, 0x200);  // PointerToRawData
  // Gives the section non-zero contents that vary by position; 0xC3 ^ i is cut to its low byte.
  for (size_t i = 0x200; i < kTinyPeSize; i++) b[i] = (uint8_t)(0xC3 ^ i);
  return b;
}

uint32_t SecurityDirectoryAt(bool pe32plus) {
  return kNt + 24 + (pe32plus ? 112 : 96) + 8 * 4;
}

void SetSecurityDirectory(PeBytes* file, bool pe32plus, uint32_t offset,
                          uint32_t size) {
  Put32(file, SecurityDirectoryAt(pe32plus), offset);
  Put32(file, SecurityDirectoryAt(pe32plus) + 4, size);
}

// The header's length is the unpadded 8 + body, while the directory size is the padded size.
// Example: body 1001 gives len 1009, padded 1016; body 1000 gives 1008 for both.
uint32_t AppendCertTable(PeBytes* file, bool pe32plus, uint32_t body) {
  while (file->size() % 8) file->push_back(0);
  uint32_t at = (uint32_t)file->size();
  uint32_t len = 8 + body;
  uint32_t padded = (len + 7) & ~7u;
  file->resize(at + padded, 0);
  Put32(file, at, len);
  Put16(file, at + 4, 0x0200);
  Put16(file, at + 6, 0x0002);
  for (uint32_t i = 0; i < body; i++) (*file)[at + 8 + i] = (uint8_t)(0x30 + i * 7);
  SetSecurityDirectory(file, pe32plus, at, padded);
  return at;
}
