// A platform table that knows what a disk would still hold after a power
// loss, in the spirit of SQLite's crash tests.
//
// Every call passes to a base table, so the code under test sees real files.
// Beside them, for the files and folders below one root, the table keeps
// what has reached the disk:
// - each file's durable bytes: what it held when last flushed, and the
//   writes made since, which a power loss may drop, keep in part
//   (some 512-byte sectors of a write) or keep whole, in any order; the
//   file's size may have reached the disk without its bytes (they read as
//   zeros, standing for stale blocks). A file flush counts once a folder
//   flush follows it, as the weaker of the two platforms promises (POSIX
//   makes a whole file system durable at the folder flush);
// - each folder's durable names: a new file, a rename, a deletion, a new or
//   removed folder is one step, atomic as a journalling file system makes
//   it; it is durable once every folder it touched has been flushed
//   (flush_folder) after it, and until then a power loss may keep or drop
//   it. A folder's removal, once durable, makes every earlier step within
//   the folder and its subfolders durable too (it could only go once
//   empty, and file systems keep that order). Steps that survive are replayed in their order; one
//   whose source is gone or whose destination is taken by then has no
//   effect.
//
//   PowerLossPlatform power(base);
//   ApplyHarness h(power.os());
//   ... seed h.dir ...
//   power.Start(h.dir.path());          // what is there now is durable
//   power.OnChange([&] { states.push_back(power.AfterPowerLoss(v)); });
//   h.Run();
//
// The flushes do not reach the base table: the simulation stands in for the
// disk. Attributes and time stamps are not tracked. One table may be alive
// at a time; single thread.
#ifndef SELFPATCH_TESTS_SUPPORT_POWER_LOSS_PLATFORM_H
#define SELFPATCH_TESTS_SUPPORT_POWER_LOSS_PLATFORM_H

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// What a power loss leaves in a variant:
enum PowerLossVariant {
  kLoseAllUnflushed = 0,  // nothing that was not flushed
  kKeepAllUnflushed = 1,  // everything (the state as the program sees it)
  kNamesWithoutData = 2,  // every name step, no unflushed byte; sizes kept
  kDataWithoutNames = 3,  // every write, no unflushed name step
  kFirstRandomVariant = 4  // and up: each step and write kept or not, seeded
};

class PowerLossPlatform {
 public:
  explicit PowerLossPlatform(const Platform* base);
  ~PowerLossPlatform();
  PowerLossPlatform(const PowerLossPlatform&) = delete;
  PowerLossPlatform& operator=(const PowerLossPlatform&) = delete;

  const Platform* os() const { return &table_; }

  // Starts tracking below root: the files and folders there now are taken
  // as durable.
  void Start(const std::string& root);
  // Called before every call that changes files or names below the root
  // (create, write, flush, move, delete, folder made or removed): a crash
  // point.
  void OnChange(std::function<void()> f) { on_change_ = std::move(f); }
  int changes() const { return changes_; }

  // Everything below the root after a power loss now, as ScratchDir's
  // snapshot names it: relative names with '/', folders ending in '/' with
  // an empty value, files with their bytes. seed varies the random variants.
  std::map<std::string, std::string> AfterPowerLoss(int variant,
                                                    uint32_t seed = 0) const;

  // To show the simulation sees a missing flush: flushes of files or of
  // folders are then ignored (they make nothing durable).
  bool ignore_file_flushes = false;
  bool ignore_folder_flushes = false;

  // Used by the table's functions.
  PlatformFile OpenFile(const char* path, OpenMode mode);
  bool Write(PlatformFile f, const void* buf, int32_t n, int32_t* done);
  void Close(PlatformFile f);
  bool FlushFile(PlatformFile f);
  bool FlushFolder(const char* path);
  bool DeleteFile(const char* path);
  bool MoveFile(const char* from, const char* to);
  bool CreateFolder(const char* path);
  bool RemoveFolder(const char* path);

 private:
  struct PendingWrite {
    uint32_t at;
    std::string bytes;
  };
  struct Inode {
    std::string now;      // what the file holds
    std::string durable;  // what it held when last flushed
    std::vector<PendingWrite> pending;
    // Flushed but not yet durable: the bytes at the flush, and how many
    // pending writes they cover.
    bool flush_asked = false;
    std::string asked;
    size_t asked_writes = 0;
  };
  enum StepKind { kCreate, kRename, kUnlink, kMkdir, kRmdir };
  struct Step {
    StepKind kind;
    std::string a, b;  // names below the root
    int inode;         // kCreate
    std::set<std::string> unflushed;  // folders still to flush
  };
  struct Names {
    std::map<std::string, int> files;  // name -> inode
    std::set<std::string> folders;     // "" is the root
  };

  // The name below the root, or false for a path outside it.
  bool Rel(const char* path, std::string* rel) const;
  void Changing();
  void Record(StepKind kind, const std::string& a, const std::string& b,
              int inode);
  static void Apply(const Step& st, Names* names);
  std::string DurableBytes(const Inode& ino, int variant,
                           uint32_t seed) const;

  const Platform* base_;
  Platform table_;
  std::string root_;  // normalised, without a trailing '/'; empty: off
  std::function<void()> on_change_;
  int changes_ = 0;
  std::vector<Inode> inodes_;
  Names durable_;  // after the steps already forced and retired
  Names now_;      // as the program sees them
  std::vector<Step> steps_;
  std::map<PlatformFile, int> handles_;
};

#endif
