// What would outlive the program on Windows, recorded instead of performed:
// delayed moves, private-profile writes and restart requests
// (posix_hooks.h).
#include <stdlib.h>
#include <strings.h>

#include "platform/posix_hooks.h"
#include "platform/posix_internal.h"

namespace sp_posix {

// RequestRestart returns this value. PosixSetRestartAccepted changes it, so a caller can make
// restart requests report refusal.
bool g_restart_accepted = true;
// RequestRestart counts up, PosixRestartRequests reads it, and PosixClearRecords sets it back to
// zero.
int32_t g_restart_requests;

struct DelayedMove {
  char* from;
  char* to;
};
// g_move_count entries are in use out of g_move_cap. Grow is given both before each append.
DelayedMove* g_moves;
int32_t g_move_count;
int32_t g_move_cap;

struct ProfileWrite {
  char* section;
  char* key;
  char* value;
  char* file;
};
ProfileWrite* g_profile;
int32_t g_profile_count;
int32_t g_profile_cap;

bool MoveAtRestart(const char* from, const char* to) {
  if (!from) return false;
  if (!Grow((void**)&g_moves, &g_move_cap, g_move_count, sizeof *g_moves))
    return false;
  DelayedMove m;
  m.from = DupZ(from);
  m.to = DupZ(to);
  // A null destination is stored as null. The call fails only when a given string could not be
  // copied, and it frees whatever was copied first.
  if (!m.from || (to && !m.to)) {
    free(m.from);
    free(m.to);
    return false;
  }
  // The entry is appended only after every copy has succeeded, so a failed call leaves
  // g_move_count as it was.
  g_moves[g_move_count++] = m;
  return true;
}

bool WriteProfileString(const char* section, const char* key,
                        const char* value, const char* file) {
  if (!section || !file) return false;
  if (!Grow((void**)&g_profile, &g_profile_cap, g_profile_count,
            sizeof *g_profile))
    return false;
  ProfileWrite w;
  w.section = DupZ(section);
  w.key = DupZ(key);
  w.value = DupZ(value);
  w.file = DupZ(file);
  g_profile[g_profile_count++] = w;
  return true;
}

bool RequestRestart(void) {
  g_restart_requests++;
  return g_restart_accepted;
}

// The recorded schedule as the system would hand it back: each delayed
// move's source, then its destination, then both sides of each "rename"
// line written to WININIT.INI (destination "NUL", a deletion, is no path).
int32_t RestartMovePath(int32_t i, char* buf, int32_t cap) {
  if (i < 0) return -1;
  const char* found = 0;
  // i counts down once for each non-empty side. Example: the moves "a"→null and "b"→"c" give i=0
  // "a", i=1 "b" and i=2 "c", and i=3 goes on to the first WININIT.INI entry.
  for (int32_t m = 0; m < g_move_count && !found; m++) {
    const char* side[2] = {g_moves[m].from, g_moves[m].to};
    for (int k = 0; k < 2 && !found; k++)
      if (side[k] && *side[k] && i-- == 0) found = side[k];
  }
  for (int32_t w = 0; w < g_profile_count && !found; w++) {
    const ProfileWrite& p = g_profile[w];
    // Only profile writes whose section is "rename" and whose file is WININIT.INI count, compared
    // without regard to case. Both a key and a value are needed.
    if (!p.section || strcasecmp(p.section, "rename") != 0 || !p.file ||
        strcasecmp(p.file, "WININIT.INI") != 0 || !p.key || !p.value)
      continue;
    // For each entry the value comes first, then the key.
    const char* side[2] = {p.value, strcasecmp(p.key, "NUL") ? p.key : ""};
    for (int k = 0; k < 2 && !found; k++)
      if (*side[k] && i-- == 0) found = side[k];
  }
  // 0 means i is past the last path, which is kept apart from -1 when CopyOut gives no positive
  // length.
  if (!found) return 0;
  int32_t n = CopyOut(found, buf, cap);
  return n > 0 ? n : -1;
}

}  // namespace sp_posix

using namespace sp_posix;

void PosixSetRestartAccepted(bool accepted) { g_restart_accepted = accepted; }
int32_t PosixRestartRequests(void) { return g_restart_requests; }

int32_t PosixDelayedMoveCount(void) { return g_move_count; }

// Either output pointer may be null, and then that side is simply not reported.
bool PosixDelayedMove(int32_t i, const char** from, const char** to) {
  if (i < 0 || i >= g_move_count) return false;
  if (from) *from = g_moves[i].from;
  if (to) *to = g_moves[i].to;
  return true;
}

int32_t PosixProfileWriteCount(void) { return g_profile_count; }

// The pointers handed out are the stored strings themselves. They stay valid only until
// PosixClearRecords frees them.
bool PosixProfileWriteAt(int32_t i, PosixProfileWrite* out) {
  if (i < 0 || i >= g_profile_count || !out) return false;
  out->section = g_profile[i].section;
  out->key = g_profile[i].key;
  out->value = g_profile[i].value;
  out->file = g_profile[i].file;
  return true;
}

// Every stored string is freed, but the arrays and their capacities are kept for later appends.
// g_restart_accepted is left as it is.
void PosixClearRecords(void) {
  for (int32_t i = 0; i < g_move_count; i++) {
    free(g_moves[i].from);
    free(g_moves[i].to);
  }
  for (int32_t i = 0; i < g_profile_count; i++) {
    free(g_profile[i].section);
    free(g_profile[i].key);
    free(g_profile[i].value);
    free(g_profile[i].file);
  }
  g_move_count = 0;
  g_profile_count = 0;
  g_restart_requests = 0;
}
