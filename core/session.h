// The applier's program-wide state, gathered in one struct.
//
// The applier is one thread and one transaction at a time; every procedure of
// the core takes the session it works on. Tests build as many sessions as
// they like, each with its own platform table and window hooks, so nothing
// in the core is a hidden global.
//
// Lifecycle: SessionInit, then the shell (or the command-line tool) records
// the own path and the chosen folder, loads the container, and runs the apply
// run as often as the user asks; SessionClose closes the payload stream and
// the executable.
#ifndef SELFPATCH_CORE_SESSION_H
#define SELFPATCH_CORE_SESSION_H

#include <stdint.h>

#include "core/log_state.h"
#include "core/msg_code.h"
#include "core/path_list.h"
#include "core/payload_state.h"
#include "core/str.h"
#include "platform/platform.h"

// The few operations of the main window that the core calls. Any of them may
// be null; the core then does without it (the command-line tool has no
// window, tests record what they need).
struct WindowHooks {
  void* ctx;
  // Dispatches waiting window messages and returns at once (PeekMessage
  // loop). Called after every log change, by set_folder_text and by the long
  // loops of the rebuild and the staging pass.
  void (*pump)(void* ctx);
  // Shows a resolved target folder in the folder field.
  void (*set_folder_text)(void* ctx, const char* text);
  // Hands over the prepared notice and description texts.
  void (*keep_notice)(void* ctx, const char* text);
  void (*show_description)(void* ctx, const char* text);
  // A modal question box owned by the main window; true for Yes.
  bool (*ask)(void* ctx, const char* text, const char* caption,
              uint32_t style);
  // Called once for every completed log line (UTF-8 conversion is the
  // caller's business); the command-line tool prints lines through it.
  void (*line_done)(void* ctx, const char* line);
  // Called with the code of every message the log is given, before its
  // text is laid out; the command-line tool tells entry outcomes by them.
  void (*message)(void* ctx, MsgCode code);
  // Called by the staging pass with the index of the source whose old file
  // starts a patched file's chain; the command-line tool tells from it
  // where a moved or copied file came from.
  void (*source_used)(void* ctx, int32_t source);
  // Called as each pass of the apply run begins; the command-line tool
  // writes out the log lines it held back to write them in large pieces.
  void (*pass_starts)(void* ctx);
};

struct MessageTexts;  // messages/messages.h

// A file read through a window of it (container/payload_stream.cpp reads
// the payload stream so): the records' small fields come from memory, and
// the system is asked for a large piece only when the cursor leaves the
// window. The handle's own position is remembered, so a piece that follows
// the last one needs no seek.
enum { kReadWindowSize = 32768 };
struct ReadWindow {
  PlatformFile file;    // the file the window belongs to; 0: not set up
  uint32_t cursor;      // the reader's position
  uint32_t start;       // file position of bytes[0]
  int32_t len;          // bytes held
  uint32_t handle_pos;  // where the handle stands; kInvalidSize: unknown
  uint32_t size;        // the file's size; kInvalidSize: not asked yet
  uint8_t bytes[kReadWindowSize];
};

// Pieces in which the applier reads and writes files: the executable and
// the payload stream when loading, sources, delta streams and staged files
// when staging. Large enough that a system call moves tens of KiB, fixed so
// that memory stays bounded whatever the patch holds.
enum { kIoPieceSize = 65536 };

struct Session {
  const Platform* os;
  WindowHooks hooks;
  LogList list;

  // Run-state strings read by the "%p", "%m" and "%s" placeholders.
  Str own_path;
  bool own_path_set;
  Str chosen_folder;
  Str target_folder;  // "%s": the group being resolved or walked
  // "%m" is entry.name.

  bool cancel;  // set by the window's close question; never cleared
  bool busy;
  // The staging pass honours the cancel flag before each entry, not only
  // at group starts (the command-line tool: an interrupt should not wait
  // for the rest of a long group to be rebuilt).
  bool cancel_each_entry;
  // The message texts; null for the built-in Big5 table.
  const MessageTexts* texts;
  uint32_t last_pump;  // tick count when the last pump returned

  LogState log;

  // Container: the executable stays open for the program's life; the payload
  // stream is a delete-on-close temporary file.
  PlatformFile exe;
  PlatformFile payload;
  uint32_t group_table_pos;
  ReadWindow payload_window;

  // The pieces files are read and written in (kIoPieceSize each). Loading
  // reads the executable into io_in and gathers the payload stream in
  // io_out; the staging pass reads a source (or a file it compares) into
  // io_in, gathers what it writes in io_out and holds the delta streams of
  // the source it rebuilds in io_streams.
  uint8_t io_in[kIoPieceSize];
  uint8_t io_out[kIoPieceSize];
  uint8_t io_streams[kIoPieceSize];

  // Payload model.
  TargetGroups groups;
  CurrentEntry entry;
  Str backup_name;  // of the group being walked
  Str staging[kMaxGroups];  // filled on first use, kept for the program

  // Apply transaction.
  bool scratch_selector;  // false: next scratch file is "\BINTMP2.TMP"
  int32_t committed_count;
  // What this run staged and committed, one mark byte per entry in payload
  // order across all groups (see apply/passes.h); grown as passes go.
  uint8_t* committed_marks;
  int32_t committed_marks_cap;  // bytes
  int32_t entry_ordinal;        // running entry index within a pass
  // Which files this run has moved into backup folders (apply/passes.h).
  FileIdentity* run_backups;
  int32_t run_backup_count;
  int32_t run_backup_cap;
  // Folders whose names this run changed and has not flushed yet
  // (apply/passes.h).
  PathList changed_folders;
  // A folder flushed at once for want of room in the list failed to flush.
  bool changed_folders_unflushed;
  // Folders this run's removed files may have left empty, gathered at the
  // end of a successful run (apply/emptied_folders.cpp).
  PathList emptied;
  // What the commit pass did to folders, in order, for the rollback to
  // undo backwards: 'm' made for a new path, 'r' removed to make room for
  // a file (apply/folder_journal.cpp).
  PathList folder_journal;
  // The folders that hold the paths of the removed files the commit pass
  // has met so far: one of them may stand, emptied, where a file goes.
  PathList removal_folders;
  // Folders this run knows are there, so that each is made (or found) once
  // however many files go into it; forgotten at the start of a run and
  // whenever the run removes a folder (apply/staging_folders.cpp).
  PathList known_folders;
  // The folders this run made for its staged files, in the order made, for
  // the cleanup to remove, innermost first (apply/staging_folders.cpp).
  PathList staging_made;
  // The folder of the target side and of the backup side verified last to
  // hold no link on the way (apply/boundary.cpp).
  Str inside_checked[2];
  // Set when the run did not start because a move scheduled for the next
  // start of the system still reaches into a target folder: that path
  // (apply/pending_moves.cpp). Empty otherwise.
  Str pending_move;
};

// Clears every field and installs the platform table. The session is large
// (it holds fixed path buffers); allocate it statically or on the heap.
void SessionInit(Session* s, const Platform* os);

// Closes the payload stream (deleting its file) and the executable, and
// frees what the commit marks took.
void SessionClose(Session* s);

// Pumps the window's queue now: the log after every change of its list,
// the passes once per entry.
void SessionPump(Session* s);

// The long loops (each rebuild command, each piece copied out of the
// payload) pump only once kPumpIntervalMs have passed since the last pump
// of any kind. Every pump is a round trip to the window system (a server
// call under Wine), and one per delta command made the window's run many
// times slower than the work; 15 ms keeps painting smooth and a cancel
// still takes effect at the next target group.
enum { kPumpIntervalMs = 15 };
void SessionPumpWhenDue(Session* s);

#endif
