// What the parts of the POSIX platform table share. The table itself is
// assembled in posix.cpp, the one seam; the calls it holds live by concern:
//
//   posix.cpp           the table, names between code page 950 and UTF-8,
//                       the process and system calls, the settings, the
//                       record of the last failure
//   posix_files.cpp     files and names (open, read, write, move, delete,
//                       folders, attributes, stamps, access rights, the
//                       hold on interrupts)
//   posix_flush.cpp     flushes of files and folders
//   posix_registry.cpp  the registry in memory (posix_registry.h)
//   posix_restart.cpp   delayed moves, profile writes, restart requests
//
// Linux only; nothing above the platform layer includes this.
#ifndef SELFPATCH_PLATFORM_POSIX_INTERNAL_H
#define SELFPATCH_PLATFORM_POSIX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/platform.h"

namespace sp_posix {

// Bytes of a Linux path with its NUL (PATH_MAX). A core path may need up to
// twice its length in UTF-8 (3 bytes for each 2-byte character, 2 for the
// single byte 0x80); one that does not fit fails as too long, as the system
// would refuse it anyway.
enum { kPathCap = 4096 };

// --- Small helpers (posix.cpp) -----------------------------------------------
char* DupZ(const char* s);
// Copies src into buf as a NUL-terminated string; the length, or 0 when it
// does not fit.
int32_t CopyOut(const char* src, char* buf, int32_t cap);
// Grows a record array by one slot; false when memory runs out.
bool Grow(void** items, int32_t* cap, int32_t count, size_t item_size);

// --- Names (posix.cpp) ---------------------------------------------------------
// A core path as Linux names it: separators made '/', then UTF-8. The
// length, or -1 (errno ENAMETOOLONG) when it does not fit in cap bytes.
int32_t ToHost(const char* path, char* out, size_t cap);
// The path as the system wants it, in a kPathCap buffer. False for a null
// path or one too long.
bool HostPath(const char* path, char* out);
// A Linux path as the core names it. With strict, the result must lead
// back to exactly this name; otherwise a '\' in it may stand for '/' (a
// setting written the Windows way). The length, or -1 when the path does
// not fit or has no code page 950 form that leads back to it.
int32_t ToCore(const char* host, char* out, size_t cap, bool strict);

// The folder for temporary files (a Linux path).
const char* TempFolder(void);

// Handles carry the descriptor plus one, so that 0 stays "no handle".
inline PlatformFile FromFd(int fd) { return (PlatformFile)(intptr_t)(fd + 1); }
inline int ToFd(PlatformFile f) { return f ? (int)((intptr_t)f - 1) : -1; }

// --- The last failure (posix.cpp) ------------------------------------------------
// What the command-line tool prints under a failure message. Opens,
// creations, reads, writes, moves, deletions, attribute changes and flushes
// record their failures; a missing name asked for by an open or a deletion
// is an answer, not a failure, and records nothing. A call of those kinds
// that succeeds forgets the record, so a failure without a system cause
// behind it (a wrong checksum after a clean rebuild) finds none. Folder
// removals neither record nor forget: they fail routinely on folders that
// still hold something.
void Forget(void);
void NoteReason(const char* call, const char* path, const char* path2,
                const char* reason, int err = 0);
void Note(const char* call, const char* path, const char* path2, int err);
// What a name that is not a regular file is, in words.
const char* KindOf(mode_t mode);
// The path an open descriptor reaches, for a failed read or write.
void FdPath(int fd, char* out, size_t cap);

// --- Changes (posix_files.cpp) -------------------------------------------------------
// Changes made through this table, counted: a folder flush with nothing
// changed since its file system was last made durable has nothing to do.
void CountChange(void);
uint64_t ChangeCount(void);

// --- The table's calls, by concern ----------------------------------------------
// posix_files.cpp
PlatformFile OpenFile(const char* path, OpenMode mode);
PlatformFile CreateTempFile(void);
bool ReadBlock(PlatformFile f, void* buf, int32_t n, int32_t* done);
bool WriteBlock(PlatformFile f, const void* buf, int32_t n, int32_t* done);
uint32_t FileSize(PlatformFile f);
uint32_t Seek(PlatformFile f, int32_t pos);
uint32_t Tell(PlatformFile f);
uint64_t FileSize64(PlatformFile f);
bool Seek64(PlatformFile f, uint64_t pos);
bool VolumeRoomOf(const char* path, VolumeRoom* out);
void SetVolumeRoomFor(const char* folder, const VolumeRoom* room);
void CloseFile(PlatformFile f);
void SetFileStamp(PlatformFile f, uint32_t stamp);
bool FileIdentityOf(PlatformFile f, FileIdentity* out);
bool IdentityAt(const char* path, FileIdentity* out);
uint32_t GetAttributes(const char* path);
bool SetAttributes(const char* path, uint32_t attributes);
bool DeleteFile(const char* path);
bool MoveFile(const char* from, const char* to);
bool CreateFolder(const char* path);
bool RemoveFolder(const char* path);
void CopyAccess(const char* from, const char* to);
void HoldInterrupts(bool hold);
bool IsLink(const char* path);
// posix_flush.cpp
bool FlushFile(PlatformFile f);
// The size of the file open as fd where the platform knows it without
// asking the system (posix_files.cpp).
bool KnownSize(int fd, uint64_t* size);
bool FlushFolder(const char* path);
// posix_registry.cpp
bool RegOpen(RegKey root, const char* subkey, uint32_t access, RegKey* out);
bool RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
              uint32_t* size);
bool RegSet(RegKey key, const char* name, uint32_t type, const void* data,
            uint32_t size);
void RegClose(RegKey key);
// posix_restart.cpp
bool MoveAtRestart(const char* from, const char* to);
bool WriteProfileString(const char* section, const char* key,
                        const char* value, const char* file);
bool RequestRestart(void);
int32_t RestartMovePath(int32_t i, char* buf, int32_t cap);

}  // namespace sp_posix

#endif
