/*
 * Splits a payload into five parts by the byte ranges the payload walk recorded, and sizes each
 * part raw and compressed alone by LZMA. BreakPayloadDown gathers each new file's data and each
 * source's delta streams into their parts, then takes every byte no range covers as the headers
 * part; PrintBreakdown prints the table. The walk's positions are offsets into the same payload
 * string.
 */
#include "cli/info_breakdown.h"

#include <vector>

#include <lzma.h>

namespace {

const char* const kPartNames[kPartCount] = {
    "entry headers and names", "delta control", "changed bytes",
    "inserted bytes", "new files"};

void Append(std::string* part, const std::string& payload, uint64_t pos,
            uint64_t len) {
  // A range that starts or ends past the payload adds nothing; testing len against size - pos
  // keeps pos + len from overflowing.
  if (pos > payload.size() || len > payload.size() - pos) return;
  part->append(payload, (size_t)pos, (size_t)len);
}

// The payload coder's settings (LZMA1 at preset 9, lc 3 lp 0 pb 2), raw:
// no head, only the end mark a stream of unstated length needs.
uint64_t LzmaAlone(const std::string& bytes) {
  // Zero comes back both for an empty part and for any coder failure below.
  if (bytes.empty()) return 0;
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9)) return 0;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  // Room for output that does not shrink: half again the input plus 1024, so 1000 bytes get a
  // 2524-byte buffer.
  std::vector<uint8_t> out(bytes.size() + bytes.size() / 2 + 1024);
  size_t used = 0;
  if (lzma_raw_buffer_encode(filters, nullptr,
                             reinterpret_cast<const uint8_t*>(bytes.data()),
                             bytes.size(), out.data(), &used,
                             out.size()) != LZMA_OK)
    return 0;
  return used;
}

}  // namespace

PayloadBreakdown BreakPayloadDown(const std::string& payload,
                                  const PayloadInfo& info) {
  std::string part[kPartCount];
  for (const InfoGroup& g : info.groups)
    for (const InfoEntry& e : g.entries) {
      if (e.kind == kEntryNew)
        Append(&part[kPartNewFiles], payload, e.data_pos, e.data_length);
      for (const InfoSource& s : e.sources) {
        uint64_t at = s.data_pos;
        // A source's streams lie back to back from data_pos in stream order; the insert stream
        // goes to inserted, the trailer stream to changed, every other stream to control.
        for (int i = 0; i < kStreamCount; i++) {
          const uint32_t n = s.record.stream_len[i];
          const int p = i == kInsertStream    ? kPartInserted
                        : i == kTrailerStream ? kPartChanged
                                              : kPartControl;
          Append(&part[p], payload, at, n);
          at += n;
        }
      }
    }
  PayloadBreakdown b;
  b.payload = payload.size();
  for (int p = kPartHeaders + 1; p < kPartCount; p++) b.raw[p] = part[p].size();
  // The headers are the payload's bytes outside every part above, in order.
  std::vector<bool> inside(payload.size(), false);
  // The same ranges are marked again, clipped to the payload; a 100-byte payload with one new file
  // at 40 of 30 bytes leaves bytes 0 to 39 then 70 to 99 as 70 header bytes.
  for (const InfoGroup& g : info.groups)
    for (const InfoEntry& e : g.entries) {
      auto mark = [&](uint64_t pos, uint64_t len) {
        for (uint64_t i = pos; i < pos + len && i < inside.size(); i++)
          inside[(size_t)i] = true;
      };
      if (e.kind == kEntryNew) mark(e.data_pos, e.data_length);
      for (const InfoSource& s : e.sources) {
        uint64_t len = 0;
        for (int i = 0; i < kStreamCount; i++) len += s.record.stream_len[i];
        mark(s.data_pos, len);
      }
    }
  for (size_t i = 0; i < payload.size(); i++)
    if (!inside[i]) part[kPartHeaders].push_back(payload[i]);
  b.raw[kPartHeaders] = part[kPartHeaders].size();
  for (int p = 0; p < kPartCount; p++) b.alone[p] = LzmaAlone(part[p]);
  return b;
}

void PrintBreakdown(FILE* out, const PayloadBreakdown& b) {
  fprintf(out, "where the payload's %llu bytes go (LZMA alone: each part "
               "compressed by itself):\n",
          (unsigned long long)b.payload);
  fprintf(out, "  %-24s %12s %7s %12s\n", "part", "raw bytes", "share",
          "LZMA alone");
  // An empty payload prints a 0.0% share rather than dividing by zero.
  for (int p = 0; p < kPartCount; p++)
    fprintf(out, "  %-24s %12llu %6.1f%% %12llu\n", kPartNames[p],
            (unsigned long long)b.raw[p],
            b.payload ? 100.0 * (double)b.raw[p] / (double)b.payload : 0.0,
            (unsigned long long)b.alone[p]);
}
