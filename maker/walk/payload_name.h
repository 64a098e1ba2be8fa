// The names of the files as the payload stores them, and what Windows
// refuses in a name. Every name is checked while the folders are read, so
// that a bad one stops the run before any encoding.
#ifndef SELFPATCH_MAKER_WALK_PAYLOAD_NAME_H
#define SELFPATCH_MAKER_WALK_PAYLOAD_NAME_H

#include <string>

namespace maker {

// A path below a group folder ('/' separated, UTF-8) as the payload names
// it: code page 950, '\' between folders, at most 255 bytes. MakeError
// otherwise, and for characters Windows does not allow in names
// (\ : * ? " < > | and control characters).
std::string PayloadName(const std::string& rel);

// What Windows refuses in a name of code page 950 bytes ('\\' between
// folders): a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case,
// with or without an extension), a part ending in a dot or a space, or a
// character it does not allow. Empty when the name is fine.
std::string WindowsNameFault(const std::string& cp950);

}  // namespace maker

#endif
