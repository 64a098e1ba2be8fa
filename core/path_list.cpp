#include "core/path_list.h"

#include <stdlib.h>
#include <string.h>

namespace {

uint32_t Hash(const char* p, int32_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (int32_t i = 0; i < n; i++) h = (h ^ (uint8_t)p[i]) * 16777619u;
  return h;
}

// The slot that holds name[0..n), or the free slot where it would go.
int32_t* Slot(const PathList* l, const char* name, int32_t n) {
  uint32_t mask = (uint32_t)l->slot_count - 1;
  for (uint32_t i = Hash(name, n) & mask;; i = (i + 1) & mask) {
    int32_t* slot = l->slots + i;
    if (*slot == 0) return slot;
    // The item's NUL ends the walk where it is shorter: names hold no NUL.
    const char* item = l->bytes + *slot;  // the name, past the mark
    int32_t k = 0;
    while (k < n && item[k] == name[k]) k++;
    if (k == n && item[n] == 0) return slot;
  }
}

// Keeps the index at most half full, so that every probe ends.
bool GrowIndex(PathList* l) {
  if ((int64_t)(l->items + 1) * 2 <= l->slot_count) return true;
  int32_t count = l->slot_count ? l->slot_count * 2 : 256;
  int32_t* slots = (int32_t*)malloc((size_t)count * sizeof(int32_t));
  if (!slots) return false;
  memset(slots, 0, (size_t)count * sizeof(int32_t));
  free(l->slots);
  l->slots = slots;
  l->slot_count = count;
  for (int32_t at = 0; at < l->len;) {
    const char* name = l->bytes + at + 1;
    int32_t n = (int32_t)strlen(name);
    *Slot(l, name, n) = at + 1;
    at += n + 2;
  }
  return true;
}

}  // namespace

int32_t PathListFind(const PathList* l, const char* name, int32_t n) {
  if (l->items == 0) return -1;
  int32_t slot = *Slot(l, name, n);
  return slot - 1;
}

int32_t PathListAdd(PathList* l, const char* name, int32_t n, char mark) {
  int32_t at = PathListFind(l, name, n);
  if (at >= 0) return at;
  int32_t need = l->len + n + 2;
  if (need > l->cap) {
    int32_t cap = l->cap > 0 ? l->cap : 1024;
    while (cap < need && cap < (1 << 26)) cap *= 2;
    char* grown = cap >= need ? (char*)realloc(l->bytes, (size_t)cap) : 0;
    if (!grown) return -1;
    l->bytes = grown;
    l->cap = cap;
  }
  if (!GrowIndex(l)) return -1;
  at = l->len;
  l->bytes[at] = mark;
  memcpy(l->bytes + at + 1, name, (size_t)n);
  l->bytes[at + 1 + n] = 0;
  l->len = need;
  l->items++;
  *Slot(l, name, n) = at + 1;
  return at;
}

void PathListClear(PathList* l) {
  l->len = 0;
  l->items = 0;
  if (l->slots) memset(l->slots, 0, (size_t)l->slot_count * sizeof(int32_t));
}

void PathListFree(PathList* l) {
  free(l->bytes);
  free(l->slots);
  memset(l, 0, sizeof *l);
}
