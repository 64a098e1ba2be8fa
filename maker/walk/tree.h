// The files of one version folder, by path relative to the folder.
#ifndef SELFPATCH_MAKER_WALK_TREE_H
#define SELFPATCH_MAKER_WALK_TREE_H

#include <stdint.h>
#include <time.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tool_os.h"

namespace maker {

class MakeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TreeNames;

// One file of a scan. Its path is held once, in the tree's names; the
// record itself is small, as a tree may hold hundreds of thousands.
struct TreeFile {
  const TreeNames* names = nullptr;
  uint32_t name_at = 0, name_length = 0;  // the relative path in names
  uint64_t size = 0;
  // As the scan saw it (tool_os::Facts): when it was last written, which
  // file it is.
  int64_t mtime_ns = 0;
  uint64_t volume = 0, index = 0;

  // The modification time in whole seconds, rounded down (also before
  // 1970).
  time_t mtime() const;

  // Relative to the version folder, '/' between folders.
  std::string_view rel() const;
  // On this machine.
  std::string path() const;
  tool_os::Facts facts() const;
};

// The names of a tree's files, one after another; a heap block of its own,
// so that the files' pointers to it stay good when the tree moves.
struct TreeNames {
  std::string root;
  std::string text;
};

// The files of a version folder in the order of their relative paths
// (compared byte by byte, as std::string compares).
class Tree {
 public:
  Tree();
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const TreeFile& operator[](size_t i) const { return files_[i]; }
  std::vector<TreeFile>::const_iterator begin() const { return files_.begin(); }
  std::vector<TreeFile>::const_iterator end() const { return files_.end(); }

  // The file at a relative path, or null.
  const TreeFile* Find(std::string_view rel) const;
  // The first file whose path is not before rel.
  size_t LowerBound(std::string_view rel) const;
  // The place of one of this tree's files.
  size_t IndexOf(const TreeFile* f) const { return (size_t)(f - files_.data()); }
  // Whether f is one of this tree's files.
  bool Holds(const TreeFile* f) const {
    return !files_.empty() && std::less_equal<const TreeFile*>()(files_.data(), f) &&
           std::less<const TreeFile*>()(f, files_.data() + files_.size());
  }

  // For the scan: files in any order, then Finish once.
  void SetRoot(const std::string& root) { names_->root = root; }
  void Add(const std::string& rel, const tool_os::Facts& facts);
  void Finish();

 private:
  std::unique_ptr<TreeNames> names_;
  std::vector<TreeFile> files_;
};

struct ScanOptions {
  // Globs (GlobMatch): one without '/' is tried on every name at every
  // depth, one with '/' on the whole relative path. A folder that matches is
  // left out with everything in it.
  std::vector<std::string> exclude;
  // The patch format carries regular files only: a symbolic link is an
  // error unless this is set, and then it is left out (and listed).
  bool skip_symlinks = false;
};

struct Scan {
  Tree files;
  std::set<std::string> folders;        // every folder below the root
  // Folders holding nothing but empty folders; left-out names count as
  // something.
  std::vector<std::string> empty;
  std::vector<std::string> skipped_links;
};

// The root itself may be a link; below it nothing is followed. Anything
// that is neither a folder, a regular file nor a skipped link, or cannot be
// read, is a MakeError naming it.
Scan ScanTree(const std::string& root, const ScanOptions& options);

// Whether text matches the shell glob: '*' any run of characters, '?' one,
// '[...]' one of a set ('!' or '^' first negates, a-z ranges, ']' first is
// itself), '\\' takes the next character as it is. With in_path, '*', '?'
// and sets never match '/'. Bytes compare as they are, case included, on
// every system (fnmatch(3) without and with FNM_PATHNAME, for UTF-8 text).
bool GlobMatch(const std::string& glob, const std::string& text, bool in_path);

// True when the glob leaves rel out.
bool Excluded(const std::vector<std::string>& globs, const std::string& rel);

// The whole file; MakeError when it cannot be read or is 2 GiB or more.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The same, its bytes as they are in a string.
std::string ReadFileText(const std::string& path);

// The file as the scan found it: MakeError when its size or modification
// time is not the one the scan saw, before or after the read, since the
// patch would then record a version that never existed.
std::vector<uint8_t> ReadTreeFile(const TreeFile& file);
// The same checks, the file handed to sink in pieces of at most 1 MiB as it
// is read: a change shows only at the end, after the sink saw the pieces.
void ReadTreeFilePieces(
    const TreeFile& file,
    const std::function<void(const uint8_t*, size_t)>& sink);

// The size at which a file no longer fits the format (2 GiB): refused from
// the scan's size, before any of it is read.
const uint64_t kMaxFileSize = 0x7FFFFFFFu;

// Packed MS-DOS stamp of a time as local time: date in the high 16 bits,
// time (2-second steps) in the low ones. Times before 1980 give 1980-01-01
// 00:00:00, after 2107 the last stamp there is.
uint32_t DosStampOf(time_t t);

}  // namespace maker

#endif
