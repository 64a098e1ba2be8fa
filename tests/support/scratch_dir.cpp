/*
 * Makes a uniquely named folder under the system temporary folder for one test, hands out native
 * paths inside it, reads and writes files there through std::filesystem and standard streams, and
 * removes the whole tree when the object dies. Every helper goes through Path, which joins the
 * root with a relative name after NativePath has turned both separator kinds into the native one.
 * Problems are reported as non-fatal gtest failures through error_code overloads, so a test keeps
 * running with an empty root or an empty result.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const char kSep = '\\';
#else
const char kSep = '/';
#endif

// Gives the owner write access again to everything below (and including)
// p, so that removal cannot be stopped by a read-only file or folder.
void MakeWritable(const fs::path& p) {
  std::error_code ec;
  // Adds owner read, write and execute without taking other bits away; errors are ignored so that
  // removal can still be tried.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  // symlink_status does not follow a link, so the walk never leaves the tree through a folder link
  // made by MakeFolderLink.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    // The walk stops at the first iteration error instead of throwing.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end;
         it.increment(ec))
      MakeWritable(it->path());
  }
}

}  // namespace

std::string NativePath(const std::string& p) {
  std::string r = p;
  // Both separators map to kSep: a\b/c becomes a/b/c on a POSIX host and a\b\c on Windows.
  for (char& c : r)
    if (c == '/' || c == '\\') c = kSep;
  return r;
}

ScratchDir::ScratchDir() {
  // Shared by every ScratchDir in the process, so two folders differ even if the random device
  // repeats a value.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // Falls back to the working folder when no temporary folder can be found.
  if (ec) base = fs::current_path();
  std::random_device rd;
  // create_directory returns false when the name exists, so a clash just tries another name; after
  // 100 tries the test fails and root_ stays empty.
  for (int tries = 0; tries < 100; tries++) {
    std::ostringstream name;
    name << "selfpatch-test-" << std::hex << rd() << "-" << counter++;
    fs::path p = base / name.str();
    if (fs::create_directory(p, ec)) {
      // Trailing separators are stripped so Path can append kSep and the name without doubling it;
      // a one-character root such as / is kept.
      root_ = NativePath(p.string());
      while (root_.size() > 1 && root_.back() == kSep) root_.pop_back();
      return;
    }
  }
  ADD_FAILURE() << "cannot make a scratch folder in " << base.string();
}

ScratchDir::~ScratchDir() {
  // An empty root means the constructor made no folder.
  if (root_.empty()) return;
  std::error_code ec;
  // Read-only files and write-protected folders are opened up first, since remove_all could
  // otherwise fail on them.
  MakeWritable(root_);
  fs::remove_all(root_, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << root_ << ": " << ec.message();
}

std::string ScratchDir::Path(const std::string& rel) const {
  // An empty name gives the root itself, without a trailing separator.
  if (rel.empty()) return root_;
  return root_ + kSep + NativePath(rel);
}

void ScratchDir::Write(const std::string& rel, const std::string& bytes) const {
  fs::path p = Path(rel);
  std::error_code ec;
  // An error here is not reported itself; it shows up as the stream failing below.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  // Checked after the write, so a failed open and a failed write both fail the test.
  if (!out) ADD_FAILURE() << "cannot write " << p.string();
}

std::string ScratchDir::Read(const std::string& rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  if (!in) {
    // The empty result looks like an empty file; only the reported failure tells them apart.
    ADD_FAILURE() << "cannot read " << Path(rel);
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void ScratchDir::MakeFolder(const std::string& rel) const {
  std::error_code ec;
  fs::create_directories(Path(rel), ec);
  if (ec) ADD_FAILURE() << "cannot make " << Path(rel) << ": " << ec.message();
}

bool ScratchDir::MakeFolderLink(const std::string& rel, const std::string& to,
                                std::string* why) const {
  std::error_code ec;
  fs::create_directory_symlink(to, Path(rel), ec);
  // why is written only on failure.
  if (ec) *why = "no link to a folder could be made: " + ec.message();
  return !ec;
}

bool ScratchDir::Exists(const std::string& rel) const {
  std::error_code ec;
  // The error_code overload turns an inaccessible path into false instead of an exception.
  return fs::exists(Path(rel), ec);
}

bool ScratchDir::IsFile(const std::string& rel) const {
  std::error_code ec;
  return fs::is_regular_file(Path(rel), ec);
}

bool ScratchDir::IsFolder(const std::string& rel) const {
  std::error_code ec;
  return fs::is_directory(Path(rel), ec);
}

std::map<std::string, std::string> ScratchDir::Snapshot() const {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Iteration ends quietly at the first error, so an unreadable subfolder ends the snapshot early
  // instead of failing the test.
  for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end;
       it.increment(ec)) {
    // generic_string gives '/' separators on every host, so snapshots from different hosts use the
    // same keys.
    std::string rel = fs::relative(it->path(), root_, ec).generic_string();
    // Folders get a trailing '/' and an empty value, so an empty folder still appears in the map.
    if (it->is_directory(ec))
      out[rel + "/"] = "";
    else
      out[rel] = Read(rel);
  }
  return out;
}
