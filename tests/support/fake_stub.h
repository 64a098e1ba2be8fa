// The smallest file the maker takes for --stub: MZ and PE headers for the
// i386, and the applier's window class name somewhere in the image. Tests
// that only need a stub in front of the container use it instead of a
// cross-compiled applier.
#ifndef SELFPATCH_TESTS_SUPPORT_FAKE_STUB_H
#define SELFPATCH_TESTS_SUPPORT_FAKE_STUB_H

#include <string>

inline std::string FakeStubImage(unsigned machine = 0x14C,
                                 const std::string& marker = "Orvenda GUI") {
  std::string image(0x80, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = 0x40;  // the PE header's offset
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  image[0x44] = (char)(machine & 0xFF);
  image[0x45] = (char)(machine >> 8);
  return image + marker + std::string(1, '\0');
}

#endif
