// Small PE files for the loader's look at the program in front of the
// container: headers and one section, and what signing appends to them.
#ifndef SELFPATCH_TESTS_SUPPORT_PE_FIXTURE_H
#define SELFPATCH_TESTS_SUPPORT_PE_FIXTURE_H

#include <stdint.h>

#include <vector>

typedef std::vector<uint8_t> PeBytes;

enum { kTinyPeSize = 0x400 };  // headers 0x200, one section 0x200

// A PE32 (or PE32+) file of kTinyPeSize bytes: DOS header, "PE\0\0", file
// header, optional header with 16 data directories (all zero), one section
// whose raw data ends the file.
PeBytes TinyPe(bool pe32plus);

// The file offset of the security directory entry (offset, size) of a
// TinyPe.
uint32_t SecurityDirectoryAt(bool pe32plus);
void SetSecurityDirectory(PeBytes* file, bool pe32plus, uint32_t offset,
                          uint32_t size);

// What osslsigncode does to the file: zeros up to a multiple of 8, then a
// certificate table (a WIN_CERTIFICATE header, revision 2.0, type PKCS#7,
// and `body` bytes of pseudo-signature, padded to 8), and the security
// directory pointed at it. Returns the table's offset.
uint32_t AppendCertTable(PeBytes* file, bool pe32plus, uint32_t body = 1000);

#endif
