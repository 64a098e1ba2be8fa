// The message table, template expansion and the question box.
#ifndef SELFPATCH_MESSAGES_MESSAGES_H
#define SELFPATCH_MESSAGES_MESSAGES_H

#include <stdint.h>

#include "core/session.h"

// A second set of texts for the same codes, for a host tool that speaks
// another language (the Windows program only has the Big5 table). Plain
// ASCII passes the log and the code page 950 conversions unchanged.
// Placeholder values stay as the Big5 table reads them ("." still reads
// as the Big5 words for the current folder; no message the host tool
// shows has such a value).
struct MessageTexts {
  const char* templates[kMsgLast + 1];  // "" for codes without a text
};

// The Big5 template of a code, NUL-terminated; "" for 0, 2 and codes outside
// 1..41.
const char* MessageTemplate(MsgCode code);

// Expands "%n" (CR), "%p" (own path), "%m" (entry name) and "%s" (target
// folder) from the session's run-state strings.
void ExpandTemplate(const Session* s, const char* tmpl, Str* out);

// ExpandTemplate of the code's template in the session's texts.
void MessageText(const Session* s, MsgCode code, Str* out);

// Question box: text of `code`, the caption, style | MB_ICONQUESTION; true
// exactly when the user chose Yes. False when the session has no window.
bool AskQuestion(Session* s, MsgCode code, const char* caption,
                 uint32_t style);

#endif
