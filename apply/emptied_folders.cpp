// Folders a successful run emptied go at its end.
//
// A release that renames a folder moves every file out of the old one; the
// old folder would stay behind, empty, and the folder would no longer be the
// new version. Once every pass has succeeded, the run removes each folder
// that held a file this run moved into the backup folder (or an earlier run
// of the patch, cut short before its end), that is empty now, and under
// which no file entry of the patch lies. Folders that were empty
// before the run, or that hold anything (a user's own file or folder), stay,
// as do the target folder and everything above it. Nothing is removed while
// the run can still fail, so a rollback finds every folder where it was.
//
// The folders are kept in s->emptied, whose item marks say '+' to remove,
// '-' to keep, '*' removed. A folder is noted
// before any folder below it, so walking the list backwards meets the
// innermost first. The list stays until the next run, for the command-line
// tool's report.
#include <stdlib.h>
#include <string.h>

#include "apply/passes.h"
#include "core/big5.h"
#include "fsutil/fsutil.h"
#include "payload/entry_pass.h"

namespace {

typedef void (*FolderFn)(Session* s, const char* path, int32_t n);

// Calls fn for every folder between the target folder and the current
// entry's file, outermost first.
void EachFolder(Session* s, FolderFn fn) {
  Str target;
  if (!TargetFilePath(s, &target)) return;
  const Str* name = &s->entry.name;
  int32_t base = target.len - name->len;
  for (int32_t i = Big5NextSeparator(name->s, 0, name->len); i >= 0;
       i = Big5NextSeparator(name->s, i + 1, name->len))
    fn(s, target.s, base + i);
}

// Without room the folder stays, which loses nothing.
void Note(Session* s, const char* path, int32_t n) {
  PathListAdd(&s->emptied, path, n, '+');
}

void Keep(Session* s, const char* path, int32_t n) {
  int32_t at = PathListFind(&s->emptied, path, n);
  if (at >= 0) s->emptied.bytes[at] = '-';
}

// A removed file this run moved into the backup folder; or one that an
// earlier run of the patch moved there and was cut short before it could
// remove the folder: it is gone from its place and its backup is there.
bool MovedAsideByAPatchRun(Session* s) {
  uint8_t marks = CurrentMarks(s);
  if (marks & kMarkMovedAside) return true;
  if (!(marks & kMarkCommitted)) return false;
  Str target, backup;
  return TargetFilePath(s, &target) && BackupFilePath(s, &backup) &&
         s->os->get_attributes(target.s) == kInvalidAttributes &&
         FsNameIsFile(s->os, backup.s);
}

MsgCode NoteEmptied(Session* s, int32_t, uint8_t kind) {
  if (kind == kEntryRemoved && MovedAsideByAPatchRun(s)) EachFolder(s, Note);
  return kOk;
}

MsgCode KeepHolders(Session* s, int32_t, uint8_t kind) {
  if (kind == kEntryPatched || kind == kEntryNew) EachFolder(s, Keep);
  return kOk;
}

}  // namespace

void RemoveEmptiedFolders(Session* s) {
  PathList* l = &s->emptied;
  PathListClear(l);
  RunEntryPass(s, NoteEmptied, false);
  if (l->len == 0) return;
  RunEntryPass(s, KeepHolders, false);
  for (int32_t end = l->len; end > 0;) {
    int32_t at = end - 1;  // the NUL of the item before end
    while (at > 0 && l->bytes[at - 1] != 0) at--;
    if (l->bytes[at] == '+' && s->os->remove_folder(l->bytes + at + 1))
      l->bytes[at] = '*';
    end = at;
  }
}
