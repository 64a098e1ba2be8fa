#include "cli/overlay_platform.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tool_os.h"

namespace {

// Contents of a file the overlay made. Small ones live in memory; past
// kSpillAt bytes (or when the overlay holds kMemoryCap bytes in all) they
// move into an unlinked temporary file of the table underneath.
struct FileData {
  std::vector<uint8_t> bytes;
  PlatformFile spill = 0;
  uint32_t size = 0;
  uint32_t serial = 0;
  uint64_t dev = 0;  // the file system it counts against
  ~FileData();
};

const uint32_t kSpillAt = 8u << 20;
const uint64_t kMemoryCap = 256ull << 20;

struct Node {
  enum Type { kFile, kFolder, kGone } type = kGone;
  // kFile: either a disk file (origin: its core path, where the table
  // underneath finds it) or one the overlay made (data).
  std::string origin;
  std::shared_ptr<FileData> data;
  bool attr_set = false;  // read-only flag below overrides the disk's
  bool read_only = false;
  // kFolder: made by the overlay (a disk folder has no node).
};

struct Handle {
  PlatformFile base = 0;  // a disk file or a temporary file underneath
  std::shared_ptr<FileData> data;
  uint32_t pos = 0;
  bool writable = false;
};

struct Overlay {
  const Platform* base = nullptr;
  int64_t free_override = -1;
  std::map<std::string, Node> nodes;  // by normalised Linux path
  std::map<uint64_t, uint64_t> free_by_dev;
  std::map<uint64_t, uint64_t> used_by_dev;
  std::map<uint64_t, uint64_t> block_by_dev;  // data is allocated in these
  std::map<RegKey, uint32_t> key_access;
  uint64_t memory = 0;
  uint32_t serial = 0;
  OverlayStats stats = {};
  uint64_t first_dev = 0;
  bool first_dev_set = false;
};

Overlay* g = nullptr;

// --- Names --------------------------------------------------------------------

// The disk's key of a core path (tool_os::DiskKey).
std::string Key(const char* core) { return core ? tool_os::DiskKey(core) : ""; }

std::string Parent(const std::string& key) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return key.substr(0, slash);
}

struct State {
  bool exists = false;
  bool folder = false;
  bool read_only = false;
  bool made_folder = false;  // a folder only the overlay has
  Node* node = nullptr;      // the node that decided, if any
};

// What the name is now: the overlay's node, else nothing when an ancestor
// is gone, a file, or a folder only the overlay made; else the disk.
State Look(const std::string& key) {
  State st;
  if (key.empty()) return st;
  auto it = g->nodes.find(key);
  if (it != g->nodes.end()) {
    Node& n = it->second;
    st.node = &n;
    if (n.type == Node::kGone) return st;
    st.exists = true;
    if (n.type == Node::kFolder) {
      st.folder = true;
      st.made_folder = true;
      return st;
    }
    if (n.attr_set) {
      st.read_only = n.read_only;
    } else if (!n.data) {
      st.read_only = tool_os::DiskLook(Key(n.origin.c_str())).read_only;
    }
    return st;
  }
  for (std::string a = key; a != "/";) {
    a = Parent(a);
    auto up = g->nodes.find(a);
    if (up == g->nodes.end()) continue;
    if (up->second.type != Node::kFolder) return st;  // gone, or a file
    return st;  // a folder the overlay made holds only what it made
  }
  tool_os::DiskEntry d = tool_os::DiskLook(key);
  st.exists = d.exists;
  st.folder = d.folder;
  st.read_only = d.read_only;
  return st;
}

// Whether a name may be made, removed or moved in the folder.
bool MayWriteIn(const std::string& folder) {
  State st = Look(folder);
  if (!st.exists || !st.folder) return false;
  if (st.made_folder) return true;
  return tool_os::DiskMayWriteIn(folder);
}

// The file system a folder (made or not) lies on: that of its nearest
// ancestor on the disk.
uint64_t DevOf(const std::string& folder) {
  for (std::string a = folder;; a = Parent(a)) {
    auto it = g->nodes.find(a);
    if (it == g->nodes.end() || it->second.type != Node::kFolder) {
      tool_os::DiskEntry d = tool_os::DiskLook(a);
      if (d.exists) return d.volume;
    }
    if (a == "/") return 0;
  }
}

uint64_t FreeOn(uint64_t dev, const std::string& folder) {
  auto it = g->free_by_dev.find(dev);
  if (it != g->free_by_dev.end()) return it->second;
  uint64_t free = UINT64_MAX;
  uint64_t block = 1;
  if (g->free_override >= 0) {
    free = (uint64_t)g->free_override;
  } else {
    std::string a = folder;
    while (Look(a).made_folder) a = Parent(a);
    if (!tool_os::DiskFree(a, &free, &block)) {
      free = UINT64_MAX;
      block = 1;
    }
  }
  g->free_by_dev[dev] = free;
  g->block_by_dev[dev] = block;
  if (!g->first_dev_set) {
    g->first_dev_set = true;
    g->first_dev = dev;
    g->stats.free_bytes = free;
    g->stats.free_known = free != UINT64_MAX;
  }
  return free;
}

// What a file of n bytes takes on its file system: whole blocks.
uint64_t Allocated(const FileData* d, uint64_t n) {
  auto it = g->block_by_dev.find(d->dev);
  uint64_t block = it == g->block_by_dev.end() ? 1 : it->second;
  return (n + block - 1) / block * block;
}

// Room for a made file to grow from `from` to `to` bytes; false when the
// file system would be full.
bool Grow(FileData* d, uint32_t from, uint32_t to) {
  if (to <= from) return true;
  uint64_t& used = g->used_by_dev[d->dev];
  uint64_t free = g->free_by_dev.count(d->dev) ? g->free_by_dev[d->dev]
                                                : UINT64_MAX;
  uint64_t more = Allocated(d, to) - Allocated(d, from);
  if (used + more > free) return false;
  used += more;
  uint64_t total = 0;
  for (const auto& kv : g->used_by_dev) total += kv.second;
  if (total > g->stats.peak_bytes) g->stats.peak_bytes = total;
  return true;
}

void Release(FileData* d) {
  uint64_t& used = g->used_by_dev[d->dev];
  uint64_t n = Allocated(d, d->size);
  used -= n < used ? n : used;
}

// --- Made files ------------------------------------------------------------------

bool Spill(FileData* d) {
  if (d->spill) return true;
  PlatformFile t = g->base->create_temp_file();
  if (!t) return false;
  int32_t done = 0;
  if (d->size > 0 &&
      (!g->base->write(t, d->bytes.data(), (int32_t)d->size, &done) ||
       done != (int32_t)d->size)) {
    g->base->close(t);
    return false;
  }
  g->memory -= d->bytes.size();
  std::vector<uint8_t>().swap(d->bytes);
  d->spill = t;
  return true;
}

bool DataWrite(FileData* d, uint32_t pos, const void* buf, int32_t n) {
  uint64_t end = (uint64_t)pos + (uint64_t)n;
  if (end > 0xFFFFFFFFull) return false;
  if (!d->spill && (end > kSpillAt || g->memory + n > kMemoryCap) && !Spill(d))
    return false;
  if (!Grow(d, d->size, (uint32_t)end)) return false;
  if (d->spill) {
    int32_t done = 0;
    if (g->base->seek(d->spill, (int32_t)pos) == kInvalidSize ||
        !g->base->write(d->spill, buf, n, &done) || done != n)
      return false;
  } else {
    if (end > d->bytes.size()) {
      g->memory += end - d->bytes.size();
      d->bytes.resize(end);
    }
    memcpy(d->bytes.data() + pos, buf, (size_t)n);
  }
  if (end > d->size) d->size = (uint32_t)end;
  return true;
}

bool DataRead(FileData* d, uint32_t pos, void* buf, int32_t n, int32_t* got) {
  *got = 0;
  if (pos >= d->size) return true;
  uint32_t k = d->size - pos < (uint32_t)n ? d->size - pos : (uint32_t)n;
  if (d->spill) {
    return g->base->seek(d->spill, (int32_t)pos) != kInvalidSize &&
           g->base->read(d->spill, buf, (int32_t)k, got);
  }
  memcpy(buf, d->bytes.data() + pos, k);
  *got = (int32_t)k;
  return true;
}

void Drop(Node* n) {
  if (n->data) Release(n->data.get());
  n->data.reset();
}

FileData::~FileData() {
  if (!g) return;
  if (spill) g->base->close(spill);
  g->memory -= bytes.size();
}

// --- The table ----------------------------------------------------------------

PlatformFile Wrap(Handle* h) { return (PlatformFile)h; }
Handle* H(PlatformFile f) { return (Handle*)f; }

PlatformFile OpenFile(const char* path, OpenMode mode) {
  std::string key = Key(path);
  State st = Look(key);
  if (mode == kCreateNewFile) {
    if (st.exists || !MayWriteIn(Parent(key))) return 0;
    Node n;
    n.type = Node::kFile;
    n.data = std::make_shared<FileData>();
    n.data->serial = ++g->serial;
    n.data->dev = DevOf(Parent(key));
    FreeOn(n.data->dev, Parent(key));
    g->nodes[key] = n;
    g->stats.files_made++;
    Handle* h = new Handle;
    h->data = n.data;
    h->writable = true;
    return Wrap(h);
  }
  if (!st.exists || st.folder) return 0;
  if (mode == kOpenForUpdate && st.read_only) return 0;
  if (st.node && st.node->data) {
    Handle* h = new Handle;
    h->data = st.node->data;
    h->writable = mode == kOpenForUpdate;
    return Wrap(h);
  }
  // A disk file, where it is or where a move took it. Opened for update
  // it is read only: nothing is written to the disk, and the core writes
  // nothing through such a handle but a time stamp.
  const char* origin = st.node ? st.node->origin.c_str() : path;
  if (mode == kOpenForUpdate && !tool_os::DiskMayUpdate(Key(origin)))
    return 0;
  PlatformFile f = g->base->open_file(origin, kOpenForReading);
  if (!f) return 0;
  Handle* h = new Handle;
  h->base = f;
  return Wrap(h);
}

PlatformFile CreateTempFile(void) {
  PlatformFile f = g->base->create_temp_file();
  if (!f) return 0;
  Handle* h = new Handle;
  h->base = f;
  h->writable = true;
  return Wrap(h);
}

bool Read(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  Handle* h = H(f);
  int32_t got = 0;
  if (done) *done = 0;
  if (!h || n < 0) return false;
  if (h->base) return g->base->read(h->base, buf, n, done);
  if (!DataRead(h->data.get(), h->pos, buf, n, &got)) return false;
  h->pos += (uint32_t)got;
  if (done) *done = got;
  return true;
}

bool Write(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  Handle* h = H(f);
  if (done) *done = 0;
  if (!h || !h->writable || n < 0) return false;
  if (h->base) return g->base->write(h->base, buf, n, done);
  if (!DataWrite(h->data.get(), h->pos, buf, n)) return false;
  h->pos += (uint32_t)n;
  if (done) *done = n;
  return true;
}

uint32_t FileSize(PlatformFile f) {
  Handle* h = H(f);
  if (!h) return kInvalidSize;
  if (h->base) return g->base->file_size(h->base);
  return h->data->size;
}

uint32_t Seek(PlatformFile f, int32_t pos) {
  Handle* h = H(f);
  if (!h) return kInvalidSize;
  if (h->base) return g->base->seek(h->base, pos);
  if (pos < 0) return kInvalidSize;
  h->pos = (uint32_t)pos;
  return h->pos;
}

uint32_t Tell(PlatformFile f) {
  Handle* h = H(f);
  if (!h) return kInvalidSize;
  if (h->base) return g->base->tell(h->base);
  return h->pos;
}

void Close(PlatformFile f) {
  Handle* h = H(f);
  if (!h) return;
  if (h->base) g->base->close(h->base);
  delete h;
}

void SetFileStamp(PlatformFile, uint32_t) {}

bool Identity(PlatformFile f, FileIdentity* out) {
  Handle* h = H(f);
  if (!h) return false;
  if (h->base) return g->base->file_identity(h->base, out);
  out->volume = 0xFFFFFFF0u;
  out->index_high = 0;
  out->index_low = h->data->serial;
  return true;
}

uint32_t GetAttributes(const char* path) {
  State st = Look(Key(path));
  if (!st.exists) return kInvalidAttributes;
  uint32_t a = st.folder ? kAttrDirectory : kAttrArchive;
  if (st.read_only) a |= kAttrReadOnly;
  return a;
}

bool SetAttributes(const char* path, uint32_t attributes) {
  std::string key = Key(path);
  State st = Look(key);
  if (!st.exists) return false;
  if (st.folder) return true;
  if (!st.node) {
    if (!tool_os::DiskMayChangeAttributes(key)) return false;
    Node n;
    n.type = Node::kFile;
    n.origin = path;
    g->nodes[key] = n;
    st.node = &g->nodes[key];
  }
  st.node->attr_set = true;
  st.node->read_only = (attributes & kAttrReadOnly) != 0;
  return true;
}

bool DeleteFile(const char* path) {
  std::string key = Key(path);
  State st = Look(key);
  if (!st.exists || st.folder || st.read_only || !MayWriteIn(Parent(key)))
    return false;
  Node& n = g->nodes[key];
  Drop(&n);
  n = Node();
  g->stats.deletions++;
  return true;
}

bool MoveFile(const char* from, const char* to) {
  std::string a = Key(from), b = Key(to);
  State sa = Look(a);
  if (!sa.exists || sa.folder || Look(b).exists || a == b) return false;
  if (!MayWriteIn(Parent(a)) || !MayWriteIn(Parent(b))) return false;
  if (DevOf(Parent(a)) != DevOf(Parent(b))) return false;
  Node moved;
  if (sa.node) {
    moved = *sa.node;
  } else {
    moved.type = Node::kFile;
    moved.origin = from;
  }
  g->nodes[b] = moved;
  g->nodes[a] = Node();
  g->stats.moves++;
  return true;
}

bool CreateFolder(const char* path) {
  std::string key = Key(path);
  if (Look(key).exists || !MayWriteIn(Parent(key))) return false;
  Node n;
  n.type = Node::kFolder;
  g->nodes[key] = n;
  g->stats.folders_made++;
  return true;
}

// Whether a folder holds nothing, as the overlay sees it.
bool Empty(const std::string& key, bool made) {
  std::string prefix = key + "/";
  for (auto it = g->nodes.lower_bound(prefix);
       it != g->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    if (it->second.type != Node::kGone && Look(it->first).exists) return false;
  if (made) return true;
  std::vector<std::string> names;
  if (!tool_os::DiskNames(key, &names)) return false;
  for (const std::string& name : names) {
    auto it = g->nodes.find(tool_os::DiskChild(key, name));
    if (it == g->nodes.end() || it->second.type != Node::kGone) return false;
  }
  return true;
}

bool RemoveFolder(const char* path) {
  std::string key = Key(path);
  State st = Look(key);
  if (!st.exists || !st.folder || !MayWriteIn(Parent(key)) ||
      !Empty(key, st.made_folder))
    return false;
  std::string prefix = key + "/";
  for (auto it = g->nodes.lower_bound(prefix);
       it != g->nodes.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = g->nodes.erase(it);
  g->nodes[key] = Node();
  return true;
}

// What would outlive the run is only counted.
bool MoveAtRestart(const char*, const char*) { return true; }
bool WriteProfileString(const char*, const char*, const char*, const char*) {
  return true;
}
bool RequestRestart(void) { return true; }

// Nothing the overlay holds goes to the disk, so there is nothing to flush.
bool FlushFile(PlatformFile f) { return f != 0; }
bool FlushFolder(const char*) { return true; }

bool RegOpen(RegKey root, const char* subkey, uint32_t access, RegKey* out) {
  if (!g->base->reg_open(root, subkey, access, out)) return false;
  g->key_access[*out] = access;
  return true;
}

bool RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
              uint32_t* size) {
  return g->base->reg_query(key, name, type, data, size);
}

// A value would be set in a key opened for setting values (KEY_SET_VALUE
// is part of KEY_ALL_ACCESS), or in a root key.
bool RegSet(RegKey key, const char*, uint32_t, const void*, uint32_t) {
  bool root = key >= kHkeyClassesRoot && key <= 0x80000006u;
  auto it = g->key_access.find(key);
  if (!root && (it == g->key_access.end() || !(it->second & 0x0002)))
    return false;
  g->stats.registry_sets++;
  return true;
}

void RegClose(RegKey key) {
  g->key_access.erase(key);
  g->base->reg_close(key);
}

Platform g_table;

}  // namespace

void OverlayBegin(const Platform* base, int64_t free_override) {
  OverlayEnd();
  g = new Overlay;
  g->base = base;
  g->free_override = free_override;
  // Whatever the table underneath offers beyond what is overridden here
  // passes through.
  g_table = *base;
  g_table.open_file = OpenFile;
  g_table.create_temp_file = CreateTempFile;
  g_table.read = Read;
  g_table.write = Write;
  g_table.file_size = FileSize;
  g_table.seek = Seek;
  g_table.tell = Tell;
  g_table.close = Close;
  g_table.set_file_stamp = SetFileStamp;
  g_table.file_identity = Identity;
  g_table.get_attributes = GetAttributes;
  g_table.set_attributes = SetAttributes;
  g_table.delete_file = DeleteFile;
  g_table.move_file = MoveFile;
  g_table.create_folder = CreateFolder;
  g_table.remove_folder = RemoveFolder;
  // A table without a restart schedule stays without one, so the dry run
  // fails where apply fails instead of scheduling.
  if (base->move_at_restart) g_table.move_at_restart = MoveAtRestart;
  if (base->write_profile_string)
    g_table.write_profile_string = WriteProfileString;
  if (base->request_restart) g_table.request_restart = RequestRestart;
  // Rights of the overlay's files are not kept: passed through, the copy
  // would change files on the disk.
  g_table.copy_access = nullptr;
  g_table.reg_open = RegOpen;
  g_table.reg_query = RegQuery;
  g_table.reg_set = RegSet;
  g_table.reg_close = RegClose;
  g_table.flush_file = FlushFile;
  g_table.flush_folder = FlushFolder;
}

const Platform* OverlayTable(void) { return &g_table; }

void OverlayWatchFolder(const char* core) {
  std::string key = Key(core);
  if (!g || key.empty() || !Look(key).folder) return;
  FreeOn(DevOf(key), key);
}

OverlayStats OverlayStatsNow(void) {
  return g ? g->stats : OverlayStats();
}

void OverlayEnd(void) {
  if (!g) return;
  g->nodes.clear();
  delete g;
  g = nullptr;
}
