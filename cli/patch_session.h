// What the apply and check commands share: their arguments, a session over
// the POSIX platform with a loaded patch, and code page 950 text made
// readable.
#ifndef SELFPATCH_CLI_PATCH_SESSION_H
#define SELFPATCH_CLI_PATCH_SESSION_H

#include <stdio.h>

#include <string>

#include "core/session.h"

// PATCH [FOLDER] [--registry FILE.reg], and --yes for the commands that
// take it.
struct PatchArgs {
  const char* patch = nullptr;
  const char* folder = ".";
  const char* registry = nullptr;
  bool yes = false;
  bool json = false;  // the report as one JSON object (README)
};

// Reads the arguments of cmd ("selfpatch apply"), checks that the folder
// exists and empties the registry, then loads the registry file if one is
// named. False when the command is to stop: a usage line or
// "<cmd>: <text>" has then been printed to err and *status is the exit
// status (2, a code no message has).
bool ReadPatchArgs(const char* cmd, bool takes_yes, int argc, char** argv,
                   PatchArgs* o, FILE* err, int* status);

// Code page 950 bytes as UTF-8; a byte sequence without a code page 950
// reading becomes U+FFFD, and CR becomes LF.
std::string Cp950ToUtf8(const std::string& text);
std::string Cp950ToUtf8(const char* text);

// A UTF-8 text as a JSON string, quotes included.
std::string JsonQuote(const std::string& utf8);

// The text of a message code for the session, as UTF-8 on one line
// (line breaks become spaces, spaces at either end are dropped).
std::string MessageUtf8(const Session* s, MsgCode code);

// The table the commands run on: tool_os::ToolTable() unless a test or fuzz
// target puts its own in (null puts that one back).
void PatchSessionUseTable(const Platform* os);
const Platform* PatchSessionTable(void);

// A session on the commands' platform table, freed on destruction.
class PatchSession {
 public:
  // On the given table, or PatchSessionTable().
  explicit PatchSession(const Platform* os = nullptr);
  ~PatchSession();
  PatchSession(const PatchSession&) = delete;
  PatchSession& operator=(const PatchSession&) = delete;

  Session* s() { return s_; }

  // Records the patch as the own path and the folder as the chosen folder,
  // then loads the container. On failure prints "<cmd>: <text>" to err and
  // returns the message code.
  MsgCode Open(const char* cmd, const char* patch, const char* folder,
               FILE* err);

 private:
  Session* s_;
};

// Puts a path argument (UTF-8) into a session string in code page 950, the
// form the core and the platform table use. False when it does not fit or
// has no code page 950 form that leads back to the same file
// (tool_os::CorePathFromArgument); dst is then empty.
bool SetCorePath(Str* dst, const char* host);

// True when path names an existing folder.
bool IsFolder(const char* path);

#endif
