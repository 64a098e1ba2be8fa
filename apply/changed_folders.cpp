// The folders whose names this run changed, flushed in batches.
//
// A rename, a new name or a deleted name is on the disk only once its folder
// has been flushed. Flushing after every move would cost one flush per
// entry; the passes note the folders instead, and the apply run flushes
// each distinct one once, at the points where what follows depends on them:
// the staged files before the first old file leaves its place, the moves of
// the commit pass before the registry is written and the staging folders
// are deleted. Every folder is flushed even after one failed, and the
// caller learns whether all of them reached the disk.
#include <string.h>

#include "apply/passes.h"
#include "core/big5.h"

namespace {

// Notes folder[0..n); when there is no room for it, flushes it at once.
void Note(Session* s, const char* folder, int32_t n) {
  if (n <= 0) return;
  int32_t at = PathListAdd(&s->changed_folders, folder, n, '+');
  if (at >= 0) {
    s->changed_folders.bytes[at] = '+';  // made again after a removal
    return;
  }
  Str f;
  StrSet(&f, folder, n);
  if (f.overflow || !s->os->flush_folder(f.s)) s->changed_folders_unflushed = true;
}

// Length of s[0..n) without the separators it ends with.
int32_t Trimmed(const char* s, int32_t n) {
  // A name whose last character has the trail byte 0x5C ends in that byte:
  // only a separator that stands as a character of its own is cut.
  while (n > 0 && (Big5EndsWith(s, n, '\\') || Big5EndsWith(s, n, '/'))) n--;
  return n;
}

}  // namespace

void NoteChangedFolders(Session* s, const Str* path) {
  if (path->overflow) return;
  const Str* root = &s->target_folder;
  bool under_root = root->len > 0 && root->len < path->len &&
                    memcmp(path->s, root->s, (size_t)root->len) == 0;
  // The folder that holds the path, and every folder between it and the
  // target folder: a folder made for this entry is a new name in its parent.
  int32_t from = under_root ? Trimmed(root->s, root->len) : -1;
  int32_t last = -1;
  for (int32_t i = Big5NextSeparator(path->s, 0, path->len); i >= 0;
       i = Big5NextSeparator(path->s, i + 1, path->len)) {
    last = i;
    int32_t n = Trimmed(path->s, i);
    if (from >= 0 && n >= from) Note(s, path->s, n);
  }
  if (from < 0 && last > 0) Note(s, path->s, Trimmed(path->s, last));
}

void NoteFolderRemoved(Session* s, const char* folder) {
  int32_t at =
      PathListFind(&s->changed_folders, folder, (int32_t)strlen(folder));
  if (at >= 0) s->changed_folders.bytes[at] = '-';
}

bool FlushChangedFolders(Session* s) {
  bool ok = !s->changed_folders_unflushed;
  const PathList* l = &s->changed_folders;
  for (int32_t at = 0; at < l->len;) {
    const char* f = l->bytes + at + 1;
    if (l->bytes[at] == '+') ok &= s->os->flush_folder(f);
    at += (int32_t)strlen(f) + 2;
  }
  ForgetChangedFolders(s);
  return ok;
}

void ForgetChangedFolders(Session* s) {
  PathListClear(&s->changed_folders);
  s->changed_folders_unflushed = false;
}
