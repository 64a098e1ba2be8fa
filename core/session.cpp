#include "core/session.h"

#include <stdlib.h>
#include <string.h>

void SessionInit(Session* s, const Platform* os) {
  memset(s, 0, sizeof *s);
  s->os = os;
  s->groups.last = -1;
}

void SessionPump(Session* s) {
  if (!s->hooks.pump) return;
  s->hooks.pump(s->hooks.ctx);
  // Some callers (the log's tests) run without a platform table.
  if (s->os && s->os->tick_count) s->last_pump = s->os->tick_count();
}

void SessionPumpWhenDue(Session* s) {
  if (!s->hooks.pump) return;
  // A table without a clock pumps every time, as before there was one.
  if (s->os && s->os->tick_count &&
      s->os->tick_count() - s->last_pump < (uint32_t)kPumpIntervalMs)
    return;
  SessionPump(s);
}

void SessionClose(Session* s) {
  if (s->payload) s->os->close(s->payload);
  if (s->exe) s->os->close(s->exe);
  s->payload = 0;
  s->exe = 0;
  free(s->committed_marks);
  s->committed_marks = 0;
  s->committed_marks_cap = 0;
  free(s->run_backups);
  s->run_backups = 0;
  s->run_backup_count = 0;
  s->run_backup_cap = 0;
  PathListFree(&s->changed_folders);
  PathListFree(&s->emptied);
  PathListFree(&s->folder_journal);
  PathListFree(&s->removal_folders);
  PathListFree(&s->known_folders);
  PathListFree(&s->staging_made);
}
