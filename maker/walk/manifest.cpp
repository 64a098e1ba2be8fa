/*
 * Turns manifest JSON into a Manifest. ParseJson reads the text, then Reader walks the tree,
 * calling Only on each object so that unknown members fail. Reader converts each value to the form
 * the payload stores: code page 950 strings of at most 255 bytes, numeric registry roots and value
 * types, registry value data as raw bytes, and stamps as packed DOS date and time. Every error is
 * a MakeError carrying the source name and the line and column of the offending value. A manifest
 * without "groups" yields one default group; otherwise it must hold 1 to 20 groups with distinct
 * folders.
 */
#include "maker/walk/manifest.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>

#include "maker/cp950.h"
#include "maker/walk/json.h"
#include "maker/walk/tree.h"

namespace maker {

namespace {

// The applier reads set-value data into a buffer of this many bytes.
enum { kMaxValueData = 1001 };

class Reader {
 public:
  explicit Reader(const std::string& source) : source_(source) {}

  // The at argument ties the message to the value being read, so errors name the exact spot in the
  // file rather than the enclosing object.
  [[noreturn]] void Fail(const Json& at, const std::string& what) const {
    throw MakeError(source_ + ": " + at.Where() + ": " + what);
  }

  // Only also checks that obj is an object, so callers need not. It requires none of the keys;
  // required keys are enforced by Need.
  void Only(const Json& obj, std::initializer_list<const char*> keys,
            const char* what) const {
    if (obj.kind != Json::kObject) Fail(obj, std::string(what) + " must be an object");
    for (const auto& m : obj.members) {
      bool ok = false;
      for (const char* k : keys)
        if (m.first == k) ok = true;
      if (!ok) Fail(m.second, "unknown member \"" + m.first + "\" in " + what);
    }
  }

  bool Bool(const Json& v, const char* what) const {
    if (v.kind != Json::kBool) Fail(v, std::string(what) + " must be true or false");
    return v.b;
  }

  uint32_t U32(const Json& v, const char* what) const {
    if (v.kind == Json::kString) {
      // Hex is easier to read for keys and offsets: "0x80000002".
      const std::string& t = v.text;
      // A hex string needs 1 to 8 digits after the 0x. "0x" alone, longer strings and trailing
      // non-hex characters fall through to the failure below, and decimal strings are never
      // accepted.
      if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        char* end;
        unsigned long long n = strtoull(t.c_str() + 2, &end, 16);
        if (*end == 0 && n <= 0xFFFFFFFFull && t.size() <= 10) return (uint32_t)n;
      }
      Fail(v, std::string(what) + " must be a number from 0 to 4294967295");
    }
    // A JSON number must be written without a fraction or exponent and lie in 0..4294967295, so
    // 4294967296 and 1.0 both fail.
    if (v.kind != Json::kNumber || !v.integral || v.integer < 0 ||
        v.integer > 0xFFFFFFFFll)
      Fail(v, std::string(what) + " must be a number from 0 to 4294967295");
    return (uint32_t)v.integer;
  }

  std::string Utf8(const Json& v, const char* what) const {
    if (v.kind != Json::kString) Fail(v, std::string(what) + " must be a string");
    return v.text;
  }

  // A payload string: code page 950, at most 255 bytes.
  std::string Text(const Json& v, const char* what, size_t max = 255) const {
    std::string s = Utf8(v, what);
    std::string b;
    try {
      b = Utf8ToCp950(s);
    } catch (const TextError& e) {
      Fail(v, std::string(what) + ": " + e.what());
    }
    if (b.size() > max)
      Fail(v, std::string(what) + " is " + std::to_string(b.size()) +
                  " bytes in code page 950; at most " + std::to_string(max) +
                  " fit");
    if (b.find('\0') != std::string::npos)
      Fail(v, std::string(what) + " must not hold a NUL character");
    return b;
  }

  uint32_t Root(const Json& v) const {
    static const struct {
      const char* a;
      const char* b;
      uint32_t key;
    } kRoots[] = {
        {"HKCR", "HKEY_CLASSES_ROOT", 0x80000000u},
        {"HKCU", "HKEY_CURRENT_USER", 0x80000001u},
        {"HKLM", "HKEY_LOCAL_MACHINE", 0x80000002u},
        {"HKU", "HKEY_USERS", 0x80000003u},
        {"HKCC", "HKEY_CURRENT_CONFIG", 0x80000005u},
    };
    // Either the short or the long root name is accepted; the keys are the standard Windows
    // predefined key handles.
    if (v.kind == Json::kString)
      for (const auto& r : kRoots)
        if (v.text == r.a || v.text == r.b) return r.key;
    // Any other string must start with a lowercase 0x and is then read as hex by U32; a bare JSON
    // number is also accepted.
    if (v.kind == Json::kString && v.text.compare(0, 2, "0x") != 0)
      Fail(v, "unknown registry root \"" + v.text +
                  "\" (HKLM, HKCU, HKCR, HKU, HKCC or a number)");
    return U32(v, "a registry root");
  }

  uint32_t Type(const Json& v) const {
    static const struct {
      const char* name;
      uint32_t type;
    } kTypes[] = {{"REG_NONE", 0},      {"REG_SZ", 1},
                  {"REG_EXPAND_SZ", 2}, {"REG_BINARY", 3},
                  {"REG_DWORD", 4},     {"REG_DWORD_BIG_ENDIAN", 5},
                  {"REG_LINK", 6},      {"REG_MULTI_SZ", 7},
                  {"REG_QWORD", 11}};
    // Numbers bypass the name table, so a type absent from kTypes, such as 8, can still be given
    // numerically.
    if (v.kind == Json::kString) {
      for (const auto& t : kTypes)
        if (v.text == t.name) return t.type;
      Fail(v, "unknown value type \"" + v.text + "\"");
    }
    return U32(v, "a value type");
  }

  HoleSpec Hole(const Json& v) const {
    if (v.kind != Json::kArray || v.items.size() != 2)
      Fail(v, "a hole is [offset, length]");
    HoleSpec h;
    h.offset = U32(v.items[0], "a hole offset");
    h.length = U32(v.items[1], "a hole length");
    // The sum is taken in 64 bits so offset + length cannot wrap; [0x7FFFFFF0, 0x10] ends at
    // 0x80000000 and fails.
    if ((uint64_t)h.offset + h.length > 0x7FFFFFFFull)
      Fail(v, "the hole reaches past 2 GiB");
    return h;
  }

  FileRule File(const Json& v) const {
    Only(v, {"optional", "quiet", "hole", "source_holes", "stamp"}, "a file rule");
    FileRule r;
    if (const Json* x = v.Find("optional")) r.optional = Bool(*x, "optional");
    if (const Json* x = v.Find("quiet")) r.quiet = Bool(*x, "quiet");
    if (const Json* x = v.Find("hole")) {
      r.has_hole = true;
      r.hole = Hole(*x);
    }
    if (const Json* x = v.Find("source_holes")) {
      if (x->kind != Json::kArray) Fail(*x, "source_holes is a list of [offset, length]");
      r.has_source_holes = true;
      for (const Json& h : x->items) r.source_holes.push_back(Hole(h));
    }
    if (const Json* x = v.Find("stamp")) {
      r.stamp_given = true;
      // The literal "none" gives 0, any other string must parse as a date, and a number is stored
      // as the stamp value itself.
      if (x->kind == Json::kString && x->text == "none") {
        r.stamp = 0;
      } else if (x->kind == Json::kString) {
        if (!ParseStampText(x->text, &r.stamp))
          Fail(*x, "a stamp is \"YYYY-MM-DD hh:mm:ss\" between 1980 and 2107, "
                   "a number, or \"none\"");
      } else {
        r.stamp = U32(*x, "a stamp");
      }
    }
    return r;
  }

  RegistryOp Op(const Json& v) const {
    Only(v, {"open", "set"}, "a registry operation");
    // Only has already limited the member names to open and set; this check requires exactly one
    // member, so {} and objects holding both fail.
    if (v.members.size() != 1) Fail(v, "a registry operation is either \"open\" or \"set\"");
    RegistryOp op;
    const Json& body = v.members[0].second;
    if (v.members[0].first == "open") {
      Only(body, {"root", "subkey"}, "an open operation");
      op.open = true;
      op.root = Root(Need(body, "root"));
      op.subkey = Text(Need(body, "subkey"), "the subkey");
      return op;
    }
    Only(body, {"name", "type", "string", "strings", "dword", "qword", "hex"},
         "a set operation");
    op.name = body.Find("name") ? Text(*body.Find("name"), "the value name") : "";
    op.type = Type(Need(body, "type"));
    int forms = 0;
    if (const Json* x = body.Find("string")) {
      forms++;
      // The string gets one terminating NUL, so its cap is kMaxValueData - 1 = 1000 bytes, which
      // keeps the data within 1001.
      op.data = Text(*x, "the string", kMaxValueData - 1) + std::string(1, '\0');
    }
    if (const Json* x = body.Find("strings")) {
      forms++;
      if (x->kind != Json::kArray) Fail(*x, "strings must be a list of strings");
      // Each string is followed by a NUL and the whole list by one more, so ["a","b"] becomes
      // a\0b\0\0 and [] becomes a single NUL. The total size is checked below.
      for (const Json& s : x->items)
        op.data += Text(s, "a string", kMaxValueData) + std::string(1, '\0');
      op.data.push_back('\0');
    }
    if (const Json* x = body.Find("dword")) {
      forms++;
      uint32_t n = U32(*x, "a dword");
      // The bytes are written little-endian unless the type is 5 (REG_DWORD_BIG_ENDIAN):
      // 0x12345678 gives 78 56 34 12, or 12 34 56 78 for type 5.
      for (int k = 0; k < 4; k++)
        op.data.push_back((char)(op.type == 5 ? n >> (24 - 8 * k) : n >> (8 * k)));
    }
    if (const Json* x = body.Find("qword")) {
      forms++;
      // JSON integers are read as signed 64-bit, so values from 2^63 upward arrive non-integral
      // and fail here. The 8 bytes are then written little-endian.
      if (x->kind != Json::kNumber || !x->integral || x->integer < 0)
        Fail(*x, "a qword must be a number from 0 to 2^63 - 1");
      uint64_t n = (uint64_t)x->integer;
      for (int k = 0; k < 8; k++) op.data.push_back((char)(n >> (8 * k)));
    }
    if (const Json* x = body.Find("hex")) {
      forms++;
      std::string h = Utf8(*x, "hex data");
      std::string digits;
      // Spaces and commas act as separators, so "0a ff" and "0a,ff" both give the bytes 0A FF.
      for (char c : h)
        if (c != ' ' && c != ',') digits.push_back(c);
      if (digits.size() % 2) Fail(*x, "hex data needs two digits per byte");
      for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end;
        long b = strtol(pair, &end, 16);
        // Testing the first digit with isxdigit catches pairs such as "-f", which strtol would
        // read as a signed number.
        if (*end || !isxdigit((unsigned char)pair[0])) Fail(*x, "hex data holds a non-hex digit");
        op.data.push_back((char)b);
      }
    }
    if (forms != 1)
      Fail(body, "a set operation takes exactly one of string, strings, dword, "
                 "qword and hex");
    // The final total is checked here because strings lists and hex data carry no limit of their
    // own on their combined size.
    if (op.data.size() > kMaxValueData)
      Fail(body, "value data of " + std::to_string(op.data.size()) +
                     " bytes; the applier takes at most " +
                     std::to_string((int)kMaxValueData));
    return op;
  }

  RegistrySpec Script(const Json& v) const {
    Only(v, {"check", "ops"}, "a registry entry");
    RegistrySpec r;
    // check is required and ops is optional; a registry entry without ops parses to an empty list.
    const Json& check = Need(v, "check");
    Only(check, {"root", "subkey", "value"}, "the check");
    r.check_root = Root(Need(check, "root"));
    r.check_subkey = Text(Need(check, "subkey"), "the check subkey");
    r.check_value = check.Find("value") ? Text(*check.Find("value"), "the check value") : "";
    if (const Json* ops = v.Find("ops")) {
      if (ops->kind != Json::kArray) Fail(*ops, "ops must be a list");
      for (const Json& o : ops->items) r.ops.push_back(Op(o));
    }
    return r;
  }

  std::string Folder(const Json& v) const {
    // For example, "/sys/drivers/" becomes "sys/drivers", while "" or "/" becomes the empty
    // folder, which PlaceFile matches for any path. Empty, "." and ".." segments, as in "a//b" or
    // "../x", fail.
    std::string f = Utf8(v, "the folder");
    while (!f.empty() && f.back() == '/') f.pop_back();
    while (!f.empty() && f[0] == '/') f.erase(0, 1);
    size_t st = 0;
    // After the last segment st becomes f.size() + 1, which ends the loop; a trailing slash cannot
    // reach this loop because it was stripped above.
    while (st <= f.size() && !f.empty()) {
      size_t e = f.find('/', st);
      if (e == std::string::npos) e = f.size();
      std::string part = f.substr(st, e - st);
      if (part.empty() || part == "." || part == "..")
        Fail(v, "a folder is a plain relative path such as \"sys/drivers\"");
      st = e + 1;
    }
    return f;
  }

  GroupSpec Group(const Json& v) const {
    Only(v, {"target", "root", "subkey", "value", "folder", "backup", "files",
             "registry"},
         "a group");
    GroupSpec g;
    if (const Json* t = v.Find("target")) {
      // A name's index in this list is the kind that gets stored, so "registry" is kind 1. That is
      // the only kind that reads root, subkey and value; other kinds reject those members.
      static const char* kNames[] = {"chosen", "registry", "windows", "system"};
      bool found = false;
      if (t->kind == Json::kString) {
        for (int k = 0; k < 4; k++)
          if (t->text == kNames[k]) {
            g.kind = (uint8_t)k;
            found = true;
          }
        if (!found) Fail(*t, "target is chosen, registry, windows or system");
      } else {
        uint32_t k = U32(*t, "target");
        if (k > 3) Fail(*t, "target is 0 to 3");
        g.kind = (uint8_t)k;
      }
    }
    if (g.kind == 1) {
      g.root = Root(Need(v, "root"));
      g.subkey = Text(Need(v, "subkey"), "the subkey");
      g.value_name = v.Find("value") ? Text(*v.Find("value"), "the value name") : "";
    } else {
      for (const char* k : {"root", "subkey", "value"})
        if (const Json* x = v.Find(k))
          Fail(*x, std::string("\"") + k + "\" belongs to registry targets only");
    }
    if (const Json* x = v.Find("folder")) g.folder = Folder(*x);
    if (const Json* x = v.Find("backup")) {
      g.backup_given = true;
      g.backup = Text(*x, "the backup folder name");
    }
    if (const Json* x = v.Find("files")) {
      if (x->kind != Json::kObject) Fail(*x, "files must be an object");
      for (const auto& m : x->members) {
        std::string key = m.first;
        // Backslashes become slashes before the duplicate check, so a\b and a/b in one files
        // object clash.
        for (char& c : key)
          if (c == '\\') c = '/';
        if (g.files.count(key)) Fail(m.second, "file \"" + m.first + "\" given twice");
        g.files[key] = File(m.second);
      }
    }
    if (const Json* x = v.Find("registry")) {
      if (x->kind != Json::kArray) Fail(*x, "registry must be a list");
      for (const Json& s : x->items) g.registry.push_back(Script(s));
    }
    return g;
  }

  const Json& Need(const Json& obj, const char* key) const {
    const Json* v = obj.Find(key);
    if (!v) Fail(obj, std::string("\"") + key + "\" is missing");
    return *v;
  }

 private:
  std::string source_;
};

}  // namespace

// Holds one default GroupSpec, the same result that ParseManifest gives when "groups" is absent.
Manifest DefaultManifest() {
  Manifest m;
  m.groups.push_back(GroupSpec());
  return m;
}

Manifest ParseManifest(const std::string& text, const std::string& source) {
  Json doc;
  try {
    doc = ParseJson(text);
  } catch (const JsonError& e) {
    throw MakeError(source + ": " + e.what());
  }
  Reader r(source);
  r.Only(doc, {"backup", "groups"}, "the manifest");
  Manifest m;
  if (const Json* b = doc.Find("backup")) {
    m.backup_given = true;
    m.backup = r.Text(*b, "the backup folder name");
  }
  const Json* groups = doc.Find("groups");
  if (!groups) {
    m.groups.push_back(GroupSpec());
    return m;
  }
  if (groups->kind != Json::kArray) r.Fail(*groups, "groups must be a list");
  if (groups->items.empty()) r.Fail(*groups, "groups must not be empty");
  if (groups->items.size() > 20)
    r.Fail(*groups, "the applier takes at most 20 groups");
  // Two groups without a folder both have the empty folder, so they clash here too.
  std::set<std::string> folders;
  for (const Json& g : groups->items) {
    m.groups.push_back(r.Group(g));
    if (!folders.insert(m.groups.back().folder).second)
      r.Fail(g, "two groups with the folder \"" + m.groups.back().folder + "\"");
  }
  return m;
}

// Packs the text as DOS date and time: year - 1980, month and day go in the high 16 bits, and
// hour, minute and seconds / 2 in the low 16. "2000-01-02 03:04:06" gives (20<<9 | 1<<5 | 2) =
// 10274 and (3<<11 | 4<<5 | 3) = 6275, so the stamp is 10274 << 16 | 6275 = 673323139.
bool ParseStampText(const std::string& text, uint32_t* stamp) {
  int y, mo, d, h, mi, s;
  char tail;
  // The trailing %c must match nothing: exactly six conversions means no text follows the seconds,
  // so "2000-01-02 03:04:06Z" fails.
  if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s,
             &tail) != 6)
    return false;
  // Odd seconds round down to even, since the packed form holds seconds / 2. Years stop at 2107
  // because 2107 - 1980 = 127 fills the 7-bit year field.
  if (y < 1980 || y > 2107 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 ||
      mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return false;
  *stamp = ((uint32_t)(y - 1980) << 9 | (uint32_t)mo << 5 | (uint32_t)d) << 16 |
           (uint32_t)h << 11 | (uint32_t)mi << 5 | (uint32_t)(s / 2);
  return true;
}

}  // namespace maker
