/*
 * Simulates power loss for files below a root given to Start. Until Start is called, every call
 * passes to the base table. now_ holds the current names and durable_ the names known to survive.
 * Each namespace change becomes a Step that lists the parent folders whose flush would make it
 * durable. Each tracked file is an Inode whose writes stay pending. FlushFile only marks a file's
 * current bytes as asked for. The next FlushFolder makes those bytes durable, clears that folder
 * from the steps, and folds the durable prefix of steps into durable_. AfterPowerLoss replays a
 * chosen subset of steps to build one possible tree after the crash.
 */
#include "support/power_loss_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

PowerLossPlatform* g_power = nullptr;

// '\' made '/', runs of '/' and "." components dropped, no trailing '/'.
std::string Normalise(const std::string& p) {
  std::string s;
  for (char c : p) s += c == '\\' ? '/' : c;
  std::string out;
  size_t i = 0;
  bool rooted = !s.empty() && s[0] == '/';
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() || rooted) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() && rooted ? "/" : out;
}

// A top-level name has parent "", which is the key of the root folder itself.
std::string Parent(const std::string& rel) {
  size_t k = rel.rfind('/');
  return k == std::string::npos ? "" : rel.substr(0, k);
}

PlatformFile POpen(const char* path, OpenMode mode) {
  return g_power->OpenFile(path, mode);
}
bool PWrite(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  return g_power->Write(f, buf, n, done);
}
void PClose(PlatformFile f) { g_power->Close(f); }
bool PFlushFile(PlatformFile f) { return g_power->FlushFile(f); }
bool PFlushFolder(const char* p) { return g_power->FlushFolder(p); }
bool PDelete(const char* p) { return g_power->DeleteFile(p); }
bool PMove(const char* a, const char* b) { return g_power->MoveFile(a, b); }
bool PCreateFolder(const char* p) { return g_power->CreateFolder(p); }
bool PRemoveFolder(const char* p) { return g_power->RemoveFolder(p); }

}  // namespace

PowerLossPlatform::PowerLossPlatform(const Platform* base) : base_(base) {
  if (g_power) ADD_FAILURE() << "only one PowerLossPlatform may be alive";
  g_power = this;
  table_ = *base;
  table_.open_file = POpen;
  table_.write = PWrite;
  table_.close = PClose;
  table_.flush_file = PFlushFile;
  table_.flush_folder = PFlushFolder;
  table_.delete_file = PDelete;
  table_.move_file = PMove;
  table_.create_folder = PCreateFolder;
  table_.remove_folder = PRemoveFolder;
}

PowerLossPlatform::~PowerLossPlatform() {
  if (g_power == this) g_power = nullptr;
}

// Whatever is on disk below the root is taken as durable. Handles opened before Start are
// forgotten, so writes through them are no longer tracked.
void PowerLossPlatform::Start(const std::string& root) {
  namespace fs = std::filesystem;
  root_ = Normalise(root);
  inodes_.clear();
  steps_.clear();
  handles_.clear();
  durable_ = Names();
  durable_.folders.insert("");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel;
    if (!Rel(e.path().string().c_str(), &rel)) continue;
    if (e.is_directory()) {
      durable_.folders.insert(rel);
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Inode ino;
      ino.now = ino.durable = ss.str();
      inodes_.push_back(ino);
      durable_.files[rel] = (int)inodes_.size() - 1;
    }
  }
  now_ = durable_;
}

// The root itself gives "". A '/' is required right after the root, so "/tmp/ab" is not treated as
// inside "/tmp/a".
bool PowerLossPlatform::Rel(const char* path, std::string* rel) const {
  if (root_.empty() || !path) return false;
  std::string p = Normalise(path);
  if (p == root_) {
    rel->clear();
    return true;
  }
  if (p.size() <= root_.size() + 1 || p.compare(0, root_.size(), root_) != 0 ||
      p[root_.size()] != '/')
    return false;
  *rel = p.substr(root_.size() + 1);
  return true;
}

// Runs before the base call and counts failed attempts too, so on_change_ can cut power just
// before each tracked change.
void PowerLossPlatform::Changing() {
  changes_++;
  if (on_change_) on_change_();
}

// A rename becomes durable only once both its source and target folders are flushed.
void PowerLossPlatform::Record(StepKind kind, const std::string& a,
                               const std::string& b, int inode) {
  Step st;
  st.kind = kind;
  st.a = a;
  st.b = b;
  st.inode = inode;
  st.unflushed.insert(Parent(a));
  if (kind == kRename) st.unflushed.insert(Parent(b));
  steps_.push_back(st);
}

// Each step applies only when it still fits the names, so a replayed subset always gives a
// consistent tree. A create needs its parent folder and a free name. A rename needs its source
// present and a free target. A remove-folder needs the folder to be empty.
void PowerLossPlatform::Apply(const Step& st, Names* n) {
  auto taken = [n](const std::string& name) {
    return n->files.count(name) || n->folders.count(name);
  };
  switch (st.kind) {
    case kCreate:
      if (n->folders.count(Parent(st.a)) && !taken(st.a))
        n->files[st.a] = st.inode;
      break;
    case kRename:
      if (n->files.count(st.a) && n->folders.count(Parent(st.b)) &&
          !taken(st.b)) {
        n->files[st.b] = n->files[st.a];
        n->files.erase(st.a);
      }
      break;
    case kUnlink:
      n->files.erase(st.a);
      break;
    case kMkdir:
      if (n->folders.count(Parent(st.a)) && !taken(st.a))
        n->folders.insert(st.a);
      break;
    case kRmdir: {
      if (!n->folders.count(st.a)) break;
      std::string prefix = st.a + "/";
      auto f = n->files.lower_bound(prefix);
      auto d = n->folders.lower_bound(prefix);
      // The maps are sorted, so if any name starts with prefix, the first key not below prefix
      // does.
      bool empty = (f == n->files.end() || f->first.compare(0, prefix.size(),
                                                            prefix) != 0) &&
                   (d == n->folders.end() ||
                    d->compare(0, prefix.size(), prefix) != 0);
      if (empty) n->folders.erase(st.a);
      break;
    }
  }
}

// Reads and paths outside the root go straight to the base table. A new file gets a fresh inode
// with empty durable bytes. Other write modes attach the handle to the inode already known for
// that name.
PlatformFile PowerLossPlatform::OpenFile(const char* path, OpenMode mode) {
  std::string rel;
  if (!Rel(path, &rel) || mode == kOpenForReading)
    return base_->open_file(path, mode);
  if (mode == kCreateNewFile) {
    Changing();
    PlatformFile f = base_->open_file(path, mode);
    if (f) {
      inodes_.push_back(Inode());
      int ino = (int)inodes_.size() - 1;
      now_.files[rel] = ino;
      handles_[f] = ino;
      Record(kCreate, rel, "", ino);
    }
    return f;
  }
  PlatformFile f = base_->open_file(path, mode);
  auto it = now_.files.find(rel);
  if (f && it != now_.files.end()) handles_[f] = it->second;
  return f;
}

bool PowerLossPlatform::Write(PlatformFile f, const void* buf, int32_t n,
                              int32_t* done) {
  auto h = handles_.find(f);
  if (h == handles_.end()) return base_->write(f, buf, n, done);
  Changing();
  // The offset is taken before the write so the bytes land at the right place. If tell fails, the
  // write reaches the file but is not tracked.
  uint32_t at = base_->tell(f);
  int32_t put = 0;
  bool ok = base_->write(f, buf, n, &put);
  if (done) *done = put;
  if (put > 0 && at != 0xFFFFFFFFu) {
    Inode& ino = inodes_[h->second];
    std::string bytes((const char*)buf, (size_t)put);
    // A write past the end fills the gap with zero bytes.
    if (ino.now.size() < at + bytes.size()) ino.now.resize(at + bytes.size());
    ino.now.replace(at, bytes.size(), bytes);
    ino.pending.push_back(PendingWrite{at, bytes});
  }
  return ok;
}

void PowerLossPlatform::Close(PlatformFile f) {
  handles_.erase(f);
  base_->close(f);
}

// Nothing becomes durable here and the base flush is not called. Only the next tracked
// FlushFolder, on any folder, commits the bytes marked here.
bool PowerLossPlatform::FlushFile(PlatformFile f) {
  auto h = handles_.find(f);
  if (h == handles_.end()) return base_->flush_file(f);
  Changing();
  if (!ignore_file_flushes) {
    Inode& ino = inodes_[h->second];
    ino.flush_asked = true;
    ino.asked = ino.now;
    ino.asked_writes = ino.pending.size();
  }
  return true;
}

bool PowerLossPlatform::FlushFolder(const char* path) {
  std::string rel;
  if (!Rel(path, &rel)) return base_->flush_folder(path);
  Changing();
  // A folder that is gone has nothing to flush, as the native tables say;
  // its removal is a step of its parent's.
  if (!now_.folders.count(rel)) return !now_.files.count(rel);
  if (ignore_folder_flushes) return true;
  // Every inode marked by FlushFile is committed, whichever folder is flushed.
  for (Inode& ino : inodes_) {
    if (!ino.flush_asked) continue;
    ino.durable = ino.asked;
    // Only the writes made before the file flush are dropped from pending; later ones stay
    // unflushed.
    ino.pending.erase(ino.pending.begin(),
                      ino.pending.begin() + (long)ino.asked_writes);
    ino.flush_asked = false;
  }
  for (size_t i = 0; i < steps_.size(); i++) {
    Step& st = steps_[i];
    // erase returns how many entries it removed, so the cascade below runs only for a
    // remove-folder step that was waiting on this folder.
    if (!st.unflushed.erase(rel) || st.kind != kRmdir) continue;
    // A folder is removed only once it is empty, and file systems keep
    // that order: with its removal durable, so is every earlier step
    // within it and within the folders it held.
    std::string below = st.a + "/";
    for (size_t k = 0; k < i; k++) {
      std::set<std::string>& u = steps_[k].unflushed;
      for (auto it = u.begin(); it != u.end();)
        it = *it == st.a || it->compare(0, below.size(), below) == 0
                 ? u.erase(it)
                 : std::next(it);
    }
  }
  // A durable prefix of the steps can be folded into the durable names.
  size_t k = 0;
  // Folding stops at the first step still waiting on a folder, so a durable step never lands ahead
  // of an earlier pending one.
  while (k < steps_.size() && steps_[k].unflushed.empty())
    Apply(steps_[k++], &durable_);
  steps_.erase(steps_.begin(), steps_.begin() + (long)k);
  return true;
}

bool PowerLossPlatform::DeleteFile(const char* path) {
  std::string rel;
  if (!Rel(path, &rel)) return base_->delete_file(path);
  Changing();
  bool ok = base_->delete_file(path);
  if (ok) {
    now_.files.erase(rel);
    Record(kUnlink, rel, "", -1);
  }
  return ok;
}

bool PowerLossPlatform::MoveFile(const char* from, const char* to) {
  std::string a, b;
  if (!Rel(from, &a) || !Rel(to, &b)) return base_->move_file(from, to);
  Changing();
  bool ok = base_->move_file(from, to);
  // A rename is tracked only if its source was a known name; other successful moves change the
  // disk without changing now_.
  if (ok && now_.files.count(a)) {
    now_.files[b] = now_.files[a];
    now_.files.erase(a);
    Record(kRename, a, b, -1);
  }
  return ok;
}

bool PowerLossPlatform::CreateFolder(const char* path) {
  std::string rel;
  if (!Rel(path, &rel)) return base_->create_folder(path);
  Changing();
  bool ok = base_->create_folder(path);
  if (ok) {
    now_.folders.insert(rel);
    Record(kMkdir, rel, "", -1);
  }
  return ok;
}

bool PowerLossPlatform::RemoveFolder(const char* path) {
  std::string rel;
  if (!Rel(path, &rel)) return base_->remove_folder(path);
  Changing();
  bool ok = base_->remove_folder(path);
  if (ok) {
    now_.folders.erase(rel);
    Record(kRmdir, rel, "", -1);
  }
  return ok;
}

// The keep-all and data-without-names variants give the current bytes. Lose-all gives the durable
// bytes. Names-without-data gives the durable bytes zero-filled to the current size. Random
// variants decide each pending write in shuffled order: it is lost, kept whole, or kept chunk by
// chunk.
std::string PowerLossPlatform::DurableBytes(const Inode& ino, int variant,
                                            uint32_t seed) const {
  if (ino.pending.empty() || variant == kKeepAllUnflushed ||
      variant == kDataWithoutNames)
    return ino.pending.empty() ? ino.durable : ino.now;
  std::string out = ino.durable;
  if (variant == kLoseAllUnflushed) return out;
  if (variant == kNamesWithoutData) {
    if (out.size() < ino.now.size()) out.resize(ino.now.size());
    return out;
  }
  std::mt19937 rng(seed);
  std::vector<size_t> order(ino.pending.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) {
    const auto& w = ino.pending[i];
    int fate = (int)(rng() % 3);  // lost, kept whole, kept in part
    if (fate == 0) continue;
    for (size_t k = 0; k < w.bytes.size();) {
      // The write's bytes up to the next 512-byte boundary of the file.
      size_t pos = w.at + k;
      // Example: a 100-byte write at offset 500 splits into 12 bytes (500 to 511) and then 88
      // bytes.
      size_t n = std::min(w.bytes.size() - k, 512 - pos % 512);
      if (fate == 1 || rng() % 2) {
        if (out.size() < pos + n) out.resize(pos + n);
        out.replace(pos, n, w.bytes, k, n);
      }
      k += n;
    }
  }
  // The size may have reached the disk while bytes did not.
  if (rng() % 2 && out.size() < ino.now.size()) out.resize(ino.now.size());
  return out;
}

std::map<std::string, std::string> PowerLossPlatform::AfterPowerLoss(
    int variant, uint32_t seed) const {
  // changes_ is mixed into the seed, so the same seed gives different choices at different cut
  // points.
  std::mt19937 rng(seed * 2654435761u + (uint32_t)variant * 40503u +
                   (uint32_t)changes_);
  bool keep_all = variant == kKeepAllUnflushed || variant == kNamesWithoutData;
  bool random = variant >= kFirstRandomVariant;
  Names n = durable_;
  for (const Step& st : steps_) {
    // Steps whose folders were all flushed are always kept. Keep-all variants keep every step.
    // Random variants keep each other step with odds of one half, and Apply skips any step that no
    // longer fits.
    bool keep = st.unflushed.empty() || keep_all || (random && rng() % 2);
    if (keep) Apply(st, &n);
  }
  std::map<std::string, std::string> out;
  for (const std::string& d : n.folders)
    if (!d.empty()) out[d + "/"] = "";
  for (const auto& f : n.files)
    out[f.first] =
        DurableBytes(inodes_[(size_t)f.second], variant, (uint32_t)rng());
  return out;
}
