#include "cli/overlay_platform.h"

#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/big5.h"
#include "core/source_record.h"
#include "platform/tool_os.h"

namespace {

// Contents of a file the overlay made. Small ones live in memory; past
// kSpillAt bytes (or when the overlay holds kMemoryCap bytes in all) they
// move into an unnamed file on the file system where the file would be
// (tool_os::DiskScratchOpen), so that they take the room apply's file would
// take and none elsewhere; where the system makes none, into a temporary
// file of the table underneath.
struct FileData {
  std::vector<uint8_t> bytes;
  intptr_t scratch = -1;  // tool_os::DiskScratchOpen
  PlatformFile spill = 0;
  uint64_t size = 0;
  uint32_t serial = 0;
  uint64_t dev = 0;    // the file system it counts against
  std::string folder;  // the key of the nearest folder on the disk
  ~FileData();
};

const uint32_t kSpillAt = 8u << 20;
const uint64_t kMemoryCap = 256ull << 20;

struct Node {
  enum Type { kFile, kFolder, kGone } type = kGone;
  // kFile: either a disk name (origin: its core path, where the table
  // underneath finds it) or a file the overlay made (data).
  std::string origin;
  std::shared_ptr<FileData> data;
  bool attr_set = false;  // read-only flag below overrides the disk's
  bool read_only = false;
  // kFolder: made by the overlay (a disk folder has no node).
};

struct Handle {
  PlatformFile base = 0;  // a disk file or a temporary file underneath
  std::shared_ptr<FileData> data;
  uint64_t pos = 0;
  bool writable = false;
};

// The room of one file system, measured when a file or folder is first
// made there. used counts what the overlay made less what it deleted from
// the disk, in bytes of whole blocks.
struct Room {
  uint64_t free_bytes = UINT64_MAX;
  uint64_t free_inodes = UINT64_MAX;
  uint64_t block = 1;
  bool folder_takes_block = true;
  int64_t used_bytes = 0;
  int64_t used_inodes = 0;
};

// A registry value set by the run.
struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Overlay {
  const Platform* base = nullptr;
  int64_t free_override = -1;
  std::map<std::string, Node> nodes;  // by disk key (tool_os::DiskKey)
  // Disk keys by core path. The overlay changes nothing on the disk, so a
  // path's key stays what it was when first worked out; working it out
  // resolves every folder of the path (a call per folder level).
  std::unordered_map<std::string, std::string> keys;
  std::map<std::string, bool> folder_read_only;  // disk folders, changed
  std::map<uint64_t, Room> rooms;
  std::map<std::string, uint32_t> flags;  // by (follow, key)
  std::map<std::string, bool> held;  // disk names held open, by key
  std::set<std::string> noted;
  uint64_t made_bytes = 0;
  uint64_t memory = 0;
  uint32_t serial = 0;
  OverlayStats stats;
  uint64_t watched_dev = 0;
  bool watched = false;
  // Registry: the path of every key opened through the overlay ("" when
  // it cannot be told), its access, and the values set, by key path and
  // value name, both folded.
  std::map<RegKey, std::string> key_path;
  std::map<RegKey, uint32_t> key_access;
  std::map<std::string, std::map<std::string, RegValue>> values;
};

Overlay* g = nullptr;

void NoteOnce(const std::string& note) {
  if (g->noted.insert(note).second) g->stats.notes.push_back(note);
}

// --- Names --------------------------------------------------------------------

// The disk's key of a core path (tool_os::DiskKey): the folders' links
// followed, the last part's not.
std::string Key(const char* core) {
  if (!core) return "";
  auto it = g->keys.find(core);
  if (it != g->keys.end()) return it->second;
  std::string key = tool_os::DiskKey(core);
  g->keys.emplace(core, key);
  return key;
}

std::string Parent(const std::string& key) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return key.substr(0, slash);
}

// The immutable and append-only flags of what a key names (its last link
// followed or not), read once per run: the overlay changes nothing on the
// disk. Where the system does not tell, the flags count as clear, and the
// notes say so.
uint32_t Flags(const std::string& key, bool follow) {
  std::string slot = (follow ? "1" : "0") + key;
  auto it = g->flags.find(slot);
  if (it != g->flags.end()) return it->second;
  bool known = false;
  std::string why;
  uint32_t f = tool_os::DiskFlags(key, follow, &known, &why);
  if (!known)
    NoteOnce("whether '" + key + "' is immutable or append-only could not "
             "be read (" + why + "); taken as neither");
  g->flags[slot] = f;
  return f;
}

// Whether another program holds a disk name open so that it can be neither
// moved nor deleted (platform/tool_os.h), asked once per run. Where the
// system does not tell, the name counts as free, and the notes say so.
bool HeldOpen(const std::string& key) {
  auto it = g->held.find(key);
  if (it != g->held.end()) return it->second;
  bool known = false;
  std::string why;
  bool held = tool_os::DiskHeldOpen(key, &known, &why);
  if (!known)
    NoteOnce("whether another program holds '" + key + "' open (a file in "
             "use) could not be read (" + why + "); taken as not");
  g->held[key] = held;
  return held;
}

// What a name is now, as the platform table underneath would find it
// (tool_os::DiskEntry), or as the overlay made it.
struct State {
  tool_os::DiskEntry d;
  bool made = false;  // made by the overlay, file or folder
  bool made_folder = false;
  std::string key;    // where the disk holds it; empty when made
  Node* node = nullptr;  // the node that decided, if any
};

// The overlay's node, else nothing when an ancestor is gone, a file, or a
// folder only the overlay made; else the disk.
State Look(const std::string& key) {
  State st;
  if (key.empty()) return st;
  auto it = g->nodes.find(key);
  if (it != g->nodes.end()) {
    Node& n = it->second;
    st.node = &n;
    if (n.type == Node::kGone) return st;
    if (n.type == Node::kFolder || n.data) {
      st.made = true;
      st.d.exists = st.d.reaches = true;
      if (n.type == Node::kFolder) {
        st.d.folder = st.d.name_folder = st.made_folder = true;
      } else {
        st.d.regular = true;
        st.d.read_only = st.d.name_read_only = n.attr_set && n.read_only;
      }
      return st;
    }
    st.key = Key(n.origin.c_str());
    st.d = tool_os::DiskLook(st.key);
    if (n.attr_set) {
      st.d.read_only = n.read_only;
      if (st.d.regular && !st.d.name_folder)
        st.d.name_read_only = n.read_only;
    }
    return st;
  }
  for (std::string a = key; a != "/";) {
    a = Parent(a);
    // Gone, a file, or a folder the overlay made, which holds only what
    // the overlay put in it.
    if (g->nodes.count(a)) return st;
  }
  st.key = key;
  st.d = tool_os::DiskLook(key);
  auto ro = g->folder_read_only.find(key);
  if (ro != g->folder_read_only.end() && st.d.folder)
    st.d.read_only = ro->second;
  return st;
}

// Whether a name may be made in the folder: O_CREAT, mkdir, the
// destination of a rename.
bool MayAddIn(const std::string& folder) {
  State f = Look(folder);
  if (!f.d.reaches || !f.d.folder) return false;
  if (f.made_folder) return true;
  return tool_os::DiskMayWriteIn(f.key) &&
         !(Flags(f.key, true) & tool_os::kDiskImmutable);
}

// Whether the name `victim` may leave the folder: unlink, rmdir, the source
// of a rename (the kernel's may_delete).
bool MayTakeFrom(const std::string& folder, const State& victim) {
  State f = Look(folder);
  if (!f.d.reaches || !f.d.folder) return false;
  if (!f.made_folder) {
    if (!tool_os::DiskMayWriteIn(f.key) || Flags(f.key, true) != 0)
      return false;
    if (f.d.sticky && !victim.d.mine && !f.d.leads_mine) return false;
  }
  return victim.made || victim.key.empty() ||
         (Flags(victim.key, false) == 0 && !HeldOpen(victim.key));
}

// The file system a folder (made or not) lies on: that of its nearest
// ancestor on the disk, and that ancestor's key.
uint64_t DevOf(const std::string& folder, std::string* disk_folder = nullptr) {
  for (std::string a = folder;; a = Parent(a)) {
    auto it = g->nodes.find(a);
    if (it == g->nodes.end() || it->second.type != Node::kFolder) {
      tool_os::DiskEntry d = tool_os::DiskLook(a);
      if (d.exists) {
        if (disk_folder) *disk_folder = a;
        return d.volume;
      }
    }
    if (a == "/") return 0;
  }
}

// --- Room on the file systems -----------------------------------------------------

Room& RoomOn(uint64_t dev, const std::string& folder) {
  auto it = g->rooms.find(dev);
  if (it != g->rooms.end()) return it->second;
  Room& r = g->rooms[dev];
  std::string disk;
  DevOf(folder, &disk);
  tool_os::DiskRoom room;
  if (!disk.empty() && tool_os::DiskRoomOf(disk, &room)) {
    r.free_bytes = room.free;
    r.free_inodes = room.free_names;
    r.block = room.block;
    r.folder_takes_block = room.folder_takes_block;
  } else {
    NoteOnce("the free space of the file system of '" + folder +
             "' could not be read");
  }
  // The file system a test plays counts bytes, with room for any number of
  // names.
  if (g->free_override >= 0) {
    r.free_bytes = (uint64_t)g->free_override;
    r.free_inodes = UINT64_MAX;
    r.block = 1;
    r.folder_takes_block = false;
  }
  return r;
}

uint64_t Blocks(const Room& r, uint64_t n) {
  return (n + r.block - 1) / r.block * r.block;
}

// Takes bytes and inodes of the room (or gives them back, negative);
// false, taking nothing, when either would run out.
bool Take(Room& r, int64_t bytes, int64_t inodes) {
  const int64_t b = r.used_bytes + bytes, i = r.used_inodes + inodes;
  if ((bytes > 0 && b > 0 && (uint64_t)b > r.free_bytes) ||
      (inodes > 0 && i > 0 && (uint64_t)i > r.free_inodes))
    return false;
  r.used_bytes = b;
  r.used_inodes = i;
  return true;
}

// Room for a made file to grow from `from` to `to` bytes; false when the
// file system would be full.
bool Grow(FileData* d, uint64_t from, uint64_t to) {
  if (to <= from) return true;
  Room& r = g->rooms[d->dev];
  uint64_t more = Blocks(r, to) - Blocks(r, from);
  if (!Take(r, (int64_t)more, 0)) return false;
  g->made_bytes += more;
  if (g->made_bytes > g->stats.peak_bytes) g->stats.peak_bytes = g->made_bytes;
  return true;
}

void Release(FileData* d) {
  Room& r = g->rooms[d->dev];
  uint64_t n = Blocks(r, d->size);
  r.used_bytes -= (int64_t)n;
  r.used_inodes -= 1;
  g->made_bytes -= n < g->made_bytes ? n : g->made_bytes;
}

// --- Made files ------------------------------------------------------------------

bool Spill(FileData* d) {
  if (d->scratch >= 0 || d->spill) return true;
  intptr_t f = tool_os::DiskScratchOpen(d->folder);
  if (f >= 0 && tool_os::DiskScratchWrite(f, 0, d->bytes.data(), d->size)) {
    d->scratch = f;
  } else {
    tool_os::DiskScratchClose(f);
    PlatformFile t = g->base->create_temp_file();
    int32_t done = 0;
    if (!t || (d->size > 0 &&
               (!g->base->write(t, d->bytes.data(), (int32_t)d->size, &done) ||
                done != (int32_t)d->size))) {
      if (t) g->base->close(t);
      return false;
    }
    d->spill = t;
  }
  g->memory -= d->bytes.size();
  std::vector<uint8_t>().swap(d->bytes);
  return true;
}

// Zeros appended to a file on the disk are left as a hole: the room is
// counted all the same, and a large file of few real bytes takes no more
// of the disk during a check than its real bytes.
bool AllZero(const void* buf, int32_t n) {
  const uint8_t* b = (const uint8_t*)buf;
  for (int32_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

bool DataWrite(FileData* d, uint64_t pos, const void* buf, int32_t n) {
  uint64_t end = pos + (uint64_t)n;
  if (end > kLargeSizeMax) return false;
  if (d->scratch < 0 && !d->spill &&
      (end > kSpillAt || g->memory + n > kMemoryCap) && !Spill(d))
    return false;
  if (!Grow(d, d->size, end)) return false;
  if (d->scratch >= 0) {
    if (!(pos >= d->size && AllZero(buf, n)) &&
        !tool_os::DiskScratchWrite(d->scratch, pos, buf, (size_t)n))
      return false;
  } else if (d->spill) {
    int32_t done = 0;
    if (!PlatformSeek64(g->base, d->spill, pos) ||
        !g->base->write(d->spill, buf, n, &done) || done != n)
      return false;
  } else {
    if (end > d->bytes.size()) {
      g->memory += end - d->bytes.size();
      d->bytes.resize(end);
    }
    memcpy(d->bytes.data() + pos, buf, (size_t)n);
  }
  if (end > d->size) d->size = end;
  return true;
}

bool DataRead(FileData* d, uint64_t pos, void* buf, int32_t n, int32_t* got) {
  *got = 0;
  if (pos >= d->size) return true;
  uint32_t k = d->size - pos < (uint64_t)n ? (uint32_t)(d->size - pos)
                                           : (uint32_t)n;
  if (d->scratch >= 0) {
    size_t r = 0;
    if (!tool_os::DiskScratchRead(d->scratch, pos, buf, k, &r)) return false;
    // A hole left at the end reads short: its bytes are zeros.
    if (r < k) memset((uint8_t*)buf + r, 0, k - r);
    *got = (int32_t)k;
    return true;
  }
  if (d->spill) {
    return PlatformSeek64(g->base, d->spill, pos) &&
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
  tool_os::DiskScratchClose(scratch);
  if (!g) return;
  if (spill) g->base->close(spill);
  g->memory -= bytes.size();
}

// --- The table: files ------------------------------------------------------------

PlatformFile Wrap(Handle* h) { return (PlatformFile)h; }
Handle* H(PlatformFile f) { return (Handle*)f; }

PlatformFile OpenFile(const char* path, OpenMode mode) {
  std::string key = Key(path);
  State st = Look(key);
  if (mode == kCreateNewFile) {
    // O_CREAT | O_EXCL: any name there, a link that leads nowhere included,
    // refuses it.
    const std::string folder = Parent(key);
    if (key.empty() || st.d.exists || !MayAddIn(folder)) return 0;
    auto data = std::make_shared<FileData>();
    data->dev = DevOf(folder, &data->folder);
    Room& room = RoomOn(data->dev, folder);
    if (!Take(room, 0, 1)) return 0;
    data->serial = ++g->serial;
    Node n;
    n.type = Node::kFile;
    n.data = data;
    g->nodes[key] = n;
    g->stats.files_made++;
    Handle* h = new Handle;
    h->data = data;
    h->writable = true;
    return Wrap(h);
  }
  if (!st.d.reaches || !st.d.regular) return 0;
  if (mode == kOpenForUpdate &&
      (st.d.read_only || (!st.made && (Flags(st.key, true) != 0 ||
                                       !tool_os::DiskMayUpdate(st.key)))))
    return 0;
  if (st.made) {
    Handle* h = new Handle;
    h->data = st.node->data;
    h->writable = mode == kOpenForUpdate;
    return Wrap(h);
  }
  // A disk file, where it is or where a move took it. Opened for update
  // it is read only: nothing is written to the disk, and the core writes
  // nothing through such a handle but a time stamp.
  const char* origin = st.node ? st.node->origin.c_str() : path;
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
  h->pos += (uint64_t)got;
  if (done) *done = got;
  return true;
}

bool Write(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  Handle* h = H(f);
  if (done) *done = 0;
  if (!h || !h->writable || n < 0) return false;
  if (h->base) return g->base->write(h->base, buf, n, done);
  if (!DataWrite(h->data.get(), h->pos, buf, n)) return false;
  h->pos += (uint64_t)n;
  if (done) *done = n;
  return true;
}

uint32_t FileSize(PlatformFile f) {
  Handle* h = H(f);
  if (!h) return kInvalidSize;
  if (h->base) return g->base->file_size(h->base);
  return (uint32_t)h->data->size;
}

uint64_t FileSize64(PlatformFile f) {
  Handle* h = H(f);
  if (!h) return kInvalidSize64;
  if (h->base) return PlatformFileSize64(g->base, h->base);
  return h->data->size;
}

bool Seek64(PlatformFile f, uint64_t pos) {
  Handle* h = H(f);
  if (!h) return false;
  if (h->base) return PlatformSeek64(g->base, h->base, pos);
  if (pos > kLargeSizeMax) return false;
  h->pos = pos;
  return true;
}

uint32_t Seek(PlatformFile f, int32_t pos) {
  Handle* h = H(f);
  if (!h) return kInvalidSize;
  if (h->base) return g->base->seek(h->base, pos);
  if (pos < 0) return kInvalidSize;
  h->pos = (uint32_t)pos;
  return (uint32_t)h->pos;
}

uint32_t Tell(PlatformFile f) {
  Handle* h = H(f);
  if (!h) return kInvalidSize;
  if (h->base) return g->base->tell(h->base);
  return (uint32_t)h->pos;
}

// The room left on the file system after what the overlay made; the
// largest file as the system underneath tells it for the nearest folder
// that is there (a staging folder the overlay made is not).
bool VolumeRoomOf(const char* path, VolumeRoom* out) {
  std::string key = Key(path);
  if (key.empty()) return false;
  out->max_file = UINT64_MAX;
  if (g->base->volume_room) {
    VolumeRoom base;
    std::string p = path;
    for (;;) {
      if (g->base->volume_room(p.c_str(), &base)) {
        out->max_file = base.max_file;
        break;
      }
      size_t cut = p.find_last_of("\\/");
      if (cut == std::string::npos || cut == 0) break;
      p.resize(cut);
    }
  }
  const std::string folder = Look(key).d.folder ? key : Parent(key);
  Room& r = RoomOn(DevOf(folder), folder);
  out->free_bytes = r.free_bytes;
  if (r.free_bytes != UINT64_MAX)
    out->free_bytes = r.used_bytes <= 0 ? r.free_bytes
                      : (uint64_t)r.used_bytes >= r.free_bytes
                          ? 0
                          : r.free_bytes - (uint64_t)r.used_bytes;
  return true;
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

// --- The table: names --------------------------------------------------------------

// stat: a link that leads nowhere has no attributes.
uint32_t GetAttributes(const char* path) {
  State st = Look(Key(path));
  if (!st.d.reaches) return kInvalidAttributes;
  uint32_t a = st.d.folder ? kAttrDirectory : kAttrArchive;
  if (st.d.read_only) a |= kAttrReadOnly;
  return a;
}

// The overlay makes no links; a name it has not made is the disk's.
bool IsLink(const char* path) {
  State st = Look(Key(path));
  if (st.made || !st.d.link) return false;
  // Asked of the table underneath too, for the cause line it records.
  const char* disk = st.node ? st.node->origin.c_str() : path;
  if (g->base->is_link) g->base->is_link(disk);
  return true;
}

// chmod of what the name leads to: its owner or root, and not on an
// immutable or append-only file.
bool SetAttributes(const char* path, uint32_t attributes) {
  std::string key = Key(path);
  State st = Look(key);
  if (!st.d.reaches) return false;
  const bool read_only = (attributes & kAttrReadOnly) != 0;
  if (!st.made &&
      (!tool_os::DiskMayChangeAttributes(st.key) || Flags(st.key, true) != 0))
    return false;
  if (st.d.folder) {
    if (!st.made_folder) g->folder_read_only[key] = read_only;
    return true;
  }
  if (!st.node) {
    Node n;
    n.type = Node::kFile;
    n.origin = path;
    g->nodes[key] = n;
    st.node = &g->nodes[key];
  }
  st.node->attr_set = true;
  st.node->read_only = read_only;
  return true;
}

// The inode a disk name held goes with its last link, and its blocks with
// it.
void CreditDiskName(const std::string& key, const State& st) {
  if (st.made || st.d.links != 1 || st.d.name_folder) return;
  Room& r = RoomOn(DevOf(Parent(key)), Parent(key));
  r.used_bytes -= (int64_t)st.d.bytes;
  r.used_inodes -= 1;
}

// DeleteFileA as the POSIX table does it: not a folder (a link to one is
// a name like any other), not a read-only regular file, then unlink.
bool DeleteFile(const char* path) {
  std::string key = Key(path);
  State st = Look(key);
  if (!st.d.exists || st.d.name_folder || st.d.name_read_only ||
      !MayTakeFrom(Parent(key), st))
    return false;
  CreditDiskName(key, st);
  Node& n = g->nodes[key];
  Drop(&n);
  n = Node();
  g->stats.deletions++;
  return true;
}

// rename without replacing: the source name there (lstat), the destination
// name free (lstat), both folders willing, one file system.
bool MoveFile(const char* from, const char* to) {
  std::string a = Key(from), b = Key(to);
  State sa = Look(a);
  if (!sa.d.exists || sa.d.name_folder || Look(b).d.exists || a == b)
    return false;
  if (!MayTakeFrom(Parent(a), sa) || !MayAddIn(Parent(b))) return false;
  if (DevOf(Parent(a)) != DevOf(Parent(b))) return false;
  Node moved;
  if (sa.node) {
    moved = *sa.node;
  } else {
    moved.type = Node::kFile;
    moved.origin = from;
  }
  // A file the overlay made keeps the folder it would be spilled to: the
  // move stays on its file system.
  g->nodes[b] = moved;
  g->nodes[a] = Node();
  g->stats.moves++;
  return true;
}

bool CreateFolder(const char* path) {
  std::string key = Key(path);
  const std::string folder = Parent(key);
  if (key.empty() || Look(key).d.exists || !MayAddIn(folder)) return false;
  Room& room = RoomOn(DevOf(folder), folder);
  if (!Take(room, room.folder_takes_block ? (int64_t)room.block : 0, 1))
    return false;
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
    if (it->second.type != Node::kGone && Look(it->first).d.exists)
      return false;
  if (made) return true;
  std::vector<std::string> names;
  if (!tool_os::DiskNames(key, &names)) return false;
  for (const std::string& name : names) {
    auto it = g->nodes.find(tool_os::DiskChild(key, name));
    if (it == g->nodes.end() || it->second.type != Node::kGone) return false;
  }
  return true;
}

// rmdir: a folder itself (not a link to one), empty, and its parent willing.
bool RemoveFolder(const char* path) {
  std::string key = Key(path);
  State st = Look(key);
  if (!st.d.exists || !st.d.name_folder || !MayTakeFrom(Parent(key), st) ||
      !Empty(key, st.made_folder))
    return false;
  if (st.made_folder) {
    Room& room = RoomOn(DevOf(Parent(key)), Parent(key));
    room.used_bytes -= room.folder_takes_block ? (int64_t)room.block : 0;
    room.used_inodes -= 1;
  }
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

// --- The table: registry --------------------------------------------------------

bool IsRoot(RegKey key) {
  return key >= kHkeyClassesRoot && key <= 0x800000FFu;
}

// A key or value name as the registry compares it: ASCII letters without
// their case, double-byte characters as they are.
std::string Fold(const char* name) {
  std::string out;
  for (const char* p = name ? name : ""; *p;) {
    int32_t step = Big5CharLenZ(p);
    char c = p[0];
    if (step == 1 && c >= 'a' && c <= 'z') c = (char)(c - 32);
    out += c;
    if (step == 2) out += p[1];
    p += step;
  }
  return out;
}

// The path of a key: its root's value, then each name of the subkey; ""
// when the key is not one the overlay saw opened.
std::string KeyPath(RegKey key) {
  if (IsRoot(key)) return std::to_string((unsigned long)key);
  auto it = g->key_path.find(key);
  return it == g->key_path.end() ? "" : it->second;
}

bool RegOpen(RegKey root, const char* subkey, uint32_t access, RegKey* out) {
  if (!g->base->reg_open(root, subkey, access, out)) return false;
  std::string path = KeyPath(root);
  if (!path.empty()) {
    std::string sub = Fold(subkey);
    size_t i = 0;
    while (i <= sub.size()) {
      // The next '\' that stands as a character of its own.
      size_t j = i;
      while (j < sub.size() && sub[j] != '\\')
        j += (size_t)Big5CharLen(&sub[j], (int32_t)(sub.size() - j));
      if (j > i) path += "\\" + sub.substr(i, j - i);
      i = j + 1;
    }
  }
  g->key_path[*out] = path;
  g->key_access[*out] = access;
  return true;
}

// A value an earlier script set answers as RegQueryValueExA would: null
// data asks for the size only; too little room fails with the size needed.
bool RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
              uint32_t* size) {
  std::string path = KeyPath(key);
  auto k = path.empty() ? g->values.end() : g->values.find(path);
  if (k != g->values.end()) {
    auto v = k->second.find(Fold(name));
    if (v != k->second.end()) {
      const RegValue& val = v->second;
      const uint32_t n = (uint32_t)val.data.size();
      if (type) *type = val.type;
      if (!data) {
        if (size) *size = n;
        return true;
      }
      if (!size) return false;
      if (*size < n) {
        *size = n;
        return false;
      }
      if (n) memcpy(data, val.data.data(), n);
      *size = n;
      return true;
    }
  }
  return g->base->reg_query(key, name, type, data, size);
}

// A value would be set in a key opened for setting values (KEY_SET_VALUE
// is part of KEY_ALL_ACCESS), or in a root key; later queries read it.
bool RegSet(RegKey key, const char* name, uint32_t type, const void* data,
            uint32_t size) {
  auto it = g->key_access.find(key);
  if (!IsRoot(key) && (it == g->key_access.end() || !(it->second & 0x0002)))
    return false;
  if (size && !data) return false;
  std::string path = KeyPath(key);
  if (!path.empty()) {
    RegValue& v = g->values[path][Fold(name)];
    v.type = type;
    v.data.assign((const uint8_t*)data, (const uint8_t*)data + size);
  }
  g->stats.registry_sets++;
  return true;
}

void RegClose(RegKey key) {
  g->key_access.erase(key);
  g->key_path.erase(key);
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
  g_table.file_size64 = FileSize64;
  g_table.seek64 = Seek64;
  g_table.volume_room = VolumeRoomOf;
  g_table.close = Close;
  g_table.set_file_stamp = SetFileStamp;
  g_table.file_identity = Identity;
  // The disk knows nothing of the names the overlay moved or made: asked by
  // name, a file is opened through the overlay and its handle asked.
  g_table.identity_at = nullptr;
  g_table.get_attributes = GetAttributes;
  g_table.set_attributes = SetAttributes;
  g_table.is_link = IsLink;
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
  // The schedule apply will find is the system's: what the overlay would
  // schedule stays in it and never runs.
  g_table.restart_move_path = base->restart_move_path;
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
  if (!g || key.empty() || !Look(key).d.folder) return;
  g->watched_dev = DevOf(key);
  g->watched = true;
  RoomOn(g->watched_dev, key);
}

OverlayStats OverlayStatsNow(void) {
  if (!g) return OverlayStats();
  OverlayStats s = g->stats;
  // The free space of the target's file system, else of the first one a
  // file was made on.
  const Room* r = nullptr;
  if (g->watched && g->rooms.count(g->watched_dev))
    r = &g->rooms[g->watched_dev];
  else if (!g->rooms.empty())
    r = &g->rooms.begin()->second;
  s.free_known = r && r->free_bytes != UINT64_MAX;
  s.free_bytes = s.free_known ? r->free_bytes : 0;
  return s;
}

void OverlayEnd(void) {
  if (!g) return;
  g->nodes.clear();
  delete g;
  g = nullptr;
}
