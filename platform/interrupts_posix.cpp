#include "platform/interrupts.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/posix_hooks.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler may touch: plain words and buffers made beforehand.
bool* volatile g_cancel;
volatile sig_atomic_t g_count;
volatile sig_atomic_t g_first;
int g_fd = 2;
char g_first_note[3][256];
char g_second_note[3][1024];
struct sigaction g_saved[3];
HeldOutput* volatile g_held;

int Slot(int sig) {
  for (int i = 0; i < 3; i++)
    if (kSignals[i] == sig) return i;
  return 0;
}

void Say(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(g_fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= (size_t)w;
  }
}

// The held output that has not gone out yet.
void SpillHeld() {
  HeldOutput* h = g_held;
  if (!h || h->fd < 0) return;
  sig_atomic_t from = h->written, to = h->len;
  const char* p = h->bytes + from;
  while (from < to) {
    ssize_t w = write(h->fd, p, (size_t)(to - from));
    if (w <= 0) return;
    p += w;
    from += (sig_atomic_t)w;
  }
}

// Ends the process by sig, from the handler or from the release of a hold.
void StopNow(int sig) {
  SpillHeld();
  Say(g_second_note[Slot(sig)]);
  // End by the signal itself, so the shell sees what ended the process.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void OnSignal(int sig) {
  int saved_errno = errno;
  if (g_count++ == 0) {
    g_first = sig;
    if (g_cancel) *g_cancel = true;
    Say(g_first_note[Slot(sig)]);
    errno = saved_errno;
    return;
  }
  // A hang-up asks for nothing more than the first signal did. A terminal
  // that closes sends one from the kernel and one from the shell, and the
  // second must not cut the rollback short: only a second SIGINT or SIGTERM,
  // which someone sends on purpose, stops at once.
  if (sig == SIGHUP) {
    errno = saved_errno;
    return;
  }
  // Between the two moves of one file the stop waits for the second.
  if (PosixStopHeld(sig)) {
    errno = saved_errno;
    return;
  }
  StopNow(sig);
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

InterruptGuard::InterruptGuard(bool* cancel, int fd, const std::string& folder) {
  // A closed pipe on either stream (apply ... 2>&1 | head -1) makes writes
  // fail with EPIPE instead of ending the process, half way through a
  // rollback. It stays so for the rest of the process: the last lines and
  // the final flush of the streams come after the guard.
  signal(SIGPIPE, SIG_IGN);
  g_cancel = cancel;
  g_count = 0;
  g_first = 0;
  g_fd = fd;
  for (int i = 0; i < 3; i++) {
    WriteInterruptNotes(SignalName(kSignals[i]), "a second SIGINT or SIGTERM stops at once", folder,
                        g_first_note[i], sizeof g_first_note[i],
                        g_second_note[i], sizeof g_second_note[i]);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Block the other two while a handler runs, so two different signals
    // arriving together still count one after the other.
    for (int k = 0; k < 3; k++) sigaddset(&sa.sa_mask, kSignals[k]);
    sa.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &sa, &g_saved[i]);
  }
  PosixHoldStopsAtRelease(StopNow);
}

InterruptGuard::~InterruptGuard() {
  PosixHoldStopsAtRelease(nullptr);
  g_held = nullptr;
  for (int i = 0; i < 3; i++) sigaction(kSignals[i], &g_saved[i], nullptr);
  g_cancel = nullptr;
}

int InterruptGuard::Signal() const { return g_first; }

void InterruptGuard::WriteFirstOnStop(HeldOutput* held) { g_held = held; }
