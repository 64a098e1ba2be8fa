// Folders a successful run emptied go at its end.
//
// A release that renames a folder moves every file out of the old one; the
// old folder would stay behind, empty, and the folder would no longer be the
// new version. Once every pass has succeeded, the run removes each folder
// that held a file this run moved into the backup folder, that is empty now,
// and under which no file entry of the patch lies. Folders that were empty
// before the run, or that hold anything (a user's own file or folder), stay,
// as do the target folder and everything above it. Nothing is removed while
// the run can still fail, so a rollback finds every folder where it was.
//
// The folders are kept in s->emptied, one after another: a mark ('+' to
// remove, '-' to keep, '*' removed), the full path, a NUL. A folder is noted
// before any folder below it, so walking the list backwards meets the
// innermost first. The list stays until the next run, for the command-line
// tool's report.
#include <stdlib.h>
#include <string.h>

#include "apply/passes.h"
#include "core/big5.h"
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
  for (int32_t i = 0; i < name->len;) {
    int32_t step = Big5CharLen(name->s + i, name->len - i);
    if (step == 1 && Big5IsPathSeparator(name->s[i])) fn(s, target.s, base + i);
    i += step;
  }
}

// Offset of the folder's mark in the list, or -1.
int32_t Find(const Session* s, const char* path, int32_t n) {
  for (int32_t at = 0; at < s->emptied_len;) {
    const char* f = s->emptied + at + 1;
    int32_t len = (int32_t)strlen(f);
    if (len == n && memcmp(f, path, (size_t)n) == 0) return at;
    at += len + 2;
  }
  return -1;
}

void Note(Session* s, const char* path, int32_t n) {
  if (Find(s, path, n) >= 0) return;
  int32_t need = s->emptied_len + n + 2;
  if (need > s->emptied_cap) {
    int32_t cap = s->emptied_cap > 0 ? s->emptied_cap : 1024;
    while (cap < need && cap < (1 << 26)) cap *= 2;
    char* grown = cap >= need ? (char*)realloc(s->emptied, (size_t)cap) : 0;
    // Without room the folder stays, which loses nothing.
    if (!grown) return;
    s->emptied = grown;
    s->emptied_cap = cap;
  }
  char* e = s->emptied + s->emptied_len;
  e[0] = '+';
  memcpy(e + 1, path, (size_t)n);
  e[n + 1] = 0;
  s->emptied_len = need;
}

void Keep(Session* s, const char* path, int32_t n) {
  int32_t at = Find(s, path, n);
  if (at >= 0) s->emptied[at] = '-';
}

MsgCode NoteEmptied(Session* s, int32_t, uint8_t kind) {
  if (kind == kEntryRemoved && (CurrentMarks(s) & kMarkMovedAside))
    EachFolder(s, Note);
  return kOk;
}

MsgCode KeepHolders(Session* s, int32_t, uint8_t kind) {
  if (kind == kEntryPatched || kind == kEntryNew) EachFolder(s, Keep);
  return kOk;
}

}  // namespace

void RemoveEmptiedFolders(Session* s) {
  s->emptied_len = 0;
  RunEntryPass(s, NoteEmptied, false);
  if (s->emptied_len == 0) return;
  RunEntryPass(s, KeepHolders, false);
  for (int32_t end = s->emptied_len; end > 0;) {
    int32_t at = end - 1;  // the NUL of the item before end
    while (at > 0 && s->emptied[at - 1] != 0) at--;
    if (s->emptied[at] == '+' && s->os->remove_folder(s->emptied + at + 1))
      s->emptied[at] = '*';
    end = at;
  }
}
