// What the container loader needs to know of the program in front of the
// container: where the program's own bytes end, and whether an Authenticode
// certificate table ends the file.
//
// Signing a patch executable (osslsigncode, signtool) pads the file to a
// multiple of 8 bytes with zeros, appends a certificate table and points the
// optional header's security directory (data directory 4) at it. The
// container then ends just before the padding rather than at the end of the
// file.
//
// Only what the file's headers state consistently is taken: a certificate
// table counts when the directory's range lies inside the file, starts at or
// after the end of the sections, ends exactly at the end of the file and
// begins with a WIN_CERTIFICATE header whose length fits the range. Anything
// else (no directory, a directory pointing elsewhere or past the end, a file
// that is not PE at all) reads as no certificate table, and the container is
// looked for at the end of the file as before. Every read is checked against
// the file size before it is made.
#ifndef SELFPATCH_CONTAINER_PE_IMAGE_H
#define SELFPATCH_CONTAINER_PE_IMAGE_H

#include <stdint.h>

#include "core/session.h"

enum {
  kPeSecurityDirectory = 4,
  kPeCertHeaderSize = 8,     // WIN_CERTIFICATE: dwLength, wRevision, wType
  kPeSignAlignment = 8,      // the table starts 8-byte aligned
  kPeMaxSections = 96,
};

struct PeImage {
  bool is_pe;
  // The end of the last section's raw data (0 when not PE): where a
  // container appended by the maker begins.
  uint32_t image_end;
  // The certificate table (both 0 when there is none that counts).
  uint32_t cert_offset;
  uint32_t cert_size;
};

// Reads the headers of the open file f of `size` bytes. What the file does
// not hold (a range past its end, a wrong signature) is taken as absent;
// false only when a seek or read the file should allow fails.
bool ReadPeImage(const Platform* os, PlatformFile f, uint32_t size,
                 PeImage* pe);

#endif
