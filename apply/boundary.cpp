// The boundary of a run: nothing outside the target folder is removed,
// moved or written.
//
// The payload reader refuses names that climb out of the target folder
// (a drive, a leading separator, ".."). A folder on an entry's way that is a
// link, a symbolic link or a junction, may still lead anywhere: a removal
// through it would carry someone else's file into the backup folder and
// then remove its folder, a new file would land outside. Such a folder is
// not what the release held, and the run cannot tell whether the user made
// it to move the files elsewhere on purpose; it stops before anything
// changes (17), and `check` predicts the same. The target folder itself may
// be a link: it is the folder the user chose.
//
// The last part of a name is never followed by what the run does to it (a
// move or a deletion takes the link itself), so only the folders on the way
// are looked at: the entry's below the target folder, the backup folder and
// the entry's below it. Entries come in name order, so the folder verified
// last is remembered and most entries cost no call at all.
#include <string.h>

#include "apply/passes.h"
#include "core/big5.h"

namespace {

// True when no folder of path[from..] up to its last separator is a link.
// The folders up to `from` are known to be good.
bool FoldersAreNoLinks(Session* s, const Str* path, int32_t from) {
  const Platform* os = s->os;
  if (!os->is_link) return true;
  Str prefix;
  for (int32_t i = Big5NextSeparator(path->s, from, path->len); i >= 0;
       i = Big5NextSeparator(path->s, i + 1, path->len)) {
    if (i == from) continue;
    StrSet(&prefix, path->s, i);
    if (prefix.overflow || os->is_link(prefix.s)) return false;
  }
  return true;
}

// The folders of `path` below `root`, checked once per distinct folder;
// `seen` holds the folder verified last on this side (target or backup).
bool StaysInside(Session* s, Str* seen, const Str* path, int32_t root_len) {
  int32_t folder_len = Big5LastSeparator(path->s, path->len);
  if (folder_len <= root_len) return true;
  int32_t from = root_len;
  if (seen->len > 0 && seen->len <= folder_len &&
      memcmp(seen->s, path->s, (size_t)seen->len) == 0 &&
      (seen->len == folder_len || Big5IsPathSeparator(path->s[seen->len]))) {
    if (seen->len == folder_len) return true;
    from = seen->len;
  }
  if (!FoldersAreNoLinks(s, path, from)) return false;
  StrSet(seen, path->s, folder_len);
  return true;
}

}  // namespace

void ForgetCheckedFolders(Session* s) {
  StrClear(&s->inside_checked[0]);
  StrClear(&s->inside_checked[1]);
}

MsgCode CheckEntryStaysInside(Session* s) {
  Str target, backup;
  if (!TargetFilePath(s, &target) || !BackupFilePath(s, &backup))
    return kMsgStructure;
  int32_t root = s->target_folder.len;
  if (!StaysInside(s, &s->inside_checked[0], &target, root) ||
      !StaysInside(s, &s->inside_checked[1], &backup, root))
    return kMsgCannotUpdate;
  return kOk;
}
