#include "maker/sources/source_plan.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/sha256.h"
#include "maker/sources/gear_table.h"

namespace maker {

namespace {

typedef std::array<uint8_t, kSha256Size> Digest;

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string_view Base(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& rest) {
  return folder.empty() ? rest : folder + "/" + rest;
}

// Length of the folders two paths share at their start, in characters.
size_t SharedFolders(std::string_view a, std::string_view b) {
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

std::vector<uint64_t> Sketch(const std::vector<uint8_t>& d) {
  static const GearTable table(0x9E3779B97F4A7C15ull);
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

// The files' SHA-256, each file read and hashed once. A tree of many small
// files of like sizes may need most of them: one table per tree, not a
// node per file.
class Hashes {
 public:
  explicit Hashes(const PlanInput& in) : trees_(in.olds), tables_(in.olds.size() + 1) {
    trees_.push_back(in.now);
  }

  const Digest& Get(const TreeFile* f) {
    size_t t = 0;
    while (!trees_[t]->Holds(f)) t++;
    Table& table = tables_[t];
    if (table.slot.empty()) table.slot.resize(trees_[t]->size());
    uint32_t& slot = table.slot[trees_[t]->IndexOf(f)];
    if (slot == 0) {
      std::vector<uint8_t> d = ReadTreeFile(*f);
      Sha256 c;
      Sha256Init(&c);
      Sha256Update(&c, d.data(), (uint32_t)d.size());
      Digest out;
      Sha256Final(&c, out.data());
      table.digests.push_back(out);
      slot = (uint32_t)table.digests.size();
    }
    return table.digests[slot - 1];
  }

 private:
  struct Table {
    std::vector<uint32_t> slot;    // per file: 0 not yet, else digests' index + 1
    std::vector<Digest> digests;
  };
  std::vector<const Tree*> trees_;
  std::vector<Table> tables_;
};

// One old version's files, indexed for the look-ups below: places in the
// tree, sorted by size and by name, each in path order among equals.
struct VersionIndex {
  const Tree* tree;
  std::vector<uint32_t> by_size;
  std::vector<uint32_t> by_name;

  explicit VersionIndex(const Tree* t) : tree(t) {
    by_size.resize(t->size());
    for (size_t i = 0; i < by_size.size(); i++) by_size[i] = (uint32_t)i;
    by_name = by_size;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](uint32_t a, uint32_t b) {
                       return (*t)[a].size < (*t)[b].size;
                     });
    std::stable_sort(by_name.begin(), by_name.end(),
                     [&](uint32_t a, uint32_t b) {
                       return Base((*t)[a].rel()) < Base((*t)[b].rel());
                     });
  }

  // The files of a size, in path order.
  std::vector<const TreeFile*> OfSize(uint64_t size) const {
    auto first = std::lower_bound(
        by_size.begin(), by_size.end(), size,
        [&](uint32_t i, uint64_t s) { return (*tree)[i].size < s; });
    std::vector<const TreeFile*> out;
    for (auto it = first; it != by_size.end() && (*tree)[*it].size == size; ++it)
      out.push_back(&(*tree)[*it]);
    return out;
  }

  // The files of a name (a path's last part), in path order.
  std::vector<const TreeFile*> OfName(std::string_view name) const {
    auto first = std::lower_bound(
        by_name.begin(), by_name.end(), name,
        [&](uint32_t i, std::string_view n) { return Base((*tree)[i].rel()) < n; });
    std::vector<const TreeFile*> out;
    for (auto it = first; it != by_name.end() && Base((*tree)[*it].rel()) == name;
         ++it)
      out.push_back(&(*tree)[*it]);
    return out;
  }

  // Files below a folder (all of them for "").
  size_t CountBelow(const std::string& folder) const {
    if (folder.empty()) return tree->size();
    size_t n = 0;
    std::string from = folder + "/";
    for (size_t i = tree->LowerBound(from);
         i < tree->size() && (*tree)[i].rel().compare(0, from.size(), from) == 0;
         i++)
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
  explicit Planner(const PlanInput& in) : in_(in), hashes_(in) {}

  SourcePlan Run() {
    SourcePlan plan;
    const size_t nv = in_.olds.size();
    plan.versions = nv;
    plan.sources.resize(in_.now->size() * nv);
    for (size_t v = 0; v < nv; v++) PlanVersion(v, &plan);
    if (nv > 0) Count(&plan);
    return plan;
  }

 private:
  bool SameGroup(std::string_view a, const std::string& b) const {
    return !in_.group_of || in_.group_of(std::string(a)) == in_.group_of(b);
  }

  static bool WorthASource(const TreeFile& f, const TreeFile& from) {
    return f.size >= kMinMovedSize && f.size > 32 + from.name_length;
  }

  const TreeFile& Now(size_t i) const { return (*in_.now)[i]; }

  void PlanVersion(size_t v, SourcePlan* plan) {
    const Tree& old = *in_.olds[v];
    VersionIndex idx(&old);
    twins_.clear();
    filed_sizes_.clear();
    std::vector<uint32_t> open;  // new files still without a source
    // 1 and 2: the same path, else the same bytes.
    std::map<std::pair<std::string, std::string>, size_t> votes;
    for (size_t i = 0; i < in_.now->size(); i++) {
      VersionSources& vs = plan->Of(i)[v];
      const TreeFile& now = Now(i);
      const TreeFile* same = old.Find(now.rel());
      if (same) {
        vs.kind = PickKind::kSamePath;
        vs.Add(same);
        continue;
      }
      std::string p(now.rel());
      const TreeFile* twin = SameBytes(idx, p, now);
      if (twin) {
        vs.kind = PickKind::kSameBytes;
        vs.Add(twin);
        std::pair<std::string, std::string> folders;
        if (Prefixes(std::string(twin->rel()), p, &folders)) votes[folders]++;
        continue;
      }
      open.push_back((uint32_t)i);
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
    std::vector<uint32_t> still;
    for (uint32_t i : open) {
      const TreeFile& now = Now(i);
      std::string p(now.rel());
      VersionSources& vs = plan->Of(i)[v];
      const TreeFile* from = renamed.empty() ? nullptr : InRenamed(old, renamed, p);
      if (from && SameGroup(from->rel(), p) && WorthASource(now, *from)) {
        vs.kind = PickKind::kFolder;
        vs.Add(from);
      } else {
        still.push_back(i);
      }
    }

    // 4: look-alikes, by name and then by content.
    std::vector<uint32_t> unnamed;
    for (uint32_t i : still) {
      const TreeFile& now = Now(i);
      std::string p(now.rel());
      VersionSources& vs = plan->Of(i)[v];
      std::vector<const TreeFile*> c;
      for (const TreeFile* o : idx.OfName(Base(p)))
        if (SameGroup(o->rel(), p) && WorthASource(now, *o)) c.push_back(o);
      std::sort(c.begin(), c.end(), [&](const TreeFile* a, const TreeFile* b) {
        uint64_t da = a->size > now.size ? a->size - now.size : now.size - a->size;
        uint64_t db = b->size > now.size ? b->size - now.size : now.size - b->size;
        if (da != db) return da < db;
        size_t fa = SharedFolders(a->rel(), p), fb = SharedFolders(b->rel(), p);
        return fa != fb ? fa > fb : a->rel() < b->rel();
      });
      for (size_t k = 0; k < c.size() && k < in_.max_lookalikes; k++)
        vs.Add(c[k]);
      if (vs.empty() && now.size >= (1u << kAnchorBits)) unnamed.push_back(i);
      if (!vs.empty()) vs.kind = PickKind::kLookAlike;
    }
    if (!unnamed.empty()) ByContent(v, old, unnamed, plan);
  }

  // An old file of the same group with the new file's bytes; moves (the
  // old path gone from the new version) before copies, then the same name,
  // then the most folders in common, then the first in path order.
  //
  // A release may hold thousands of files of one size, or thousands of
  // copies of one file: the old files of a size are hashed and filed once,
  // by content and group, so each new file costs a few look-ups, not a pass
  // over every old file of its size.
  const TreeFile* SameBytes(const VersionIndex& idx, const std::string& p,
                            const TreeFile& now) {
    // Files past what one read may hold are matched by their path alone.
    if (now.size > kMaxFileSize) return nullptr;
    auto filed = filed_sizes_.insert(std::make_pair(now.size, false));
    if (filed.second) {
      for (const TreeFile* o : idx.OfSize(now.size)) {  // in path order
        if (!WorthASource(now, *o)) continue;  // equal sizes: o's name decides
        Twins& t = twins_[TwinKey{now.size, hashes_.Get(o), GroupOf(o->rel())}];
        Twins::Kind& k = t.kind[in_.now->Find(o->rel()) ? 1 : 0];
        k.all.push_back(o);
        k.named[Base(o->rel())].push_back(o);
        filed.first->second = true;
      }
    }
    if (!filed.first->second) return nullptr;  // no need to read the new file
    auto it = twins_.find(TwinKey{now.size, hashes_.Get(&now), GroupOf(p)});
    if (it == twins_.end()) return nullptr;
    for (const Twins::Kind& k : it->second.kind) {  // moves, then copies
      if (k.all.empty()) continue;
      auto named = k.named.find(Base(p));
      return Nearest(named != k.named.end() ? named->second : k.all, p);
    }
    return nullptr;
  }

  // Of files in path order, the one sharing the most folders with p, the
  // first among equals. The most shared lie next to where p would go; all
  // that share as many start with those folders, so the first of them is
  // where those folders would go.
  static const TreeFile* Nearest(const std::vector<const TreeFile*>& files,
                                 std::string_view p) {
    auto before = [](const TreeFile* f, std::string_view q) { return f->rel() < q; };
    auto at = std::lower_bound(files.begin(), files.end(), p, before);
    size_t most = 0;
    if (at != files.end()) most = SharedFolders((*at)->rel(), p);
    if (at != files.begin()) most = std::max(most, SharedFolders((*(at - 1))->rel(), p));
    return *std::lower_bound(files.begin(), files.end(), p.substr(0, most), before);
  }

  int GroupOf(std::string_view rel) const {
    return in_.group_of ? in_.group_of(std::string(rel)) : 0;
  }
  // The old file of p below a renamed folder, when the version has it.
  static const TreeFile* InRenamed(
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
          const TreeFile* f = old.Find(Join(from.second, rest));
          if (f) return f;
        }
      }
      if (folder.empty()) return nullptr;
    }
  }

  // Look-alikes by content: the old files whose sketches share the most
  // marks with the new file's, at least two. Old files are sketched only
  // when some new file needs it, and only those of a size within a factor
  // of four of such a file.
  void ByContent(size_t v, const Tree& old, const std::vector<uint32_t>& open,
                 SourcePlan* plan) {
    std::vector<uint64_t> sizes;
    for (uint32_t i : open) sizes.push_back(Now(i).size);
    std::sort(sizes.begin(), sizes.end());
    auto near = [&](uint64_t s) {
      auto it = std::lower_bound(sizes.begin(), sizes.end(), s / 4);
      return it != sizes.end() && *it <= s * 4;
    };
    std::unordered_map<uint64_t, std::vector<const TreeFile*>> index;
    for (const TreeFile& e : old) {
      if (e.size < (1u << kAnchorBits) || e.size > kMaxFileSize ||
          !near(e.size))
        continue;
      for (uint64_t m : SketchOf(&e)) index[m].push_back(&e);
    }
    if (index.empty()) return;
    for (uint32_t i : open) {
      const TreeFile& now = Now(i);
      if (now.size > kMaxFileSize) continue;
      std::string p(now.rel());
      std::map<const TreeFile*, size_t> shared;
      for (uint64_t m : SketchOf(&now)) {
        auto it = index.find(m);
        if (it == index.end()) continue;
        for (const TreeFile* o : it->second)
          if (SameGroup(o->rel(), p) && WorthASource(now, *o)) shared[o]++;
      }
      std::vector<std::pair<size_t, const TreeFile*>> ranked;
      for (const auto& s : shared) ranked.push_back(std::make_pair(s.second, s.first));
      std::sort(ranked.begin(), ranked.end(),
                [](const std::pair<size_t, const TreeFile*>& a,
                   const std::pair<size_t, const TreeFile*>& b) {
                  return a.first != b.first ? a.first > b.first
                                            : a.second->rel() < b.second->rel();
                });
      VersionSources& vs = plan->Of(i)[v];
      for (size_t k = 0; k < ranked.size() && k < in_.max_content_lookalikes &&
                         ranked[k].first >= 2;
           k++)
        vs.Add(ranked[k].second);
      if (!vs.empty()) vs.kind = PickKind::kLookAlike;
    }
  }

  const std::vector<uint64_t>& SketchOf(const TreeFile* f) {
    auto it = sketches_.find(f);
    if (it != sketches_.end()) return it->second;
    return sketches_[f] = Sketch(ReadTreeFile(*f));
  }

  void Count(SourcePlan* plan) const {
    const size_t last = in_.olds.size() - 1;
    for (size_t i = 0; i < in_.now->size(); i++) {
      const VersionSources& vs = plan->Of(i)[last];
      switch (vs.kind) {
        case PickKind::kSameBytes:
          (in_.now->Find(vs.picks[0]->rel()) ? plan->copied : plan->moved)++;
          break;
        case PickKind::kFolder: plan->from_folder++; break;
        case PickKind::kLookAlike: plan->lookalike++; break;
        default: break;
      }
    }
  }

  const PlanInput& in_;
  Hashes hashes_;
  // The same-bytes look-up of the version being planned.
  struct TwinKey {
    uint64_t size;
    Digest digest;
    int group;
    bool operator<(const TwinKey& o) const {
      if (size != o.size) return size < o.size;
      if (group != o.group) return group < o.group;
      return digest < o.digest;
    }
  };
  struct Twins {
    struct Kind {
      std::vector<const TreeFile*> all;  // in path order
      std::map<std::string_view, std::vector<const TreeFile*>> named;
    };
    Kind kind[2];  // [0] paths the new version no longer has, [1] the rest
  };
  std::map<TwinKey, Twins> twins_;
  std::map<uint64_t, bool> filed_sizes_;  // size -> any old file of it filed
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
  for (size_t v = 0; v < sources.size(); v++) {
    const VersionSources& vs = sources[v];
    same_path = same_path || vs.kind == PickKind::kSamePath;
    uncovered = uncovered || vs.empty();
    if (vs.empty()) continue;
    const TreeFile* pick = vs.picks[0];
    if (vs.kind == PickKind::kLookAlike && vs.count > 1) {
      // The cheapest candidate, if any beats shipping the file whole.
      size_t best = new_cost;
      pick = nullptr;
      for (size_t c = 0; c < vs.count; c++) {
        const std::vector<uint8_t>& b = bytes_of(vs.picks[c]);
        size_t k = b == now ? 0 : cost(b);
        if (k < best) {
          best = k;
          pick = vs.picks[c];
        }
      }
      if (!pick) {
        uncovered = true;
        continue;
      }
    }
    *any_source = true;
    const std::vector<uint8_t>& b = bytes_of(pick);
    std::string pick_path(pick->rel());
    // The file at the new path already is the new one: nothing to do for
    // this version's users.
    if (pick_path == path && b == now) continue;
    for (size_t k = 0; k < links.size(); k++)
      if (links[k].path == pick_path && links[k].bytes == b) {
        links.erase(links.begin() + (long)k);
        break;
      }
    links.push_back(ChainLink{v, pick_path, b, vs.kind == PickKind::kLookAlike});
  }
  if (uncovered && !same_path) {
    links.clear();
    *any_source = false;
  }
  return links;
}

}  // namespace maker
