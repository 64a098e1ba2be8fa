/*
 * Keeps the process-wide message language, the English message table the core lays out instead of
 * its Big5 one, and LogSorter, which routes each log line of a run to out or err. For every
 * message the run first calls Message, which records whether it is a failure and which line was
 * open. It then calls Line as each line ends. With Hold, out's lines collect in a HeldOutput
 * buffer that an interrupt handler can also write, so len grows only after the bytes are copied.
 * The buffer leaves through Flush, as size, time, a new pass or an err line asks.
 */
#include "cli/output.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "cli/patch_session.h"
#include "messages/messages.h"
#include "platform/tool_os.h"

namespace {

// A process-wide setting read through CurrentLang and CliMessageTexts. Chinese holds until main
// calls SetLang.
Lang g_lang = Lang::kZh;

// The applier's messages in English, code by code, with the Big5 table's
// placeholders and line breaks, so the log lays them out alike.
const MessageTexts kEnglish = {
    {
        "",
        // 1
        "Error! This patch program is broken! ",
        "",
        // 3
        "Error! A file to be patched is there but could not be read! ",
        "Perhaps too many parameters were given! ",
        // 5
        "Error! Could not open the file \"%s\" to update it. Perhaps it does "
        "not exist at all?",
        "Error! Could not reopen the temporary file! ",
        // 7
        "%nError! The patch could not get at a file it has to upgrade. "
        "Perhaps the file is in use? Close all programs, or restart, then "
        "apply the patch again!%n",
        "%nError! The patch could not put its new files in place of the old "
        "ones: they could not be accessed. Perhaps a file is in use? Close "
        "all programs, or restart, then apply the patch again!",
        // 9
        "%nSome files that should be updated are still in use, so replacing "
        "the old files by the new ones is not finished; it completes when "
        "you restart the computer.%n%nRestart now? ",
        "%nSome files that should be updated are still in use, so replacing "
        "the old files by the new ones is not finished; it completes when "
        "you restart the computer.%n%nRestart now? ",
        // 11
        "%nError! The patch could not create the temporary subfolder for "
        "its updated files! ",
        "Error! The checksum of an internal file is wrong! Please contact "
        "the author of Tessaloy at once!",
        // 13
        "Note: you asked the program to stop. Every change is undone, and "
        "the files not yet updated are left as they were:",
        "%nError! \"%p\" holds no patch!",
        // 15
        "Error! Cannot open the patch program file \"%p\"!%n ",
        "%nError! \"%p\" cannot be read or is not a patch program file!",
        // 17
        "Error! The patch cannot update your file \"%s\"! ",
        "Removing the obsolete file \"%m\"!%n",
        // 19
        "The file \"%m\" is no longer needed. It will be removed once the "
        "patch has been applied!%n",
        "Updating \"%m\": ",
        // 21
        "Decompressing and checking integrity, please wait...%n",
        "%nScanning all local drives for the target files....%n",
        // 23
        "%nGreat! The patch can be applied to \"%s\"!%n",
        "%nGreat! The patch has been applied successfully! ^_^%n",
        // 25
        "No problem, the patch can be applied to \"%s\". Apply it now?",
        "%nAre you sure you want to apply this patch? ",
        // 27
        "%nYou declined to apply the patch. Whenever you change your mind, "
        "just run the patch program again! ",
        "Usage: Patchname.exe [path]%n",
        // 29
        "A wrong parameter \"%s\" was used!%n ",
        "Checking whether the patch can really be applied:%n%n",
        // 31
        "(no matching source file)%n",
        "Warning! The updated file could not be created, but the program "
        "should still work without it!%n",
        // 33
        "Error! The updated file could not be created; without it the "
        "program may not work!%n ",
        "(the file is already updated!)%n",
        // 35
        "(the source file is already there!)%n",
        "done%n",
        // 37
        "An error occurred while handling the internal file structure!%n",
        "%nError! The disk seems to be full, so the patch's files cannot be "
        "applied until you free some disk space!%n",
        // 39
        "%nError! There is no room for temporary files; please free some "
        "disk space!%n",
        "Looking up the registry value with the install path of the target "
        "software failed! Perhaps the software was not installed the proper "
        "way? Install it again, then update!%n",
        // 41
        "The system registry values could not be accessed correctly! "
        "Perhaps something that needs changing is not set up right! ",
        "",
        // 43
        "%nError! \"%m\" is 4 GB or larger, but the disk of \"%s\" is "
        "FAT32, which cannot hold a file that large. Apply the patch on an "
        "NTFS disk!%n",
    },
};

}  // namespace

void SetLang(Lang lang) { g_lang = lang; }
Lang CurrentLang() { return g_lang; }

// An exact, case-sensitive match, so "EN" and "zh_TW" are refused. On false, *out is left as it
// was.
bool ParseLang(const char* value, Lang* out) {
  if (!strcmp(value, "en")) {
    *out = Lang::kEn;
    return true;
  }
  if (!strcmp(value, "zh")) {
    *out = Lang::kZh;
    return true;
  }
  return false;
}

// The first variable that is set and not empty decides, even when it names neither language. With
// LC_ALL=C and LANG=zh_TW.UTF-8 the result is English, because LC_ALL comes first. Any value
// starting "zh", such as zh_CN, counts as Chinese.
Lang LangFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) return strncmp(v, "zh", 2) == 0 ? Lang::kZh : Lang::kEn;
  }
  return tool_os::SystemLanguageIsChinese() ? Lang::kZh : Lang::kEn;
}

// Null means Chinese: the core then uses the Big5 table it carries. English gets this file's
// static table.
const MessageTexts* CliMessageTexts() {
  return g_lang == Lang::kEn ? &kEnglish : nullptr;
}

// Every code except the eight listed counts as a failure. kMsgOptionalMissing is not a failure,
// yet its lines still go to err as a warning.
bool LogSorter::Message(MsgCode code) {
  bool failure = code != kMsgUpdating && code != kMsgSuccess &&
                 code != kMsgChecking && code != kMsgNoSource &&
                 code != kMsgOptionalMissing && code != kMsgAlreadyUpdated &&
                 code != kMsgSourcePresent && code != kMsgDone;
  to_err_ = failure || code == kMsgOptionalMissing;
  // The open line is copied by its length, not up to a NUL. Line compares against this copy to see
  // whether the message added anything to the entry's line.
  open_before_.assign(s_->log.pending.s, (size_t)s_->log.pending.len);
  return failure;
}

namespace {

// Uses the steady clock, so changing the wall clock cannot speed up or hold back the timed writes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// len and written start at zero, and the fd comes from out_, so an interrupt handler writes held
// bytes to the same stream Flush uses.
void LogSorter::Hold(HeldOutput* held) {
  held_ = held;
  held_->fd = fileno(out_);
  held_->len = 0;
  held_->written = 0;
}

// True once at least kWriteAfterMs (100 ms) has passed since the last write.
bool LogSorter::Due() const {
  return NowMs() - last_write_ms_ >= kWriteAfterMs;
}

void LogSorter::Flush() {
  if (!held_ || held_->len == 0) return;
  // written moves only once the bytes are out: a handler that comes during
  // the write repeats them rather than losing them.
  sig_atomic_t n = held_->len;
  fwrite(held_->bytes, 1, (size_t)n, out_);
  fflush(out_);
  held_->written = n;
  held_->len = 0;
  held_->written = 0;
  // The timer restarts only when bytes actually went out; an empty Flush returned earlier without
  // touching it.
  last_write_ms_ = NowMs();
}

// Anything held goes now. write_next_ makes the pass's first line flush as soon as Line has stored
// it.
void LogSorter::PassStarts() {
  Flush();
  write_next_ = true;
}

// Does nothing when no buffer is set or it is empty.
void LogSorter::Pump() {
  if (held_ && held_->len != 0 && Due()) Flush();
}

// Suppose an entry's line "Updating x: " is open and a failure message begins with a line break.
// That break ends the line unchanged, so the line stays on out; only the message's own lines go to
// err.
void LogSorter::Line(const char* line) {
  // Unchanged since the message began: the message only ended it.
  bool err = to_err_ && open_before_ != line;
  // Once cleared, later lines of the same message are compared with an empty string rather than
  // with the entry's line.
  open_before_.clear();
  // Log lines are code page 950. Each is converted to UTF-8 and given its newline here.
  std::string text = Cp950ToUtf8(line) + "\n";
  if (err || !held_) {
    // What out holds came first.
    Flush();
    // Without a HeldOutput, out's lines are also written one by one as they end.
    FILE* f = err ? err_ : out_;
    fputs(text.c_str(), f);
    fflush(f);
    return;
  }
  // When the new line would not fit after what is held, the held bytes go first, so a line is
  // never split across two writes.
  if ((size_t)held_->len + text.size() > (size_t)HeldOutput::kCap) Flush();
  // A line larger than the whole buffer skips it and goes straight to out_, which the check above
  // has already emptied.
  if (text.size() > (size_t)HeldOutput::kCap) {
    fputs(text.c_str(), out_);
    fflush(out_);
    last_write_ms_ = NowMs();
    return;
  }
  memcpy(held_->bytes + held_->len, text.data(), text.size());
  // The handler reads len: the bytes before it are there.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  held_->len = held_->len + (sig_atomic_t)text.size();
  // A write happens when a pass just began, the held bytes reach kWriteAt, or 100 ms have passed.
  // For example, 60000 held bytes plus a 6000-byte line make 66000, which is at least 65536, so it
  // flushes.
  if (write_next_ || held_->len >= kWriteAt || Due()) {
    write_next_ = false;
    Flush();
  }
}
