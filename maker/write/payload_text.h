// The notice and the description as the payload carries them.
#ifndef SELFPATCH_MAKER_WRITE_PAYLOAD_TEXT_H
#define SELFPATCH_MAKER_WRITE_PAYLOAD_TEXT_H

#include <string>

namespace maker {

// A notice or description file's UTF-8 text as the applier shows it: code
// page 950, line breaks as NUL bytes (the applier's line break in both
// texts), a leading byte order mark and trailing line breaks dropped.
// MakeError names the file and line of a character code page 950 lacks, a
// notice holding "#%" (the applier would end the text there), and a text
// longer than the applier's 1000 bytes.
std::string PayloadText(const std::string& utf8, const std::string& source,
                        bool notice);

}  // namespace maker

#endif
