// What the commit pass did to folders, for the rollback to undo.
//
// A release may turn a file into a folder or a folder into a file, and move
// files between the two. The commit pass then makes folders where files
// stood and removes emptied folders where files go; the rollback must give
// back every one of those places as it was, in whatever order the entries
// come. It takes out every file the run moved in, undoes the journal
// backwards (a folder made goes if it is empty again, a folder removed is
// made again), and only then moves the old files back, each into a place
// that holds nothing of this run's any more.
//
// The journal holds full paths, each with its mark ('m' made, 'r' removed,
// 'x' made and removed again by the same run, which needs no undoing).
#include <string.h>

#include "apply/passes.h"
#include "core/big5.h"
#include "fsutil/fsutil.h"

namespace {

void Journal(Session* s, const char* folder, int32_t n, char mark) {
  Str f;
  StrSet(&f, folder, n);
  if (f.overflow) return;
  if (mark == 'r') {
    NoteFolderRemoved(s, f.s);
    ForgetKnownFolders(s);
  }
  int32_t at = PathListFind(&s->folder_journal, f.s, f.len);
  if (at >= 0) {
    // A folder made and removed again by this run (or the reverse) was
    // not there before, or is there again: nothing to undo either way.
    if (s->folder_journal.bytes[at] != mark) s->folder_journal.bytes[at] = 'x';
    return;
  }
  // Without room the folder is not undone: an empty folder may stay after
  // a rollback, or a removed one be missing; no file is lost either way.
  PathListAdd(&s->folder_journal, f.s, f.len, mark);
}

void NoteMade(void* session, const char* path, int32_t n) {
  Journal((Session*)session, path, n, 'm');
}

// True when folder[0..n) lies below (not at) the folder `outer`.
bool Below(const char* folder, int32_t n, const Str* outer) {
  return n > outer->len && memcmp(folder, outer->s, (size_t)outer->len) == 0 &&
         Big5IsPathSeparator(folder[outer->len]);
}

}  // namespace

void ForgetFolderJournal(Session* s) {
  PathListClear(&s->folder_journal);
  PathListClear(&s->removal_folders);
}

void CreateParentFoldersJournaled(Session* s, const Str* path) {
  FsCreateParentFoldersKnown(s->os, &s->known_folders, path->s, NoteMade, s);
}

void NoteRemovalFolders(Session* s, const Str* target) {
  const Str* root = &s->target_folder;
  for (int32_t i = Big5NextSeparator(target->s, 0, target->len); i >= 0;
       i = Big5NextSeparator(target->s, i + 1, target->len))
    if (i > root->len) PathListAdd(&s->removal_folders, target->s, i, '+');
}

void ClearEmptiedFolderInTheWay(Session* s, const Str* target) {
  const Platform* os = s->os;
  if (PathListFind(&s->removal_folders, target->s, target->len) < 0) return;
  uint32_t a = os->get_attributes(target->s);
  if (a == kInvalidAttributes || !(a & kAttrDirectory)) return;
  // A folder is listed before any folder below it, so the list walked
  // backwards meets the innermost first.
  const PathList* l = &s->removal_folders;
  for (int32_t end = l->len; end > 0;) {
    int32_t at = end - 1;  // the NUL of the item before end
    while (at > 0 && l->bytes[at - 1] != 0) at--;
    const char* f = l->bytes + at + 1;
    int32_t n = end - at - 2;
    if (Below(f, n, target) && os->remove_folder(f)) Journal(s, f, n, 'r');
    end = at;
  }
  if (os->remove_folder(target->s)) Journal(s, target->s, target->len, 'r');
}

void UndoFolderJournal(Session* s) {
  const PathList* l = &s->folder_journal;
  for (int32_t end = l->len; end > 0;) {
    int32_t at = end - 1;
    while (at > 0 && l->bytes[at - 1] != 0) at--;
    const char* f = l->bytes + at + 1;
    if (l->bytes[at] == 'm') {
      if (s->os->remove_folder(f)) NoteFolderRemoved(s, f);
    } else if (l->bytes[at] == 'r') {
      // Its own parent may be a folder removed before it.
      FsCreateParentFolders(s->os, f);
      s->os->create_folder(f);
    }
    Str path;
    StrSetZ(&path, f);
    NoteChangedFolders(s, &path);
    end = at;
  }
}
