/*
 * Parses the shared PATCH [FOLDER] command line, sets up the run registry, and opens a session
 * whose container is loaded from the patch, printing each failure as "<cmd>: <text>" to the given
 * stream. ReadPatchArgs comes first: it checks the arguments and the folder, then calls
 * RunRegistryBegin. A PatchSession then records both paths in code page 950 through SetCorePath
 * and loads the container. The text helpers turn code page 950 message bytes into one-line UTF-8
 * or JSON strings. The platform table is a file-wide pointer that every session built without its
 * own table reads.
 */
#include "cli/patch_session.h"

#include <stdlib.h>
#include <string.h>

#include "cli/output.h"
#include "cli/run_registry.h"
#include "container/container.h"
#include "maker/cp950.h"
#include "messages/messages.h"
#include "platform/tool_os.h"

namespace {

// Reads the arguments into o; on a mistake *why names it.
bool ParseArgs(bool takes_yes, int argc, char** argv, PatchArgs* o,
               std::string* why) {
  // Counts the bare words: the first is PATCH, the second FOLDER, and a third is refused.
  int positional = 0;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    if (takes_yes && !strcmp(a, "--yes")) {
      o->yes = true;
    } else if (!strcmp(a, "--json")) {
      o->json = true;
    } else if (!strcmp(a, "--registry")) {
      if (++i >= argc) {
        *why = "--registry needs a file";
        return false;
      }
      o->registry = argv[i];
    } else if (!strncmp(a, "--registry=", 11)) {
      o->registry = a + 11;
    } else if (a[0] == '-' && a[1] != 0) {
      *why = std::string("unknown option '") + a + "'";
      return false;
    } else if (positional == 0) {
      o->patch = a;
      positional++;
    } else if (positional == 1) {
      o->folder = a;
      positional++;
    } else {
      *why = std::string("unexpected argument '") + a +
             "' (one PATCH and one FOLDER at most)";
      return false;
    }
  }
  // FOLDER may be left out and keeps its default, but PATCH may not.
  if (!o->patch) {
    *why = "no PATCH given";
    return false;
  }
  return true;
}

}  // namespace

bool ReadPatchArgs(const char* cmd, bool takes_yes, int argc, char** argv,
                   PatchArgs* o, FILE* err, int* status) {
  *status = 2;
  std::string why;
  if (!ParseArgs(takes_yes, argc, argv, o, &why)) {
    fprintf(err, "%s: %s\n", cmd, why.c_str());
    fprintf(err, "usage: %s PATCH [FOLDER]%s [--registry FILE.reg] [--json]\n",
            cmd,
            takes_yes ? " [--yes]" : "");
    return false;
  }
  // Also runs on the default "." when no FOLDER was given.
  if (!IsFolder(o->folder)) {
    fprintf(err, "%s: %s: no such folder\n", cmd, o->folder);
    return false;
  }
  std::string error;
  if (!RunRegistryBegin(o->registry, &error)) {
    fprintf(err, "%s: %s\n", cmd, error.c_str());
    return false;
  }
  *status = 0;
  return true;
}

std::string Cp950ToUtf8(const std::string& text) {
  std::string out = maker::Cp950ToUtf8(text);
  for (char& c : out)
    if (c == '\r') c = '\n';
  return out;
}

std::string Cp950ToUtf8(const char* text) {
  return Cp950ToUtf8(std::string(text ? text : ""));
}

std::string JsonQuote(const std::string& utf8) {
  std::string s = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += (char)c;
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      s += b;
    } else {
      s += (char)c;
    }
  }
  return s + "\"";
}

std::string MessageUtf8(const Session* s, MsgCode code) {
  Str text;
  MessageText(s, code, &text);
  std::string u = Cp950ToUtf8(std::string(text.s, (size_t)text.len));
  for (char& c : u)
    if (c == '\n') c = ' ';
  // Spaces are trimmed only after line breaks have become spaces, so " Done\n" gives "Done"; text
  // made only of spaces gives "".
  size_t a = u.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  size_t b = u.find_last_not_of(' ');
  return u.substr(a, b - a + 1);
}

namespace {
// Null means the tool table; PatchSessionUseTable sets it, and each session built without a table
// reads it.
const Platform* g_table = nullptr;
}  // namespace

void PatchSessionUseTable(const Platform* os) { g_table = os; }

const Platform* PatchSessionTable(void) {
  return g_table ? g_table : tool_os::ToolTable();
}

PatchSession::PatchSession(const Platform* os) {
  // The session holds fixed path buffers: too big for the stack.
  s_ = (Session*)calloc(1, sizeof(Session));
  // Nothing can run without the session, so a failed allocation ends the process.
  if (!s_) abort();
  SessionInit(s_, os ? os : PatchSessionTable());
  s_->texts = CliMessageTexts();
}

PatchSession::~PatchSession() {
  SessionClose(s_);
  free(s_);
}

MsgCode PatchSession::Open(const char* cmd, const char* patch,
                           const char* folder, FILE* err) {
  s_->own_path_set = true;
  // The patch is checked first and the folder is tried only when the patch fits, so bad names the
  // first argument that failed.
  const char* bad = !SetCorePath(&s_->own_path, patch)        ? patch
                    : !SetCorePath(&s_->chosen_folder, folder) ? folder
                                                               : nullptr;
  if (bad) {
    fprintf(err, "%s: %s: path too long, or not a name in code page 950\n",
            cmd, bad);
    return kMsgCannotOpenSelf;
  }
  ContainerFacts facts;
  MsgCode rc = LoadContainerWithFacts(s_, &facts);
  // A digest mismatch gets its own line, printed before the message line.
  if (rc != kOk && facts.has_digest && !facts.digest_matches)
    fprintf(err, "%s: the container does not match its SHA-256: the file is "
                 "damaged\n", cmd);
  if (rc != kOk) fprintf(err, "%s: %s\n", cmd, MessageUtf8(s_, rc).c_str());
  return rc;
}

bool SetCorePath(Str* dst, const char* host) {
  char buf[kStrCap];
  int32_t n = tool_os::CorePathFromArgument(host, buf, (int32_t)sizeof buf);
  // A negative length means the argument has no code page 950 form; dst is emptied so no stale
  // path stays in it.
  if (n < 0) {
    StrClear(dst);
    return false;
  }
  StrSet(dst, buf, n);
  // A path too long for dst leaves its overflow flag set, and that counts as a failure too.
  return !dst->overflow;
}

bool IsFolder(const char* path) {
  tool_os::Facts f;
  std::string why;
  return tool_os::GetFacts(path, true, &f, &why) &&
         f.kind == tool_os::Kind::kFolder;
}
