// SIGINT, SIGTERM and SIGHUP during an apply run (on Windows: Ctrl-C,
// Ctrl-Break and the end of the console), one procedure per system:
// interrupts_posix.cpp and interrupts_win32.cpp.
//
// The first signal is a cancel: it sets the run's cancel flag (the
// session's, the one the Windows program's close question sets), and says
// so on the error stream. The run then stops at its next safe point (the next entry of the
// staging pass, the next group of the commit and registry passes), moves
// back what it moved and cleans up, and ends with 13.
//
// A second SIGINT or SIGTERM ends the process at once, by that signal. The
// platform holds that end off between the two moves of one file
// (hold_interrupts; on POSIX the handler leaves it to the hold's release),
// so even then no file is ever missing: each file is old or new, and
// applying again finishes the patch. A SIGHUP never does:
// a terminal that closes sends two (the kernel's and the shell's), and the
// run it cancelled still moves everything back.
//
// Notes go to a terminal that may have gone away: their writes may fail
// (EIO), and nothing depends on them. SIGPIPE is ignored from the first
// guard on, so that a closed pipe makes writes fail rather than end the
// process.
//
// One guard at a time, on the thread that runs the apply run.
#ifndef SELFPATCH_PLATFORM_INTERRUPTS_H
#define SELFPATCH_PLATFORM_INTERRUPTS_H

#include <signal.h>
#include <string.h>

#include <string>

// Output held back to be written in large pieces (the command-line tool's
// progress lines). A second signal that ends the process at once writes
// what is held first, so that no finished line is lost; one that comes
// while a piece is being written may repeat part of it. One thread fills
// and empties it: bytes before len are complete, and written counts those
// already on their way out. The handler only reads.
struct HeldOutput {
  enum { kCap = 80 * 1024 };
  int fd = -1;  // where the handler writes; -1: nowhere
  volatile sig_atomic_t len = 0;
  volatile sig_atomic_t written = 0;
  char bytes[kCap];
};

class InterruptGuard {
 public:
  // Installs the handlers for a run whose cancel flag is *cancel. The notes
  // go to descriptor fd; folder is what they tell the user to apply again
  // or clean.
  InterruptGuard(bool* cancel, int fd, const std::string& folder);
  // Puts the previous handlers back.
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The first signal that came, 0 if none.
  int Signal() const;

  // What is to be written before the process ends at once (null: nothing).
  void WriteFirstOnStop(HeldOutput* held);
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string SignalName(int sig);

// Writes the two notes for the signal called name into buffers a handler
// may read: the cancel, which says what a second signal does
// (second_stops), and the stop at once, which names folder.
inline void WriteInterruptNotes(const std::string& name, const char* second_stops,
                                const std::string& folder, char* first,
                                size_t first_cap, char* second, size_t second_cap) {
  std::string cancel = "selfpatch apply: " + name +
                       ": cancelling; every change is undone before the "
                       "run ends (" + second_stops + ")\n";
  std::string stop =
      "selfpatch apply: " + name +
      " again: stopping at once. Each file is either old or new; apply "
      "the patch again to finish it, and `selfpatch clean " + folder +
      " --remove` removes what staging left.\n";
  strncpy(first, cancel.c_str(), first_cap - 1);
  strncpy(second, stop.c_str(), second_cap - 1);
  first[first_cap - 1] = 0;
  second[second_cap - 1] = 0;
}

#endif
