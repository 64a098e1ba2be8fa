#include "maker/source_plan.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "core/sha256.h"

namespace maker {

namespace {

typedef std::array<uint8_t, kSha256Size> Digest;

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& rest) {
  return folder.empty() ? rest : folder + "/" + rest;
}

// Length of the folders two paths share at their start, in characters.
size_t SharedFolders(const std::string& a, const std::string& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++)
    if (a[i] == '/') n = i + 1;
  return n;
}

// Content fingerprints: a gear hash rolled over the bytes marks about one
// place per KiB, chosen by the bytes themselves, so a block that moves
// within or between files keeps its marks. The smallest marks stand for
// the file.
enum { kAnchorBits = 10, kSketchSize = 48 };

struct GearTable {
  uint64_t g[256];
  GearTable() {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 256; i++) {
      // splitmix64: fixed, so the marks do not depend on the run.
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      g[i] = z ^ (z >> 31);
    }
  }
};

std::vector<uint64_t> Sketch(const std::vector<uint8_t>& d) {
  static const GearTable table;
  std::vector<uint64_t> marks;
  uint64_t h = 0;
  const uint64_t mask = ~0ull << (64 - kAnchorBits);
  for (size_t i = 0; i < d.size(); i++) {
    h = (h << 1) + table.g[d[i]];
    // The hash covers the last 64 bytes only from the 64th byte on.
    if (i >= 63 && (h & mask) == 0) marks.push_back(h);
  }
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  if (marks.size() > kSketchSize) marks.resize(kSketchSize);
  return marks;
}

struct Hashes {
  std::map<const TreeFile*, Digest> of;
  const Digest& Get(const TreeFile* f) {
    auto it = of.find(f);
    if (it != of.end()) return it->second;
    std::vector<uint8_t> d = ReadTreeFile(*f);
    Sha256 c;
    Sha256Init(&c);
    Sha256Update(&c, d.data(), (uint32_t)d.size());
    Digest out;
    Sha256Final(&c, out.data());
    return of[f] = out;
  }
};

// One old version's files, indexed for the look-ups below.
struct VersionIndex {
  const Tree* tree;
  std::unordered_map<uint64_t, std::vector<const std::string*>> by_size;
  std::unordered_map<std::string, std::vector<const std::string*>> by_name;
  explicit VersionIndex(const Tree* t) : tree(t) {
    for (const auto& e : *t) {
      by_size[e.second.size].push_back(&e.first);
      by_name[Base(e.first)].push_back(&e.first);
    }
  }
  // Files below a folder (all of them for "").
  size_t CountBelow(const std::string& folder) const {
    if (folder.empty()) return tree->size();
    size_t n = 0;
    std::string from = folder + "/";
    for (auto it = tree->lower_bound(from);
         it != tree->end() && it->first.compare(0, from.size(), from) == 0; ++it)
      n++;
    return n;
  }
};

// The old and new folders of a pair of equal files, their common ending
// taken off: "lib/5.36.0/x/y.pm" and "lib/5.36.1/x/y.pm" give "lib/5.36.0"
// and "lib/5.36.1".
// False when not even the names agree.
bool Prefixes(const std::string& from, const std::string& to,
              std::pair<std::string, std::string>* out) {
  size_t a = from.size(), b = to.size();
  bool stripped = false;
  while (a > 0 && b > 0) {
    size_t sa = from.rfind('/', a - 1), sb = to.rfind('/', b - 1);
    size_t ca = sa == std::string::npos ? 0 : sa + 1;
    size_t cb = sb == std::string::npos ? 0 : sb + 1;
    if (from.compare(ca, a - ca, to, cb, b - cb) != 0) break;
    stripped = true;
    a = ca == 0 ? 0 : ca - 1;
    b = cb == 0 ? 0 : cb - 1;
    if (ca == 0 || cb == 0) break;
  }
  *out = std::make_pair(from.substr(0, a), to.substr(0, b));
  return stripped;
}

class Planner {
 public:
  explicit Planner(const PlanInput& in) : in_(in) {}

  SourcePlan Run() {
    SourcePlan plan;
    const size_t nv = in_.olds.size();
    for (const auto& e : *in_.now) plan.files[e.first].versions.resize(nv);
    for (size_t v = 0; v < nv; v++) PlanVersion(v, &plan);
    if (nv > 0) Count(&plan);
    return plan;
  }

 private:
  bool SameGroup(const std::string& a, const std::string& b) const {
    return !in_.group_of || in_.group_of(a) == in_.group_of(b);
  }

  static bool WorthASource(const TreeFile& f, const std::string& from) {
    return f.size >= kMinMovedSize && f.size > 32 + from.size();
  }

  void PlanVersion(size_t v, SourcePlan* plan) {
    const Tree& old = *in_.olds[v];
    VersionIndex idx(&old);
    std::vector<std::string> open;  // new paths still without a source
    // 1 and 2: the same path, else the same bytes.
    std::map<std::pair<std::string, std::string>, size_t> votes;
    for (auto& f : plan->files) {
      VersionSources& vs = f.second.versions[v];
      const TreeFile& now = in_.now->at(f.first);
      auto same = old.find(f.first);
      if (same != old.end()) {
        vs.kind = PickKind::kSamePath;
        vs.picks.push_back(SourcePick{&same->second, f.first});
        continue;
      }
      const std::string* twin = SameBytes(idx, f.first, now);
      if (twin) {
        vs.kind = PickKind::kSameBytes;
        vs.picks.push_back(SourcePick{&old.at(*twin), *twin});
        std::pair<std::string, std::string> folders;
        if (Prefixes(*twin, f.first, &folders)) votes[folders]++;
        continue;
      }
      open.push_back(f.first);
    }
    if (open.empty()) return;

    // 3: renamed or copied folders, by the majority of their files.
    std::map<std::string, std::vector<std::pair<size_t, std::string>>> renamed;
    for (const auto& vt : votes) {
      const std::string& from = vt.first.first;
      const std::string& to = vt.first.second;
      if (vt.second * 2 >= idx.CountBelow(from))
        renamed[to].push_back(std::make_pair(vt.second, from));
    }
    for (auto& r : renamed)
      std::sort(r.second.begin(), r.second.end(),
                [](const std::pair<size_t, std::string>& a,
                   const std::pair<size_t, std::string>& b) {
                  return a.first != b.first ? a.first > b.first
                                            : a.second < b.second;
                });
    std::vector<std::string> still;
    for (const std::string& p : open) {
      const TreeFile& now = in_.now->at(p);
      VersionSources& vs = plan->files[p].versions[v];
      const std::string* from = renamed.empty() ? nullptr : InRenamed(old, renamed, p);
      if (from && SameGroup(*from, p) && WorthASource(now, *from)) {
        vs.kind = PickKind::kFolder;
        vs.picks.push_back(SourcePick{&old.at(*from), *from});
      } else {
        still.push_back(p);
      }
    }

    // 4: look-alikes, by name and then by content.
    std::vector<std::string> unnamed;
    for (const std::string& p : still) {
      const TreeFile& now = in_.now->at(p);
      VersionSources& vs = plan->files[p].versions[v];
      auto named = idx.by_name.find(Base(p));
      if (named != idx.by_name.end()) {
        std::vector<const std::string*> c;
        for (const std::string* o : named->second)
          if (SameGroup(*o, p) && WorthASource(now, *o)) c.push_back(o);
        std::sort(c.begin(), c.end(),
                  [&](const std::string* a, const std::string* b) {
                    uint64_t sa = old.at(*a).size, sb = old.at(*b).size;
                    uint64_t da = sa > now.size ? sa - now.size : now.size - sa;
                    uint64_t db = sb > now.size ? sb - now.size : now.size - sb;
                    if (da != db) return da < db;
                    size_t fa = SharedFolders(*a, p), fb = SharedFolders(*b, p);
                    return fa != fb ? fa > fb : *a < *b;
                  });
        for (size_t k = 0; k < c.size() && k < in_.max_lookalikes; k++)
          vs.picks.push_back(SourcePick{&old.at(*c[k]), *c[k]});
      }
      if (vs.picks.empty() && now.size >= (1u << kAnchorBits))
        unnamed.push_back(p);
      if (!vs.picks.empty()) vs.kind = PickKind::kLookAlike;
    }
    if (!unnamed.empty()) ByContent(v, old, unnamed, plan);
  }

  // An old file of the same group with the new file's bytes; moves (the
  // old path gone from the new version) before copies, then the same name,
  // then the most folders in common.
  const std::string* SameBytes(const VersionIndex& idx, const std::string& p,
                               const TreeFile& now) {
    auto it = idx.by_size.find(now.size);
    if (it == idx.by_size.end()) return nullptr;
    const std::string* best = nullptr;
    int best_rank = -1;
    size_t best_shared = 0;
    for (const std::string* o : it->second) {
      if (!SameGroup(*o, p) || !WorthASource(now, *o)) continue;
      if (hashes_.Get(&idx.tree->at(*o)) != hashes_.Get(&now)) continue;
      int rank = (in_.now->count(*o) ? 0 : 2) + (Base(*o) == Base(p) ? 1 : 0);
      size_t shared = SharedFolders(*o, p);
      if (rank > best_rank || (rank == best_rank && shared > best_shared)) {
        best = o;
        best_rank = rank;
        best_shared = shared;
      }
    }
    return best;
  }

  // The old path of p below a renamed folder, when the version has it.
  static const std::string* InRenamed(
      const Tree& old,
      const std::map<std::string, std::vector<std::pair<size_t, std::string>>>&
          renamed,
      const std::string& p) {
    // The deepest new folder first.
    std::string folder = p;
    for (;;) {
      folder = Dir(folder);
      auto r = renamed.find(folder);
      if (r != renamed.end()) {
        std::string rest = folder.empty() ? p : p.substr(folder.size() + 1);
        for (const auto& from : r->second) {
          auto f = old.find(Join(from.second, rest));
          if (f != old.end()) return &f->first;
        }
      }
      if (folder.empty()) return nullptr;
    }
  }

  // Look-alikes by content: the old files whose sketches share the most
  // marks with the new file's, at least two. Old files are sketched only
  // when some new file needs it, and only those of a size within a factor
  // of four of such a file.
  void ByContent(size_t v, const Tree& old,
                 const std::vector<std::string>& open, SourcePlan* plan) {
    std::vector<uint64_t> sizes;
    for (const std::string& p : open) sizes.push_back(in_.now->at(p).size);
    std::sort(sizes.begin(), sizes.end());
    auto near = [&](uint64_t s) {
      auto it = std::lower_bound(sizes.begin(), sizes.end(), s / 4);
      return it != sizes.end() && *it <= s * 4;
    };
    std::unordered_map<uint64_t, std::vector<const std::string*>> index;
    for (const auto& e : old) {
      if (e.second.size < (1u << kAnchorBits) || !near(e.second.size)) continue;
      for (uint64_t m : SketchOf(&e.second)) index[m].push_back(&e.first);
    }
    if (index.empty()) return;
    for (const std::string& p : open) {
      const TreeFile& now = in_.now->at(p);
      std::map<const std::string*, size_t> shared;
      for (uint64_t m : SketchOf(&now)) {
        auto it = index.find(m);
        if (it == index.end()) continue;
        for (const std::string* o : it->second)
          if (SameGroup(*o, p) && WorthASource(now, *o)) shared[o]++;
      }
      std::vector<std::pair<size_t, const std::string*>> ranked;
      for (const auto& s : shared) ranked.push_back(std::make_pair(s.second, s.first));
      std::sort(ranked.begin(), ranked.end(),
                [](const std::pair<size_t, const std::string*>& a,
                   const std::pair<size_t, const std::string*>& b) {
                  return a.first != b.first ? a.first > b.first
                                            : *a.second < *b.second;
                });
      VersionSources& vs = plan->files[p].versions[v];
      for (size_t k = 0; k < ranked.size() && k < in_.max_content_lookalikes &&
                         ranked[k].first >= 2;
           k++)
        vs.picks.push_back(SourcePick{&old.at(*ranked[k].second), *ranked[k].second});
      if (!vs.picks.empty()) vs.kind = PickKind::kLookAlike;
    }
  }

  const std::vector<uint64_t>& SketchOf(const TreeFile* f) {
    auto it = sketches_.find(f);
    if (it != sketches_.end()) return it->second;
    return sketches_[f] = Sketch(ReadTreeFile(*f));
  }

  void Count(SourcePlan* plan) const {
    const size_t last = in_.olds.size() - 1;
    for (const auto& f : plan->files) {
      const VersionSources& vs = f.second.versions[last];
      switch (vs.kind) {
        case PickKind::kSameBytes:
          (in_.now->count(vs.picks[0].path) ? plan->copied : plan->moved)++;
          break;
        case PickKind::kFolder: plan->from_folder++; break;
        case PickKind::kLookAlike: plan->lookalike++; break;
        default: break;
      }
    }
  }

  const PlanInput& in_;
  Hashes hashes_;
  std::map<const TreeFile*, std::vector<uint64_t>> sketches_;
};

}  // namespace

SourcePlan PlanSources(const PlanInput& in) { return Planner(in).Run(); }

std::vector<ChainLink> ChainFor(
    const std::string& path, const FileSources& sources,
    const std::vector<uint8_t>& now, size_t new_cost,
    const std::function<size_t(const std::vector<uint8_t>& from)>& cost,
    bool* any_source) {
  *any_source = false;
  std::vector<ChainLink> links;
  // Files read once, though several versions may name the same one.
  std::map<const TreeFile*, std::vector<uint8_t>> read;
  auto bytes_of = [&](const TreeFile* f) -> const std::vector<uint8_t>& {
    auto it = read.find(f);
    if (it != read.end()) return it->second;
    return read[f] = ReadTreeFile(*f);
  };
  // A version without a source leaves its users without the file. Where
  // some version holds it at its path, that was so before sources could
  // come from elsewhere (and make_patch warns); otherwise the file goes
  // whole, as a new file reaches every user.
  bool same_path = false, uncovered = false;
  for (size_t v = 0; v < sources.versions.size(); v++) {
    const VersionSources& vs = sources.versions[v];
    same_path = same_path || vs.kind == PickKind::kSamePath;
    uncovered = uncovered || vs.picks.empty();
    if (vs.picks.empty()) continue;
    const SourcePick* pick = &vs.picks[0];
    if (vs.kind == PickKind::kLookAlike && vs.picks.size() > 1) {
      // The cheapest candidate, if any beats shipping the file whole.
      size_t best = new_cost;
      pick = nullptr;
      for (const SourcePick& c : vs.picks) {
        const std::vector<uint8_t>& b = bytes_of(c.file);
        size_t k = b == now ? 0 : cost(b);
        if (k < best) {
          best = k;
          pick = &c;
        }
      }
      if (!pick) {
        uncovered = true;
        continue;
      }
    }
    *any_source = true;
    const std::vector<uint8_t>& b = bytes_of(pick->file);
    // The file at the new path already is the new one: nothing to do for
    // this version's users.
    if (pick->path == path && b == now) continue;
    for (size_t k = 0; k < links.size(); k++)
      if (links[k].path == pick->path && links[k].bytes == b) {
        links.erase(links.begin() + (long)k);
        break;
      }
    links.push_back(ChainLink{v, pick->path, b, vs.kind == PickKind::kLookAlike});
  }
  if (uncovered && !same_path) {
    links.clear();
    *any_source = false;
  }
  return links;
}

}  // namespace maker
