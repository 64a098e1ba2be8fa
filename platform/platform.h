// The operating-system seam.
//
// Everything above this layer reaches files, folders, the registry and the
// restart services through one table of function pointers, as SQLite's VFS
// does: win32.cpp fills it with the Win32 calls and their exact arguments
// (the wide ones on the NT family, converting code page 950 itself, the ANSI
// ones on the 9x family; see win32_wide.h), posix.cpp reproduces on Linux the Win32 behaviour the core relies
// on, and tests wrap a table to fail the k-th call. No header above this layer
// includes windows.h.
//
// On the host, posix_hooks.h sets what stands in for the Windows system
// (folders, version family, restart answer) and reads back the delayed
// moves, profile writes and restart requests; posix_registry.h seeds and
// lists the in-memory registry.
//
// Paths are NUL-terminated code-page-950 byte strings; '\' and '/' both
// separate. Sizes and positions are the low 32 bits, as the Win32 calls
// without a high part report them, except in the large-file calls, which
// take and give all 64 bits.
#ifndef SELFPATCH_PLATFORM_PLATFORM_H
#define SELFPATCH_PLATFORM_PLATFORM_H

#include <stdint.h>

// An open file; 0 means no handle (INVALID_HANDLE_VALUE never escapes).
typedef void* PlatformFile;

// Which file an open handle reaches, whatever path spelled it: the volume
// and the file's index on it (GetFileInformationByHandle). Two handles reach
// the same file when all three parts are equal. A rename within a FAT volume
// may change the index, so an identity read after the last move is the one
// to keep.
struct FileIdentity {
  uint32_t volume;
  uint32_t index_high;
  uint32_t index_low;
};

// A registry key: a predefined root value (0x80000000 and up, passed through
// unchanged from the payload) or a key the platform opened.
typedef uintptr_t RegKey;

enum : RegKey {
  kHkeyClassesRoot = 0x80000000u,
  kHkeyCurrentUser = 0x80000001u,
  kHkeyLocalMachine = 0x80000002u,
  kHkeyUsers = 0x80000003u,
};

enum : uint32_t {
  kKeyRead = 0x20019,       // KEY_READ
  kKeyAllAccess = 0xF003F,  // KEY_ALL_ACCESS
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

enum : uint32_t {
  kInvalidAttributes = 0xFFFFFFFFu,  // INVALID_FILE_ATTRIBUTES
  kAttrReadOnly = 0x01,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kInvalidSize = 0xFFFFFFFFu,  // GetFileSize failure, passed through
};

enum : uint64_t { kInvalidSize64 = 0xFFFFFFFFFFFFFFFFull };

// What a file system can take, as volume_room tells it.
struct VolumeRoom {
  uint64_t free_bytes;  // for this user; UINT64_MAX when unknown
  // The largest file it holds: 4 GiB - 1 on FAT (FAT32 included),
  // UINT64_MAX where the system sets no such limit.
  uint64_t max_file;
};

enum : uint64_t { kFatMaxFile = 0xFFFFFFFFull };

// How open_file opens. Each mode is one fixed CreateFileA argument set.
enum OpenMode {
  // GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_RANDOM_ACCESS.
  kOpenForReading = 0,
  // GENERIC_READ|GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
  // FILE_FLAG_RANDOM_ACCESS.
  kOpenForUpdate = 1,
  // GENERIC_READ|GENERIC_WRITE, no sharing, CREATE_NEW,
  // FILE_ATTRIBUTE_NORMAL: fails when the file exists.
  kCreateNewFile = 2,
};

struct Platform {
  // --- Files -------------------------------------------------------------
  PlatformFile (*open_file)(const char* path, OpenMode mode);
  // A new empty file in the temporary folder (name "qvx....TMP", falling back
  // to "C:\" when the temporary folder takes no new name), exclusive, read and
  // write, deleted by the system when closed or when the process ends.
  PlatformFile (*create_temp_file)(void);
  // ReadFile/WriteFile: true when the call succeeds. *done receives the bytes
  // moved (may be fewer than n at the end of a file); done may be null.
  bool (*read)(PlatformFile f, void* buf, int32_t n, int32_t* done);
  bool (*write)(PlatformFile f, const void* buf, int32_t n, int32_t* done);
  uint32_t (*file_size)(PlatformFile f);        // kInvalidSize on failure
  uint32_t (*seek)(PlatformFile f, int32_t pos);  // from the beginning
  uint32_t (*tell)(PlatformFile f);
  void (*close)(PlatformFile f);
  // DosDateTimeToFileTime, LocalFileTimeToFileTime, SetFileTime (last write
  // only); every failure silent.
  void (*set_file_stamp)(PlatformFile f, uint32_t packed_dos_stamp);
  // GetFileInformationByHandle; false when the system tells nothing.
  bool (*file_identity)(PlatformFile f, FileIdentity* out);

  // --- Names -------------------------------------------------------------
  uint32_t (*get_attributes)(const char* path);  // kInvalidAttributes if none
  bool (*set_attributes)(const char* path, uint32_t attributes);
  bool (*delete_file)(const char* path);
  // MoveFileA: never replaces an existing destination.
  bool (*move_file)(const char* from, const char* to);
  bool (*create_folder)(const char* path);
  bool (*remove_folder)(const char* path);  // empty folders only

  // --- Process and system ------------------------------------------------
  // Each writes a NUL-terminated string into buf (cap bytes with the NUL) and
  // returns its length, or 0 on failure or when it does not fit. Windows
  // gives the short (8.3) form of a path that has no code page 950 form,
  // and -1 when that has none either: never a path with stand-ins.
  int32_t (*own_path)(char* buf, int32_t cap);
  int32_t (*windows_folder)(char* buf, int32_t cap);
  int32_t (*system_folder)(char* buf, int32_t cap);
  int32_t (*current_folder)(char* buf, int32_t cap);
  int32_t (*short_path)(const char* path, char* buf, int32_t cap);
  const char* (*command_line)(void);
  uint32_t (*version)(void);  // GetVersion: high bit set on the 9x family

  // --- Restart -------------------------------------------------------------
  // A table without move_at_restart has no restart schedule: a file that
  // cannot be moved aside then fails the run like any other failure.
  // MoveFileExA(from, to, MOVEFILE_DELAY_UNTIL_REBOOT).
  bool (*move_at_restart)(const char* from, const char* to);
  // WritePrivateProfileStringA(section, key, value, file).
  bool (*write_profile_string)(const char* section, const char* key,
                               const char* value, const char* file);
  // ExitWindowsEx(EWX_REBOOT, 0xFFFFFFFF): true when the system accepts.
  bool (*request_restart)(void);

  // --- Registry ------------------------------------------------------------
  bool (*reg_open)(RegKey root, const char* subkey, uint32_t access,
                   RegKey* out);
  // RegQueryValueExA: *size is the buffer size in, the value's size out.
  // Text that has no code page 950 form cannot be read (false).
  bool (*reg_query)(RegKey key, const char* name, uint32_t* type, void* data,
                    uint32_t* size);
  bool (*reg_set)(RegKey key, const char* name, uint32_t type,
                  const void* data, uint32_t size);
  void (*reg_close)(RegKey key);

  // --- Durability ------------------------------------------------------------
  // What was written through f reaches the disk: before this returns
  // (FlushFileBuffers), or, where the system flushes a whole file system
  // at once (POSIX), once the next flush_folder of a folder on the same
  // file system returns. Callers flush a folder before they rely on the
  // file. False when the system reports a failure: the data may then not
  // reach the disk.
  bool (*flush_file)(PlatformFile f);
  // The names made, moved or deleted in a folder reach the disk (on POSIX
  // with everything else of its file system, syncfs). Windows has no such
  // call for a folder: NTFS journals its renames itself and the 9x family's
  // FAT has nothing to flush, so there it does nothing. False only when the
  // system reports a failure.
  bool (*flush_folder)(const char* path);

  // --- Unix file semantics (null on Windows) -----------------------------
  // Gives the file at `to` the access rights of the file at `from` (on
  // POSIX the permission bits), so that a replaced file keeps them; every
  // failure silent.
  void (*copy_access)(const char* from, const char* to);
  // Holds (true) and releases (false) the requests to end the process, so
  // that nothing can stop it between two steps that belong together (the
  // two moves of one file). A request that came meanwhile takes effect at
  // the release.
  void (*hold_interrupts)(bool hold);

  // --- Time ----------------------------------------------------------------
  // GetTickCount: milliseconds since the system started, wrapping after
  // 2^32 (about 49.7 days); differences taken modulo 2^32 stay right.
  uint32_t (*tick_count)(void);

  // --- Links ---------------------------------------------------------------
  // True when the name is a link the system follows elsewhere: a symbolic
  // link, or on Windows a junction or another reparse point that stands for
  // a name. A folder of an entry's path that is one may lead out of the
  // target folder. Null: the system has no such names.
  bool (*is_link)(const char* path);

  // --- Restart schedule, read back --------------------------------------------
  // The paths that moves scheduled for the next start of the system, and
  // not carried out yet, take files from or put them to, whoever scheduled
  // them: on the NT family PendingFileRenameOperations, on the 9x family
  // the "rename" section of WININIT.INI. Path i (from 0, in the schedule's
  // order) into buf (cap bytes with its NUL) as a plain path in code page
  // 950, or its short form; its length, 0 past the last, -1 for one
  // without such a form or too long (the caller goes on with i + 1). Each
  // call with i = 0 reads the schedule afresh. Null: the system keeps no
  // schedule.
  int32_t (*restart_move_path)(int32_t i, char* buf, int32_t cap);

  // --- Large files -----------------------------------------------------------
  // GetFileSize with its high part; kInvalidSize64 on failure.
  uint64_t (*file_size64)(PlatformFile f);
  // SetFilePointer with its high part, from the beginning; false on failure.
  bool (*seek64)(PlatformFile f, uint64_t pos);
  // The file system that holds `path` (a file or folder that exists):
  // GetDiskFreeSpaceExA (GetDiskFreeSpaceA where the first Windows 95 lacks
  // it) and GetVolumeInformationA's file system name; on POSIX statvfs and
  // statfs. False when the system tells nothing; the caller then assumes
  // room and no limit. Null: the same.
  bool (*volume_room)(const char* path, VolumeRoom* out);

  // --- Identity by name --------------------------------------------------------
  // The identity of the file named by path, as file_identity gives it for
  // the file opened, asked of the name alone where the system can; false
  // when the system tells nothing. Null: the caller opens the file and asks
  // its handle.
  bool (*identity_at)(const char* path, FileIdentity* out);
};

// The large-file calls where the table has them, else the 32-bit calls for
// what those can reach (a table of tests that predates them).
inline bool PlatformSeek64(const Platform* os, PlatformFile f, uint64_t pos) {
  if (os->seek64) return os->seek64(f, pos);
  return pos <= 0x7FFFFFFFu && os->seek(f, (int32_t)pos) != kInvalidSize;
}

inline uint64_t PlatformFileSize64(const Platform* os, PlatformFile f) {
  if (os->file_size64) return os->file_size64(f);
  uint32_t n = os->file_size(f);
  return n == kInvalidSize ? (uint64_t)kInvalidSize64 : (uint64_t)n;
}

// The table of the system this program was built for.
const Platform* PlatformNative(void);

#endif
