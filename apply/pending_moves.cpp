// A run never starts while moves scheduled for the next start of the system
// still reach into a target folder.
//
// A run that ended with 7 or 10 left the system a schedule: at its next
// start the old files go into the backup folder and the staged ones take
// their place. A second run before that start would find the folder half
// old, half new and apply over it; then the schedule still runs, moves the
// second run's files into the backup folder and puts the first run's staged
// copies in their place (with two patches, one patch's files over the
// other's). So before anything changes, the run reads the schedule back
// (whoever wrote it) and, when a move takes a file from a target folder or
// below it or puts one there, stops with 7, whose text asks for a restart
// first; the session keeps that path for the caller to name.
//
// The schedule spells paths its own way (absolute; on the 9x family a
// source in its short form), the patch's folders may be relative, long,
// short or "\\?\" paths: both sides are compared in a canonical form, each
// also in its short form where the system gives one.
#include "apply/passes.h"
#include "core/big5.h"

namespace {

bool IsSep(char c) { return Big5IsPathSeparator(c); }

// The length of a canonical path's root: "C:\" 3, "\\" 2, "\" 1, none 0.
int32_t RootLength(const Str* c) {
  if (c->len >= 3 && c->s[1] == ':') return 3;
  if (c->len >= 2 && c->s[0] == '\\' && c->s[1] == '\\') return 2;
  return c->len >= 1 && c->s[0] == '\\' ? 1 : 0;
}

// Appends path[0..n) as parts below out's root, one '\' between them, "."
// dropped, ".." taking the last part away (never the root), ASCII letters
// in upper case, as the file systems of Windows compare them.
void AppendParts(Str* out, const char* path, int32_t n) {
  const int32_t root_len = RootLength(out);
  for (int32_t i = 0; i < n;) {
    while (i < n && IsSep(path[i])) i++;
    int32_t start = i;
    while (i < n) {
      int32_t step = Big5CharLen(path + i, n - i);
      if (step == 1 && IsSep(path[i])) break;
      i += step;
    }
    int32_t len = i - start;
    if (len == 0 || (len == 1 && path[start] == '.')) continue;
    if (len == 2 && path[start] == '.' && path[start + 1] == '.') {
      int32_t cut = Big5LastSeparator(out->s, out->len);
      out->len = cut < root_len ? root_len : cut;
      out->s[out->len] = 0;
      continue;
    }
    if (out->len > root_len) StrCatCh(out, '\\');
    for (int32_t k = start; k < i;) {
      int32_t step = Big5CharLen(path + k, i - k);
      char c = path[k];
      if (step == 1 && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
      StrCatCh(out, c);
      if (step == 2) StrCatCh(out, path[k + 1]);
      k += step;
    }
  }
}

// The form in which two spellings of one place compare equal, as far as the
// text tells: absolute (a relative path below the current folder cur, one
// from the root of the current drive on cur's drive), without a "\\?\" or
// "\\?\UNC\" prefix, then as AppendParts writes the parts. cur is
// absolute, or empty when unknown (a relative path then stays relative).
void Canonical(const char* path, const Str* cur, Str* out) {
  StrClear(out);
  const char* p = path;
  int32_t n = (int32_t)strlen(p);
  bool unc = false;
  if (n >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == '?' && IsSep(p[3])) {
    p += 4;
    n -= 4;
    unc = n >= 4 && (p[0] | 0x20) == 'u' && (p[1] | 0x20) == 'n' &&
          (p[2] | 0x20) == 'c' && IsSep(p[3]);
    if (unc) p += 4, n -= 4;
  }
  if (unc || (n >= 2 && IsSep(p[0]) && IsSep(p[1]))) {
    StrCatZ(out, "\\\\");
  } else if (n >= 2 && p[1] == ':') {
    char drive = p[0];
    if (drive >= 'a' && drive <= 'z') drive = (char)(drive - 'a' + 'A');
    StrCatCh(out, drive);
    StrCatZ(out, ":\\");
    p += 2;
    n -= 2;
  } else if (cur->len > 0) {
    Str none;
    StrClear(&none);
    Canonical(cur->s, &none, out);
    // From the root of the current drive, or below the current folder.
    if (n >= 1 && IsSep(p[0])) {
      out->len = RootLength(out);
      out->s[out->len] = 0;
    }
  } else if (n >= 1 && IsSep(p[0])) {
    StrCatCh(out, '\\');
  }
  AppendParts(out, p, n);
}

// Whether inner is outer or lies below it, both canonical.
bool Within(const Str* inner, const Str* outer) {
  if (outer->len == 0 || inner->len < outer->len ||
      memcmp(inner->s, outer->s, (size_t)outer->len) != 0)
    return false;
  if (inner->len == outer->len) return true;
  // outer ends where a character of inner ends, and a part ends there.
  int32_t i = 0;
  while (i < outer->len) i += Big5CharLen(inner->s + i, inner->len - i);
  return i == outer->len &&
         (IsSep(inner->s[i]) || IsSep(outer->s[outer->len - 1]));
}

// The canonical form of path's short form; false when the system gives
// none. A relative path is asked for below the current folder: the short
// form of "." is "." itself.
bool ShortCanonical(const Platform* os, const char* path, const Str* cur,
                    Str* out) {
  Str full;
  const bool relative = !IsSep(path[0]) && !(path[0] && path[1] == ':');
  if (relative && cur->len > 0) {
    StrCopy(&full, cur);
    StrCatCh(&full, '\\');
    StrCatZ(&full, path);
    if (full.overflow) return false;
    path = full.s;
  }
  char buf[kStrCap];
  int32_t n = os->short_path(path, buf, kStrCap);
  if (n <= 0 || n >= kStrCap) return false;
  Canonical(buf, cur, out);
  return !out->overflow;
}

}  // namespace

MsgCode RefuseWhileRestartMovesPending(Session* s) {
  const Platform* os = s->os;
  StrClear(&s->pending_move);
  if (!os->restart_move_path) return kOk;
  Str cur, folder, folder_short, entry, entry_short;
  char buf[kStrCap];
  int32_t n = os->current_folder(buf, kStrCap);
  StrClear(&cur);
  if (n > 0 && n < kStrCap) StrSet(&cur, buf, n);
  int32_t last = s->groups.last < kMaxGroups ? s->groups.last : kMaxGroups - 1;
  for (int32_t g = 0; g <= last; g++) {
    const char* target = s->groups.folder[g].s;
    Canonical(target, &cur, &folder);
    bool has_short = ShortCanonical(os, target, &cur, &folder_short);
    if (folder.overflow) continue;
    for (int32_t i = 0;; i++) {
      n = os->restart_move_path(i, buf, kStrCap);
      if (n == 0) break;
      if (n < 0 || n >= kStrCap) continue;
      Canonical(buf, &cur, &entry);
      bool in = !entry.overflow &&
                (Within(&entry, &folder) ||
                 (has_short && Within(&entry, &folder_short)));
      if (!in && has_short && ShortCanonical(os, buf, &cur, &entry_short))
        in = Within(&entry_short, &folder_short);
      if (in) {
        StrSet(&s->pending_move, buf, n);
        return kMsgInUse;
      }
    }
  }
  return kOk;
}
