// The registry of the POSIX platform table: a tree of keys and values in
// memory (posix_registry.h).
#include <stdlib.h>
#include <string.h>

#include "core/big5.h"
#include "platform/posix_internal.h"
#include "platform/posix_registry.h"

namespace sp_posix {

struct RegValueNode {
  char* name;
  uint32_t type;
  uint8_t* data;
  uint32_t size;
  RegValueNode* next;
};

struct RegKeyNode {
  char* name;
  RegKeyNode* children;  // in creation order
  RegKeyNode* next;
  RegValueNode* values;  // in creation order
};

enum { kRootCount = 7, kHandleCap = 256 };
enum : uint32_t { kKeySetValue = 0x0002 };

RegKeyNode g_roots[kRootCount];

struct RegHandle {
  RegKeyNode* node;
  uint32_t access;
};
RegHandle g_handles[kHandleCap];

// Registry names compare without regard to ASCII case. A Big5 trail byte
// in the letter range is not a letter: 0xA4 0x61 and 0xA4 0x41 are two
// different characters, so double-byte characters compare exactly.
bool NameEq(const char* a, size_t an, const char* b) {
  for (size_t i = 0; i < an;) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (!y) return false;
    if (Big5CharLen(a + i, an - i >= 2 ? 2 : 1) == 2) {
      if (x != y || a[i + 1] != b[i + 1]) return false;
      i += 2;
      continue;
    }
    if (x >= 'a' && x <= 'z') x = (unsigned char)(x - 32);
    if (y >= 'a' && y <= 'z') y = (unsigned char)(y - 32);
    if (x != y) return false;
    i++;
  }
  return b[an] == 0;
}

// The next '\' of a key path that stands as a character of its own, or
// null: the trail byte of 許 (B3 5C) does not end a key name.
const char* NextKeySeparator(const char* p) {
  for (; *p; p += Big5CharLenZ(p))
    if (*p == '\\') return p;
  return 0;
}

RegKeyNode* RootNode(RegKey root) {
  if (root < kHkeyClassesRoot || root >= kHkeyClassesRoot + kRootCount)
    return 0;
  return &g_roots[root - kHkeyClassesRoot];
}

// Opened keys are small handle values, multiples of 4 like Windows handles.
RegHandle* HandleOf(RegKey key) {
  if (key == 0 || key % 4 != 0 || key / 4 > kHandleCap) return 0;
  RegHandle* h = &g_handles[key / 4 - 1];
  return h->node ? h : 0;
}

// The node a key value stands for, and the access it was opened with.
RegKeyNode* KeyNode(RegKey key, uint32_t* access) {
  if (RegKeyNode* root = RootNode(key)) {
    if (access) *access = kKeyAllAccess;
    return root;
  }
  RegHandle* h = HandleOf(key);
  if (!h) return 0;
  if (access) *access = h->access;
  return h->node;
}

// Walks subkey below node; with create, missing keys are added.
RegKeyNode* Descend(RegKeyNode* node, const char* subkey, bool create) {
  const char* p = subkey ? subkey : "";
  while (node && *p) {
    const char* end = NextKeySeparator(p);
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n) {
      RegKeyNode* child = node->children;
      RegKeyNode* last = 0;
      for (; child; last = child, child = child->next)
        if (NameEq(p, n, child->name)) break;
      if (!child) {
        if (!create) return 0;
        child = (RegKeyNode*)calloc(1, sizeof *child);
        if (!child) return 0;
        child->name = (char*)malloc(n + 1);
        if (!child->name) {
          free(child);
          return 0;
        }
        memcpy(child->name, p, n);
        child->name[n] = 0;
        if (last)
          last->next = child;
        else
          node->children = child;
      }
      node = child;
    }
    p += n;
    if (*p) p++;
  }
  return node;
}

RegValueNode* FindValue(RegKeyNode* key, const char* name) {
  const char* n = name ? name : "";
  for (RegValueNode* v = key->values; v; v = v->next)
    if (NameEq(n, strlen(n), v->name)) return v;
  return 0;
}

bool StoreValue(RegKeyNode* key, const char* name, uint32_t type,
                const void* data, uint32_t size) {
  if (size && !data) return false;
  uint8_t* copy = (uint8_t*)malloc(size ? size : 1);
  if (!copy) return false;
  if (size) memcpy(copy, data, size);
  RegValueNode* v = FindValue(key, name);
  if (!v) {
    v = (RegValueNode*)calloc(1, sizeof *v);
    if (v) v->name = DupZ(name ? name : "");
    if (!v || !v->name) {
      free(v);
      free(copy);
      return false;
    }
    RegValueNode** tail = &key->values;
    while (*tail) tail = &(*tail)->next;
    *tail = v;
  }
  free(v->data);
  v->type = type;
  v->data = copy;
  v->size = size;
  return true;
}

// RegQueryValueExA's rules: null data asks for the size; too little room
// fails and reports the size needed.
bool LoadValue(RegKeyNode* key, const char* name, uint32_t* type, void* data,
               uint32_t* size) {
  RegValueNode* v = FindValue(key, name);
  if (!v) return false;
  if (type) *type = v->type;
  if (!data) {
    if (size) *size = v->size;
    return true;
  }
  if (!size) return false;
  if (*size < v->size) {
    *size = v->size;
    return false;
  }
  if (v->size) memcpy(data, v->data, v->size);
  *size = v->size;
  return true;
}

void FreeValues(RegValueNode* v) {
  while (v) {
    RegValueNode* next = v->next;
    free(v->name);
    free(v->data);
    free(v);
    v = next;
  }
}

// Frees a key's contents (and, unless it is a root, the key itself) and
// closes every handle into what went away.
void FreeKey(RegKeyNode* key, bool is_root) {
  for (RegKeyNode* c = key->children; c;) {
    RegKeyNode* next = c->next;
    FreeKey(c, false);
    c = next;
  }
  FreeValues(key->values);
  key->values = 0;
  key->children = 0;
  for (int i = 0; i < kHandleCap; i++)
    if (g_handles[i].node == key) g_handles[i].node = 0;
  if (!is_root) {
    free(key->name);
    free(key);
  }
}

bool RegOpen(RegKey root, const char* subkey, uint32_t access, RegKey* out) {
  if (!out) return false;
  RegKeyNode* node = Descend(KeyNode(root, 0), subkey, false);
  if (!node) return false;
  for (int i = 0; i < kHandleCap; i++) {
    if (!g_handles[i].node) {
      g_handles[i].node = node;
      g_handles[i].access = access;
      *out = (RegKey)(i + 1) * 4;
      return true;
    }
  }
  return false;
}

bool RegQuery(RegKey key, const char* name, uint32_t* type, void* data,
              uint32_t* size) {
  RegKeyNode* node = KeyNode(key, 0);
  return node && LoadValue(node, name, type, data, size);
}

bool RegSet(RegKey key, const char* name, uint32_t type, const void* data,
            uint32_t size) {
  uint32_t access = 0;
  RegKeyNode* node = KeyNode(key, &access);
  if (!node || !(access & kKeySetValue)) return false;
  return StoreValue(node, name, type, data, size);
}

void RegClose(RegKey key) {
  if (RegHandle* h = HandleOf(key)) h->node = 0;
}

// Depth-first listing; path holds the key path built so far.
void VisitKey(RegKey root, RegKeyNode* key, char* path, size_t len,
              PosixRegVisitor visit, void* ctx, bool is_root) {
  if (!is_root) visit(ctx, root, path, 0);
  for (RegValueNode* v = key->values; v; v = v->next) {
    PosixRegValue pv;
    pv.name = v->name;
    pv.type = v->type;
    pv.data = v->data;
    pv.size = v->size;
    visit(ctx, root, path, &pv);
  }
  for (RegKeyNode* c = key->children; c; c = c->next) {
    size_t n = strlen(c->name);
    size_t sep = len ? 1 : 0;
    if (len + sep + n >= kPathCap) continue;
    if (sep) path[len] = '\\';
    memcpy(path + len + sep, c->name, n + 1);
    VisitKey(root, c, path, len + sep + n, visit, ctx, false);
    path[len] = 0;
  }
}

}  // namespace sp_posix

using namespace sp_posix;

// --- posix_registry.h ----------------------------------------------------------------

bool PosixRegCreateKey(RegKey root, const char* subkey) {
  return Descend(RootNode(root), subkey, true) != 0;
}

bool PosixRegSetValue(RegKey root, const char* subkey, const char* name,
                      uint32_t type, const void* data, uint32_t size) {
  RegKeyNode* key = Descend(RootNode(root), subkey, true);
  return key && StoreValue(key, name, type, data, size);
}

bool PosixRegGetValue(RegKey root, const char* subkey, const char* name,
                      uint32_t* type, void* data, uint32_t* size) {
  RegKeyNode* key = Descend(RootNode(root), subkey, false);
  return key && LoadValue(key, name, type, data, size);
}

bool PosixRegKeyExists(RegKey root, const char* subkey) {
  return Descend(RootNode(root), subkey, false) != 0;
}

bool PosixRegDeleteValue(RegKey root, const char* subkey, const char* name) {
  RegKeyNode* key = Descend(RootNode(root), subkey, false);
  if (!key) return false;
  const char* n = name ? name : "";
  for (RegValueNode** v = &key->values; *v; v = &(*v)->next) {
    if (NameEq(n, strlen(n), (*v)->name)) {
      RegValueNode* gone = *v;
      *v = gone->next;
      gone->next = 0;
      FreeValues(gone);
      return true;
    }
  }
  return false;
}

bool PosixRegDeleteKey(RegKey root, const char* subkey) {
  RegKeyNode* node = RootNode(root);
  if (!node) return false;
  // Find the parent and the key's link in it, skipping empty components.
  const char* p = subkey ? subkey : "";
  RegKeyNode* parent = 0;
  RegKeyNode** link = 0;
  while (*p) {
    const char* end = NextKeySeparator(p);
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n) {
      RegKeyNode** l = &node->children;
      while (*l && !NameEq(p, n, (*l)->name)) l = &(*l)->next;
      if (!*l) return false;
      parent = node;
      link = l;
      node = *l;
    }
    p += n;
    if (*p) p++;
  }
  if (!parent) return false;  // a root itself is never removed
  *link = node->next;
  FreeKey(node, false);
  return true;
}

void PosixRegClear(void) {
  for (int i = 0; i < kRootCount; i++) FreeKey(&g_roots[i], true);
  memset(g_handles, 0, sizeof g_handles);
}

int32_t PosixRegOpenHandles(void) {
  int32_t n = 0;
  for (int i = 0; i < kHandleCap; i++)
    if (g_handles[i].node) n++;
  return n;
}

void PosixRegVisit(PosixRegVisitor visit, void* ctx) {
  if (!visit) return;
  char path[kPathCap];
  for (int i = 0; i < kRootCount; i++) {
    path[0] = 0;
    VisitKey(kHkeyClassesRoot + (RegKey)i, &g_roots[i], path, 0, visit, ctx,
             true);
  }
}
