// The identities of the files this run moved into backup folders.
#include <stdlib.h>

#include "apply/passes.h"
#include "fsutil/fsutil.h"

namespace {

// Uses the platform's lookup by path when it has one; otherwise opens the file for reading, so a
// file that cannot be opened has no identity here.
bool IdentityAt(const Platform* os, const char* path, FileIdentity* out) {
  if (os->identity_at) return os->identity_at(path, out);
  PlatformFile f = FsOpenForReading(os, path);
  if (!f) return false;
  bool ok = os->file_identity(f, out);
  os->close(f);
  return ok;
}

// Compares volume and both index halves only, so two spellings of one path match.
bool SameIdentity(const FileIdentity* a, const FileIdentity* b) {
  return a->volume == b->volume && a->index_high == b->index_high &&
         a->index_low == b->index_low;
}

}  // namespace

bool RunBackupsReserve(Session* s) {
  if (s->run_backup_count < s->run_backup_cap) return true;
  // Capacity doubles from 64 (64, 128, 256 …) and stops growing past 1 << 24 entries; a failed
  // realloc keeps the old array.
  int32_t cap = s->run_backup_cap > 0 ? s->run_backup_cap * 2 : 64;
  if (cap > (1 << 24)) return false;
  FileIdentity* grown = (FileIdentity*)realloc(
      s->run_backups, (size_t)cap * sizeof(FileIdentity));
  if (!grown) return false;
  s->run_backups = grown;
  s->run_backup_cap = cap;
  return true;
}

void RunBackupsRemember(Session* s, const char* path) {
  // Only room reserved beforehand by RunBackupsReserve is used; without it the identity is
  // dropped.
  if (s->run_backup_count >= s->run_backup_cap) return;
  if (IdentityAt(s->os, path, &s->run_backups[s->run_backup_count]))
    s->run_backup_count++;
}

bool RunBackupsHold(const Session* s, const char* path) {
  // An empty list, or a file whose identity cannot be read, counts as not this run's backup.
  if (s->run_backup_count == 0) return false;
  FileIdentity id;
  if (!IdentityAt(s->os, path, &id)) return false;
  for (int32_t i = 0; i < s->run_backup_count; i++) {
    if (SameIdentity(&id, &s->run_backups[i])) return true;
  }
  return false;
}
