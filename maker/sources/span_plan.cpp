#include "maker/sources/span_plan.h"

#include <algorithm>
#include <unordered_map>

#include "maker/sources/gear_table.h"

namespace maker {

namespace {

// Marks shared by more files than this are common stuff (padding, a
// licence text): they would pull in files that hold nothing else of use.
enum { kCommonMark = 32 };

const GearTable& Gear() {
  static const GearTable table(0x243F6A8885A308D3ull);
  return table;
}

// The hash covers the last 64 bytes; a mark is a place where its top bits
// are zero.
struct Roller {
  uint64_t h = 0, mask;
  uint64_t seen = 0;
  explicit Roller(int bits) : mask(~0ull << (64 - bits)) {}
  template <class F>
  void Feed(const uint8_t* p, size_t n, F mark) {
    const GearTable& t = Gear();
    for (size_t i = 0; i < n; i++) {
      h = (h << 1) + t.g[p[i]];
      if (++seen >= 64 && (h & mask) == 0) mark(h);
    }
  }
};

}  // namespace

SpanIndex::SpanIndex(const Tree& old,
                     const std::function<int(const std::string&)>& group_of,
                     size_t max_marks) {
  uint64_t total = 0;
  for (const TreeFile& f : old)
    if (f.size >= kMinSpanFile && f.size <= kMaxFileSize) total += f.size;
  while (bits_ < 40 && (total >> bits_) > max_marks) bits_++;
  for (const TreeFile& f : old) {
    // Files past what one read may hold join no span.
    if (f.size < kMinSpanFile || f.size > kMaxFileSize) continue;
    std::string p(f.rel());
    const uint32_t id = (uint32_t)files_.size();
    files_.push_back(&f);
    group_.push_back(group_of ? group_of(p) : 0);
    const size_t first = marks_.size();
    Roller r(bits_);
    ReadTreeFilePieces(f, [&](const uint8_t* d, size_t n) {
      r.Feed(d, n, [&](uint64_t m) { marks_.push_back({m, id}); });
    });
    // One of each mark per file.
    std::sort(marks_.begin() + (std::ptrdiff_t)first, marks_.end());
    marks_.erase(std::unique(marks_.begin() + (std::ptrdiff_t)first, marks_.end()),
                 marks_.end());
    // The estimate from the sizes is only that: never past the bound.
    if (marks_.size() > max_marks) marks_.resize(max_marks);
  }
  std::sort(marks_.begin(), marks_.end());
  marks_.shrink_to_fit();
}

std::vector<uint64_t> SpanIndex::MarksOf(const std::vector<uint8_t>& d) const {
  std::vector<uint64_t> out;
  Roller r(bits_);
  r.Feed(d.data(), d.size(), [&](uint64_t m) { out.push_back(m); });
  return out;
}

std::vector<const TreeFile*> SpanIndex::Pick(const std::vector<uint8_t>& now,
                                             int group, const TreeFile* seed,
                                             size_t max_files,
                                             uint64_t max_bytes) const {
  std::vector<const TreeFile*> out;
  const std::vector<uint64_t> marks = MarksOf(now);
  if (marks.empty() || max_files < 2) return out;
  // Per old file, the new file's marks it holds, in new-file order.
  std::unordered_map<uint32_t, std::vector<uint32_t>> held;
  for (uint32_t j = 0; j < marks.size(); j++) {
    auto lo = std::lower_bound(marks_.begin(), marks_.end(),
                               std::make_pair(marks[j], (uint32_t)0));
    auto hi = lo;
    while (hi != marks_.end() && hi->first == marks[j]) ++hi;
    if (hi - lo > kCommonMark) continue;
    for (auto it = lo; it != hi; ++it)
      if (group_[it->second] == group) held[it->second].push_back(j);
  }
  std::vector<bool> covered(marks.size());
  struct Taken {
    uint32_t first;  // the first new-file mark it holds
    const TreeFile* file;
  };
  std::vector<Taken> taken;
  uint64_t bytes = 0;
  auto take = [&](uint32_t id) {
    const std::vector<uint32_t>& js = held[id];
    for (uint32_t j : js) covered[j] = true;
    taken.push_back({js.empty() ? 0u : js.front(), files_[id]});
    bytes += files_[id]->size;
    held.erase(id);
  };
  if (seed) {
    auto at = std::find(files_.begin(), files_.end(), seed);
    if (at != files_.end()) {
      take((uint32_t)(at - files_.begin()));
    } else {
      taken.push_back({0, seed});
      bytes += seed->size;
    }
  }
  // A file must add a real share of the new file's marks to be joined.
  const size_t least = std::max<size_t>(2, marks.size() / 50);
  while (taken.size() < max_files) {
    uint32_t best = 0;
    size_t best_gain = 0;
    for (const auto& h : held) {
      const TreeFile* f = files_[h.first];
      if (bytes + f->size > max_bytes) continue;
      size_t gain = 0;
      for (uint32_t j : h.second) gain += covered[j] ? 0 : 1;
      if (gain > best_gain ||
          (gain == best_gain && gain > 0 && f->rel() < files_[best]->rel())) {
        best = h.first;
        best_gain = gain;
      }
    }
    if (best_gain < least) break;
    take(best);
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Taken& a, const Taken& b) { return a.first < b.first; });
  for (const Taken& t : taken) out.push_back(t.file);
  return out;
}

}  // namespace maker
