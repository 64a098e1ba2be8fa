// Where a payload's bytes go, for `selfpatch info --breakdown`: the entry
// headers and names, the delta control (command, flag and sign streams),
// the bytes changed in place (trailers), the inserted bytes, and new files
// carried whole. Each part is given raw and as LZMA would hold it alone;
// the parts compress together into less than the sum, since the payload's
// window reaches across them, so the alone figures rank the parts rather
// than add up to the container.
#ifndef SELFPATCH_CLI_INFO_BREAKDOWN_H
#define SELFPATCH_CLI_INFO_BREAKDOWN_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "cli/info_payload.h"

enum BreakdownPart {
  kPartHeaders,   // everything the parts below leave: records, names, scripts
  kPartControl,   // command, flag and sign streams
  kPartChanged,   // trailer stream
  kPartInserted,  // insert stream
  kPartNewFiles,  // new files' data
  kPartCount
};

struct PayloadBreakdown {
  uint64_t raw[kPartCount] = {};
  uint64_t alone[kPartCount] = {};  // LZMA over the part's bytes alone
  uint64_t payload = 0;
};

// The payload as read back, and its walk; a walk that stopped early counts
// what it reached, the rest as headers.
PayloadBreakdown BreakPayloadDown(const std::string& payload,
                                  const PayloadInfo& info);

void PrintBreakdown(FILE* out, const PayloadBreakdown& b);

#endif
