// The command-line tool's output layer: which language the applier's
// messages speak, which stream a log line belongs on, and the line that
// gives the operating system's cause of a failure.
//
// The Windows program speaks only Big5; the English texts live here, in the
// host tool, and reach the core through the session's message texts.
#ifndef SELFPATCH_CLI_OUTPUT_H
#define SELFPATCH_CLI_OUTPUT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "core/session.h"
#include "platform/interrupts.h"

enum class Lang { kZh, kEn };

// The language of the messages; Chinese until set (main sets it from
// --lang or the locale).
void SetLang(Lang lang);
Lang CurrentLang();

// --lang's value: "en" or "zh". False for anything else.
bool ParseLang(const char* value, Lang* out);

// What the locale asks for: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty decides; Chinese when it begins with "zh", English
// otherwise. When none is set: Chinese where the system's display language
// is (Windows), else English.
Lang LangFromEnvironment();

// The session's message texts for the current language (null: the Big5
// table the applier carries).
const MessageTexts* CliMessageTexts();

// Sorts the log lines of a run between the two streams: failure lines and
// warnings to err, the rest to out, in UTF-8. The log tells each message's
// code before laying it out (hooks.message); a line that holds a word of a
// failure message, or of the warning for an optional file, is err's. An
// entry's line that a failure text only closes (its leading line break)
// stays out's.
//
// Given a HeldOutput, out's lines are held back and written in large
// pieces, a tree of many small files giving a line each: when the held
// bytes reach kWriteAt, when a line comes or the run pumps (hooks.pump)
// kWriteAfterMs after the last write, as a pass begins (and its first line
// with it), before an err line or a question, and at Flush. Without one
// each line is written as it ends.
class LogSorter {
 public:
  enum { kWriteAt = 64 * 1024, kWriteAfterMs = 100 };
  LogSorter(const Session* s, FILE* out, FILE* err)
      : s_(s), out_(out), err_(err) {}
  // Holds out's lines in held (its fd set here, for the interrupt handler
  // that writes what is held before ending the process at once).
  void Hold(HeldOutput* held);
  // From hooks.message. True when the code is a failure (the run logs
  // nothing else with these codes).
  bool Message(MsgCode code);
  // From hooks.line_done, and for the line still open at the end.
  void Line(const char* line);
  // From hooks.pass_starts: what is held goes, and so does the pass's
  // first line once it ends.
  void PassStarts();
  // From hooks.pump: what is held goes once it has waited long enough.
  void Pump();
  // Writes what is held.
  void Flush();

 private:
  bool Due() const;
  const Session* s_;
  FILE* out_;
  FILE* err_;
  HeldOutput* held_ = nullptr;
  bool write_next_ = true;   // the next out line goes at once
  int64_t last_write_ms_ = 0;
  bool to_err_ = false;      // the message being laid out goes to err
  std::string open_before_;  // the open line when that message began
};

#endif
