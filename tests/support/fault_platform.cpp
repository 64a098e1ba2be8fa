/*
 * Puts a copy of a base Platform table in front of the code under test and makes chosen calls
 * fail. Every wrapper below reaches the one live FaultPlatform through g_active and calls Fails()
 * first, which counts the call and checks it against the rules set by FailCall, FailFrom and
 * FailPath. A failed call returns its failure value without reaching the base table. Close,
 * reg_close, command_line and version are still counted and logged but always go through. Write
 * also draws on the LimitWrites budget through WriteAllowance, Wrote and NoteFailure, and Reset
 * clears the rules, counts and log.
 */
#include "support/fault_platform.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

// Set by the constructor and cleared by the destructor. The wrappers use it without a null check,
// so the table from os() may only be called while its FaultPlatform is alive.
FaultPlatform* g_active;

const Platform* B() { return g_active->base(); }

bool IsFileOp(FaultOp op) {
  switch (op) {
    case kFaultOpenFile:
    case kFaultCreateTempFile:
    case kFaultRead:
    case kFaultWrite:
    case kFaultSetAttributes:
    case kFaultDeleteFile:
    case kFaultMoveFile:
    case kFaultCreateFolder:
    case kFaultRemoveFolder:
    case kFaultFlushFile:
    case kFaultFlushFolder:
      return true;
    default:
      return false;
  }
}

// Lets '\' and '/' compare equal: FailPath stores its part this way, and Matches turns each path
// the same way before searching it.
std::string Slashed(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c == '\\') c = '/';
  return r;
}

// With the default null path, a rule that has a path part never matches, so ops that pass no path
// can only be failed by call number.
bool Fails(FaultOp op, const char* path = nullptr) {
  return g_active->Fails(op, path);
}

PlatformFile OpenFile(const char* path, OpenMode mode) {
  return Fails(kFaultOpenFile, path) ? nullptr : B()->open_file(path, mode);
}

PlatformFile CreateTempFile(void) {
  return Fails(kFaultCreateTempFile) ? nullptr : B()->create_temp_file();
}

bool Read(PlatformFile f, void* buf, int32_t n, int32_t* done) {
  if (Fails(kFaultRead)) {
    if (done) *done = 0;
    return false;
  }
  return B()->read(f, buf, n, done);
}

// done is zeroed first so every failure path reports nothing written. Example: limit 1000 with 900
// already written and n=200 gives allowed=100, so the base writes 100 bytes, written_ becomes
// 1000, and the call fails. A later write gets allowed=0 and never reaches the base.
bool Write(PlatformFile f, const void* buf, int32_t n, int32_t* done) {
  if (done) *done = 0;
  if (Fails(kFaultWrite)) return false;
  // Under a write limit, the write that crosses it puts what fits and
  // fails, like a disk that fills up.
  int32_t allowed = g_active->WriteAllowance(n);
  int32_t put = 0;
  bool ok = true;
  // A zero-length write still goes to the base, so its answer for n==0 is kept; a write with
  // nothing allowed is skipped.
  if (allowed > 0 || n == 0) ok = B()->write(f, buf, allowed, &put);
  g_active->Wrote(put);
  if (done) *done = put;
  // Fails() returned false for this call, so the budget failure is counted here to keep Failures()
  // complete.
  if (allowed != n) {
    g_active->NoteFailure();
    return false;
  }
  return ok;
}

uint32_t FileSize(PlatformFile f) {
  return Fails(kFaultFileSize) ? kInvalidSize : B()->file_size(f);
}

uint32_t Seek(PlatformFile f, int32_t pos) {
  return Fails(kFaultSeek) ? 0xFFFFFFFFu : B()->seek(f, pos);
}

// The 64-bit forms count as the calls they widen.
uint64_t FileSize64(PlatformFile f) {
  return Fails(kFaultFileSize) ? kInvalidSize64
                               : PlatformFileSize64(B(), f);
}

bool Seek64(PlatformFile f, uint64_t pos) {
  return !Fails(kFaultSeek) && PlatformSeek64(B(), f, pos);
}

uint32_t Tell(PlatformFile f) {
  return Fails(kFaultTell) ? 0xFFFFFFFFu : B()->tell(f);
}

// The call is only counted and logged; the handle is always closed so a test never leaks it.
void Close(PlatformFile f) {
  Fails(kFaultClose);
  B()->close(f);
}

void SetFileStamp(PlatformFile f, uint32_t stamp) {
  if (!Fails(kFaultSetFileStamp)) B()->set_file_stamp(f, stamp);
}

uint32_t GetAttributes(const char* path) {
  return Fails(kFaultGetAttributes, path) ? kInvalidAttributes
                                          : B()->get_attributes(path);
}

bool SetAttributes(const char* path, uint32_t a) {
  return !Fails(kFaultSetAttributes, path) && B()->set_attributes(path, a);
}

bool DeleteFile(const char* path) {
  return !Fails(kFaultDeleteFile, path) && B()->delete_file(path);
}

bool MoveFile(const char* from, const char* to) {
  return !Fails(kFaultMoveFile, from) && B()->move_file(from, to);
}

bool CreateFolder(const char* path) {
  return !Fails(kFaultCreateFolder, path) && B()->create_folder(path);
}

bool RemoveFolder(const char* path) {
  return !Fails(kFaultRemoveFolder, path) && B()->remove_folder(path);
}

int32_t OwnPath(char* buf, int32_t cap) {
  return Fails(kFaultOwnPath) ? 0 : B()->own_path(buf, cap);
}

int32_t WindowsFolder(char* buf, int32_t cap) {
  return Fails(kFaultWindowsFolder) ? 0 : B()->windows_folder(buf, cap);
}

int32_t SystemFolder(char* buf, int32_t cap) {
  return Fails(kFaultSystemFolder) ? 0 : B()->system_folder(buf, cap);
}

int32_t CurrentFolder(char* buf, int32_t cap) {
  return Fails(kFaultCurrentFolder) ? 0 : B()->current_folder(buf, cap);
}

int32_t ShortPath(const char* path, char* buf, int32_t cap) {
  return Fails(kFaultShortPath, path) ? 0 : B()->short_path(path, buf, cap);
}

// The answer from Fails is ignored: the call shows in Calls() and the log, but rules on this op
// never take effect.
const char* CommandLine(void) {
  g_active->Fails(kFaultCommandLine, nullptr);
  return B()->command_line();
}

uint32_t Version(void) {
  g_active->Fails(kFaultVersion, nullptr);
  return B()->version();
}

bool MoveAtRestart(const char* from, const char* to) {
  return !Fails(kFaultMoveAtRestart, from) && B()->move_at_restart(from, to);
}

bool WriteProfileString(const char* section, const char* key,
                        const char* value, const char* file) {
  return !Fails(kFaultWriteProfileString, file) &&
         B()->write_profile_string(section, key, value, file);
}

bool RequestRestart(void) {
  return !Fails(kFaultRequestRestart) && B()->request_restart();
}

bool RegOpen(RegKey root, const char* subkey, uint32_t access, RegKey* out) {
  return !Fails(kFaultRegOpen, subkey) &&
         B()->reg_open(root, subkey, access, out);
}

bool RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
              uint32_t* size) {
  return !Fails(kFaultRegQuery, name) &&
         B()->reg_query(key, name, type, data, size);
}

bool RegSet(RegKey key, const char* name, uint32_t type, const void* data,
            uint32_t size) {
  return !Fails(kFaultRegSet, name) &&
         B()->reg_set(key, name, type, data, size);
}

void RegClose(RegKey key) {
  Fails(kFaultRegClose);
  B()->reg_close(key);
}

bool FlushFile(PlatformFile f) {
  return !Fails(kFaultFlushFile) && B()->flush_file(f);
}

bool FlushFolder(const char* path) {
  return !Fails(kFaultFlushFolder, path) && B()->flush_folder(path);
}

// Indexed by FaultOp, so the entries must stay in the enum's order.
const char* const kNames[kFaultOpCount] = {
    "open_file",      "create_temp_file", "read",
    "write",          "file_size",        "seek",
    "tell",           "close",            "set_file_stamp",
    "get_attributes", "set_attributes",   "delete_file",
    "move_file",      "create_folder",    "remove_folder",
    "own_path",       "windows_folder",   "system_folder",
    "current_folder", "short_path",       "command_line",
    "version",        "move_at_restart",  "write_profile_string",
    "request_restart", "reg_open",        "reg_query",
    "reg_set",        "reg_close",        "flush_file",
    "flush_folder",   "any_file_op",
};

}  // namespace

// Values outside the enum give "?" instead of indexing past the array.
const char* FaultOpName(FaultOp op) {
  return op >= 0 && op < kFaultOpCount ? kNames[op] : "?";
}

// The whole base table is copied first, so any field not replaced below calls the base directly
// and is never counted.
FaultPlatform::FaultPlatform(const Platform* base) : base_(base) {
  if (g_active) ADD_FAILURE() << "only one FaultPlatform may be alive";
  g_active = this;
  // Fields added to the table later pass straight through until they get a
  // wrapper here.
  table_ = *base;
  table_.open_file = OpenFile;
  table_.create_temp_file = CreateTempFile;
  table_.read = Read;
  table_.write = Write;
  table_.file_size = FileSize;
  table_.seek = Seek;
  table_.file_size64 = FileSize64;
  table_.seek64 = Seek64;
  table_.tell = Tell;
  table_.close = Close;
  table_.set_file_stamp = SetFileStamp;
  table_.get_attributes = GetAttributes;
  table_.set_attributes = SetAttributes;
  table_.delete_file = DeleteFile;
  table_.move_file = MoveFile;
  table_.create_folder = CreateFolder;
  table_.remove_folder = RemoveFolder;
  table_.own_path = OwnPath;
  table_.windows_folder = WindowsFolder;
  table_.system_folder = SystemFolder;
  table_.current_folder = CurrentFolder;
  table_.short_path = ShortPath;
  table_.command_line = CommandLine;
  table_.version = Version;
  table_.move_at_restart = MoveAtRestart;
  table_.write_profile_string = WriteProfileString;
  table_.request_restart = RequestRestart;
  table_.reg_open = RegOpen;
  table_.reg_query = RegQuery;
  table_.reg_set = RegSet;
  table_.reg_close = RegClose;
  table_.flush_file = FlushFile;
  table_.flush_folder = FlushFolder;
  // Reset sets up calls_ and the other counters, which are left unset until here.
  Reset();
}

FaultPlatform::~FaultPlatform() {
  if (g_active == this) g_active = nullptr;
}

// Leaves the table and g_active as they are, so the same os() pointer stays valid across tests.
void FaultPlatform::Reset() {
  rules_.clear();
  for (int& c : calls_) c = 0;
  failures_ = 0;
  write_limit_ = -1;
  written_ = 0;
  record_ = false;
  log_.clear();
}

// A one-call range: from and to are both k.
void FaultPlatform::FailCall(FaultOp op, int k) {
  rules_.push_back(Rule{op, k, k, std::string()});
}

void FaultPlatform::FailFrom(FaultOp op, int k) {
  rules_.push_back(Rule{op, k, -1, std::string()});
}

// Covers calls from 1 with no end, so only the path part decides whether the rule matches.
void FaultPlatform::FailPath(FaultOp op, const std::string& part) {
  rules_.push_back(Rule{op, 1, -1, Slashed(part)});
}

void FaultPlatform::LimitWrites(int64_t bytes) {
  write_limit_ = bytes;
  written_ = 0;
}

// Returns n unchanged when there is no limit or nothing to write. Otherwise it returns the room
// left, capped at n. Example: limit 1000, written 950, n 80 gives 50.
int32_t FaultPlatform::WriteAllowance(int32_t n) {
  if (write_limit_ < 0 || n <= 0) return n;
  int64_t room = write_limit_ - written_;
  if (room <= 0) return 0;
  return room < n ? (int32_t)room : n;
}

// A rule matches when the op is the same, the call number is within [from, to] (to of -1 has no
// end), and any part is a substring of the slashed path. A null path never matches a rule that has
// a part.
bool FaultPlatform::Matches(const Rule& r, FaultOp op, int call,
                            const char* path) const {
  if (r.op != op) return false;
  if (call < r.from || (r.to >= 0 && call > r.to)) return false;
  if (!r.part.empty())
    return path && Slashed(path).find(r.part) != std::string::npos;
  return true;
}

// Every call bumps its own counter, whether or not it fails. Each rule is tested both against the
// op's own number and, for file ops, against the shared kFaultAnyFileOp number. All rules are
// scanned, so overlapping rules count as one failure.
bool FaultPlatform::Fails(FaultOp op, const char* path) {
  int call = ++calls_[op];
  // Left at 0 for ops outside IsFileOp, which skips the any-file-op match; numbering from 1 keeps
  // real counts nonzero.
  int any_call = IsFileOp(op) ? ++calls_[kFaultAnyFileOp] : 0;
  bool fail = false;
  for (const Rule& r : rules_) {
    if (Matches(r, op, call, path) ||
        (any_call && Matches(r, kFaultAnyFileOp, any_call, path)))
      fail = true;
  }
  if (fail) failures_++;
  if (record_) {
    std::string line = FaultOpName(op);
    if (path) line += std::string(" ") + path;
    if (fail) line += " !";
    log_.push_back(line);
  }
  return fail;
}
