/*
 * Scans one version folder into a Tree of small records sorted by relative path, and holds the
 * helpers around that scan: shell-glob exclusion, reads that check a file still matches what the
 * scan saw, and packing of MS-DOS stamps. ScanTree checks the root, Walk recurses through it and
 * fills a Scan, and Tree::Finish sorts the records once the walk is done, which Find and
 * LowerBound rely on. Each record keeps an offset into a single text buffer owned by the tree, not
 * a string of its own.
 */
#include "maker/walk/tree.h"

#include <ctype.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "maker/cp950.h"
#include "maker/walk/payload_name.h"

namespace maker {

namespace {

// Whether the name (one part, UTF-8) breaks a rule of Windows names: a
// device name (AUX, aux.txt), a name ending in a dot or a space. A name
// without a code page 950 form is refused later, as on every system.
bool BreaksWindowsRule(const std::string& name) {
  std::string cp950;
  try {
    cp950 = Utf8ToCp950(name);
  } catch (const TextError&) {
    return false;
  }
  return !WindowsNameFault(cp950).empty();
}

// True when something lies somewhere below rel: a file, or a name the
// options leave out (the user chose that, it is not an empty folder).
bool Walk(const std::string& root, const std::string& rel,
          const ScanOptions& o, Scan* out, int depth) {
  // The root is depth 0, so at most 65 folder levels are read before the scan gives up.
  if (depth > 64)
    throw MakeError(tool_os::Join(root, rel) + ": folders nested too deeply");
  std::string dir = tool_os::Join(root, rel);
  std::vector<std::string> names;
  std::string why;
  if (!tool_os::ListFolder(dir, &names, &why))
    throw MakeError("cannot read folder " + dir + ": " + why);
  // Sorting the listing makes the walk, and with it the order of the empty and skipped_links
  // lists, the same whatever order the system lists names in.
  std::sort(names.begin(), names.end());
  bool holds_file = false;
  for (const std::string& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    // A left-out name counts as content, so a folder whose only entries are excluded is never
    // reported empty; an excluded folder is not entered at all.
    if (Excluded(o.exclude, r)) {
      holds_file = true;
      continue;
    }
    // Where a path does not reach every name (Windows takes AUX.TXT for a
    // device and drops the dot of "notes."), a look at the name would
    // report the fault of another thing; the rule it breaks, for which
    // every system refuses it, is what the user has to hear.
    if (!tool_os::kPathsReachEveryName && BreaksWindowsRule(n)) PayloadName(r);
    std::string full = tool_os::Join(root, r);
    tool_os::Facts facts;
    // Unlike the root's call in ScanTree, this one passes false, so a link below the root is
    // reported as a link and is not followed.
    if (!tool_os::GetFacts(full, false, &facts, &why))
      throw MakeError("cannot read " + full + ": " + why);
    switch (facts.kind) {
      case tool_os::Kind::kLink:
        if (!o.skip_symlinks)
          throw MakeError(full +
                          ": a symbolic link; the patch format carries "
                          "regular files only and the maker does not follow "
                          "links. Leave it out with --exclude, or every link "
                          "with --skip-symlinks");
        out->skipped_links.push_back(r);
        holds_file = true;
        break;
      case tool_os::Kind::kFolder:
        out->folders.insert(r);
        // The folder is recorded before its contents. An empty folder is listed only after
        // everything below it: for a/b with nothing in it, "a/b" is pushed first, then "a".
        if (Walk(root, r, o, out, depth + 1))
          holds_file = true;
        else
          out->empty.push_back(r);
        break;
      case tool_os::Kind::kFile:
        out->files.Add(r, facts);
        holds_file = true;
        break;
      case tool_os::Kind::kMissing:
        throw MakeError("cannot read " + full + ": it went away while the "
                        "folder was read");
      case tool_os::Kind::kOther:
        throw MakeError(full + ": neither a file nor a folder");
    }
  }
  return holds_file;
}

}  // namespace

std::string_view TreeFile::rel() const {
  return std::string_view(names->text.data() + name_at, name_length);
}

std::string TreeFile::path() const {
  return tool_os::Join(names->root, std::string(rel()));
}

time_t TreeFile::mtime() const {
  int64_t ns = mtime_ns;
  // Floors toward minus infinity for times before 1970: -1 ns gives -((1 + 999999999) /
  // 1000000000) = -1 second, not 0.
  return (time_t)(ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000));
}

tool_os::Facts TreeFile::facts() const {
  tool_os::Facts f;
  f.kind = tool_os::Kind::kFile;
  f.size = size;
  f.mtime_ns = mtime_ns;
  f.volume = volume;
  f.index = index;
  return f;
}

Tree::Tree() : names_(new TreeNames) {}

void Tree::Add(const std::string& rel, const tool_os::Facts& facts) {
  // name_at and name_length are 32-bit, so the joined text of all paths must stay within 4 GiB.
  if (names_->text.size() + rel.size() > 0xFFFFFFFFu)
    throw MakeError(names_->root + ": too many names below it");
  TreeFile f;
  f.names = names_.get();
  f.name_at = (uint32_t)names_->text.size();
  f.name_length = (uint32_t)rel.size();
  // Paths are appended with no separator between them; only name_at and name_length mark where
  // each one starts and ends.
  names_->text += rel;
  f.size = facts.size;
  f.mtime_ns = facts.mtime_ns;
  f.volume = facts.volume;
  f.index = facts.index;
  files_.push_back(f);
}

void Tree::Finish() {
  // The walk goes folder by folder ("a/b" before "a.txt"); the look-ups
  // want the paths' own order.
  std::sort(files_.begin(), files_.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.rel() < b.rel(); });
  files_.shrink_to_fit();
  names_->text.shrink_to_fit();
}

size_t Tree::LowerBound(std::string_view rel) const {
  // A binary search over the sorted records, comparing views into the names text without building
  // strings.
  auto it = std::lower_bound(
      files_.begin(), files_.end(), rel,
      [](const TreeFile& f, std::string_view r) { return f.rel() < r; });
  return (size_t)(it - files_.begin());
}

const TreeFile* Tree::Find(std::string_view rel) const {
  size_t i = LowerBound(rel);
  return i < files_.size() && files_[i].rel() == rel ? &files_[i] : nullptr;
}

namespace {

bool ClassHas(const std::string& name, unsigned char c) {
  // Character classes are answered by <ctype.h> in the current locale; a class name not listed
  // here matches no character.
  if (name == "alpha") return isalpha(c);
  if (name == "digit") return isdigit(c);
  if (name == "alnum") return isalnum(c);
  if (name == "upper") return isupper(c);
  if (name == "lower") return islower(c);
  if (name == "space") return isspace(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return ispunct(c);
  if (name == "xdigit") return isxdigit(c);
  if (name == "print") return isprint(c);
  if (name == "graph") return isgraph(c);
  if (name == "cntrl") return iscntrl(c);
  return false;
}

// The set at g[i] ('[' already passed) against c. Sets *end past its ']';
// false when the set has no end (the '[' is then a plain character).
bool MatchSet(const std::string& g, size_t i, unsigned char c, bool* hit,
              size_t* end) {
  bool negate = i < g.size() && (g[i] == '!' || g[i] == '^');
  if (negate) i++;
  bool found = false;
  bool first = true;
  // The first flag lets a ']' right after '[' or the negation mark be a member instead of closing
  // the set.
  while (i < g.size() && (first || g[i] != ']')) {
    first = false;
    // A "[:" with no ":]" after it falls through, so its '[' becomes an ordinary member.
    if (g[i] == '[' && i + 1 < g.size() && g[i + 1] == ':') {
      size_t close = g.find(":]", i + 2);
      if (close != std::string::npos) {
        found = found || ClassHas(g.substr(i + 2, close - i - 2), c);
        i = close + 2;
        continue;
      }
    }
    unsigned char lo = (unsigned char)g[i];
    if (lo == '\\' && i + 1 < g.size()) lo = (unsigned char)g[++i];
    i++;
    unsigned char hi = lo;
    // A '-' followed by ']' is not a range: for "[a-]" the '-' is read as a member on the next
    // pass. For "[a-c]" and 'b', lo = 'a' and hi = 'c', so the set matches.
    if (i + 1 < g.size() && g[i] == '-' && g[i + 1] != ']') {
      hi = (unsigned char)g[i + 1];
      if (hi == '\\' && i + 2 < g.size()) hi = (unsigned char)g[++i + 1];
      i += 2;
    }
    if (c >= lo && c <= hi) found = true;
  }
  // No closing ']' before the glob ran out, and *end and *hit are left untouched.
  if (i >= g.size()) return false;
  *end = i + 1;
  *hit = found != negate;
  return true;
}

bool Match(const std::string& g, size_t gi, const std::string& t, size_t ti,
           bool in_path) {
  while (gi < g.size()) {
    char p = g[gi];
    if (p == '*') {
      while (gi < g.size() && g[gi] == '*') gi++;
      if (gi == g.size())
        return !in_path || t.find('/', ti) == std::string::npos;
      for (size_t k = ti; k <= t.size(); k++) {
        if (Match(g, gi, t, k, in_path)) return true;
        // With in_path the star stops at a '/': "*.txt" against "a/b.txt" tries k = 0, reaches the
        // '/' at k = 1 and fails.
        if (k < t.size() && in_path && t[k] == '/') return false;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    unsigned char c = (unsigned char)t[ti];
    if (p == '?') {
      if (in_path && c == '/') return false;
      gi++;
    } else if (p == '[') {
      bool hit;
      size_t end;
      if (MatchSet(g, gi + 1, c, &hit, &end)) {
        if (!hit || (in_path && c == '/')) return false;
        gi = end;
      } else {
        // A '[' whose set never closes matches only a literal '['.
        if (c != '[') return false;
        gi++;
      }
    } else {
      // A '\\' at the very end of the glob has nothing to escape and is compared as itself.
      if (p == '\\' && gi + 1 < g.size()) p = g[++gi];
      if ((unsigned char)p != c) return false;
      gi++;
    }
    ti++;
  }
  return ti == t.size();
}

}  // namespace

bool GlobMatch(const std::string& glob, const std::string& text,
               bool in_path) {
  return Match(glob, 0, text, 0, in_path);
}

bool Excluded(const std::vector<std::string>& globs, const std::string& rel) {
  size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  for (std::string g : globs) {
    while (g.size() > 1 && g.back() == '/') g.pop_back();
    if (g.find('/') == std::string::npos) {
      if (GlobMatch(g, name, false)) return true;
    } else {
      if (g[0] == '/') g.erase(0, 1);
      if (GlobMatch(g, rel, true)) return true;
    }
  }
  return false;
}

Scan ScanTree(const std::string& root, const ScanOptions& options) {
  tool_os::Facts facts;
  std::string why;
  // Passes true, so the root itself may be a link to a folder.
  if (!tool_os::GetFacts(root, true, &facts, &why))
    throw MakeError("cannot read " + root + ": " + why);
  if (facts.kind == tool_os::Kind::kMissing)
    throw MakeError("cannot read " + root + ": " + tool_os::kMissingReason);
  if (facts.kind != tool_os::Kind::kFolder)
    throw MakeError(root + ": not a folder");
  Scan t;
  t.files.SetRoot(root);
  Walk(root, "", options, &t, 0);
  t.files.Finish();
  return t;
}

namespace {

// A read's result as the user's message.
void Check(tool_os::ReadResult r, const std::string& path,
           const std::string& why) {
  // Builds the error for both change cases, so the two messages differ only in when the change was
  // seen.
  auto changed = [&](const char* when) {
    return MakeError(path + " changed " + when +
                     " (size or modification time); make the patch from "
                     "folders that nothing writes to");
  };
  switch (r) {
    case tool_os::ReadResult::kOk:
      return;
    case tool_os::ReadResult::kCannotOpen:
      throw MakeError("cannot open " + path + ": " + why);
    case tool_os::ReadResult::kCannotRead:
      throw MakeError("cannot read " + path + ": " + why);
    case tool_os::ReadResult::kTooBig:
      throw MakeError(path + ": files of 2 GiB or more cannot be patched");
    case tool_os::ReadResult::kChangedBefore:
      throw changed("after the folder was read");
    case tool_os::ReadResult::kChangedDuring:
      throw changed("while it was read");
  }
}

std::vector<uint8_t> Read(const std::string& path,
                          const tool_os::Facts* expect) {
  std::vector<uint8_t> data;
  std::string why;
  Check(tool_os::ReadWholeFile(path, expect, &data, &why), path, why);
  return data;
}

}  // namespace

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  // A null expectation means the file is read without any comparison against scan facts.
  return Read(path, nullptr);
}

std::string ReadFileText(const std::string& path) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

std::vector<uint8_t> ReadTreeFile(const TreeFile& file) {
  // Rebuilds the facts the scan recorded, so that the read can compare the file's size and
  // modification time with them.
  tool_os::Facts facts = file.facts();
  return Read(file.path(), &facts);
}

void ReadTreeFilePieces(
    const TreeFile& file,
    const std::function<void(const uint8_t*, size_t)>& sink) {
  std::string why;
  std::string path = file.path();
  tool_os::Facts facts = file.facts();
  Check(tool_os::ReadFilePieces(path, &facts, sink, nullptr, &why), path,
        why);
}

uint32_t DosStampOf(time_t t) {
  struct tm tm;
  // When the local time is unknown or before 1980, the result is 1980-01-01 00:00:00: year field
  // 0, month 1, day 1, time 0.
  if (!tool_os::LocalTime((int64_t)t, &tm) || tm.tm_year < 80) return (1u << 5 | 1u) << 16;
  if (tm.tm_year > 80 + 127)
    return ((127u << 9 | 12u << 5 | 31u) << 16) | (23u << 11 | 59u << 5 | 29u);
  uint32_t date = (uint32_t)(tm.tm_year - 80) << 9 | (uint32_t)(tm.tm_mon + 1) << 5 |
                  (uint32_t)tm.tm_mday;
  uint32_t tod = (uint32_t)tm.tm_hour << 11 | (uint32_t)tm.tm_min << 5 |
                 (uint32_t)((tm.tm_sec > 59 ? 59 : tm.tm_sec) / 2);
  return date << 16 | tod;
}

}  // namespace maker
