// A growing list of byte strings with a hash index, for the sets of folders
// a run gathers (folders to flush, folders it may have emptied).
//
// A tree of tens of thousands of folders is noted once per entry and per
// folder level; a linear search of the list for every note made the runs of
// large trees quadratic. The items stay one after another in the order they
// were added, each as a one-byte mark the owner uses as it likes, the bytes
// and a NUL, so the owner walks them forwards or backwards as before.
#ifndef SELFPATCH_CORE_PATH_LIST_H
#define SELFPATCH_CORE_PATH_LIST_H

#include <stdint.h>

struct PathList {
  char* bytes;       // mark, name, NUL; item after item
  int32_t len;       // bytes used
  int32_t cap;
  int32_t* slots;    // open addressing: item offset + 1, 0 for free
  int32_t slot_count;  // a power of two, or 0
  int32_t items;
};

// Offset of the item's mark in bytes, or -1 when name[0..n) is not listed.
int32_t PathListFind(const PathList* l, const char* name, int32_t n);
// Adds name[0..n) with the given mark unless it is listed; returns the
// offset of its mark, or -1 when there is no memory for it.
int32_t PathListAdd(PathList* l, const char* name, int32_t n, char mark);
// Empties the list and keeps its memory.
void PathListClear(PathList* l);
void PathListFree(PathList* l);

#endif  // SELFPATCH_CORE_PATH_LIST_H
