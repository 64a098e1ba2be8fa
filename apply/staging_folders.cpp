// The folders of the staging side, made once and removed once.
//
// A run stages thousands of files into a few hundred folders. Asking the
// system to make every folder of every staged file's path (most of them
// there already) cost a failed call per level and file, and trying to
// remove every ancestor of every file after its move cost as many again.
// The run now remembers the folders it knows are there, and the folders it
// made for staging; at the end it tries to remove just those, the innermost
// first, each once. A folder made for staging holds nothing but staged and
// scratch files, so once the commit has moved the staged files out, or the
// cleanup has deleted them, it is empty and goes.
#include "apply/passes.h"
#include "fsutil/fsutil.h"

namespace {

void NoteMade(void* session, const char* path, int32_t n) {
  NoteStagingFolderMade((Session*)session, path, n);
}

}  // namespace

void NoteStagingFolderMade(Session* s, const char* path, int32_t n) {
  // Without room the folder stays behind, empty; nothing is lost.
  PathListAdd(&s->staging_made, path, n, '+');
}

void CreateStagingParents(Session* s, const char* path) {
  FsCreateParentFoldersKnown(s->os, &s->known_folders, path, NoteMade, s);
}

void ForgetKnownFolders(Session* s) { PathListClear(&s->known_folders); }

void RemoveStagingFolders(Session* s) {
  const PathList* l = &s->staging_made;
  bool removed = false;
  for (int32_t end = l->len; end > 0;) {
    int32_t at = end - 1;  // the NUL of the item before end
    while (at > 0 && l->bytes[at - 1] != 0) at--;
    if (s->os->remove_folder(l->bytes + at + 1)) removed = true;
    end = at;
  }
  PathListClear(&s->staging_made);
  if (removed) ForgetKnownFolders(s);
}
