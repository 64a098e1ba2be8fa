// platform/interrupts.h on Windows: Ctrl-C, Ctrl-Break and the end of the
// console (its window closed, the user logging off, the system shutting
// down) during an apply run, through a console control handler.
//
// The handler runs on a thread of its own. The first request sets the
// session's cancel flag and says so on the error stream; the run then stops
// at its next safe point and moves back what it moved. For the end of the
// console the handler then waits for the run to finish its rollback, since
// Windows ends the process as soon as the handler returns.
//
// A second Ctrl-C or Ctrl-Break ends the process at once with
// STATUS_CONTROL_C_EXIT, as Windows ends a program that does not handle
// it, but never between the two moves of one file: the tool table holds
// it off there (WinHoldInterrupts), so each file is old or new.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#include <signal.h>
#include <string.h>

#include "platform/interrupts.h"
#include "platform/tool_os_win32.h"

namespace {

// What the handler says and does, all made beforehand.
bool* volatile g_cancel;
volatile LONG g_count;
volatile LONG g_first;
HANDLE g_err = INVALID_HANDLE_VALUE;
char g_first_note[3][256];
char g_second_note[3][1024];
HANDLE g_run_over;  // set when the guard ends: the run has stopped
CRITICAL_SECTION g_hold;
HeldOutput* volatile g_held;
bool g_hold_made;

const int kSignals[3] = {SIGINT, SIGBREAK, SIGTERM};

int SignalOf(DWORD type) {
  return type == CTRL_C_EVENT       ? SIGINT
         : type == CTRL_BREAK_EVENT ? SIGBREAK
                                    : SIGTERM;
}

int Slot(int sig) {
  for (int i = 0; i < 3; i++)
    if (kSignals[i] == sig) return i;
  return 0;
}

void Say(const char* text) {
  DWORD n = (DWORD)strlen(text), put;
  if (g_err != INVALID_HANDLE_VALUE) WriteFile(g_err, text, n, &put, nullptr);
}

// The held output that has not gone out yet. The run's thread may be
// adding a line meanwhile: that line, finished after the request, may miss.
void SpillHeld() {
  HeldOutput* h = g_held;
  if (!h || h->fd < 0) return;
  HANDLE out = (HANDLE)_get_osfhandle(h->fd);
  LONG from = h->written, to = h->len;
  DWORD put;
  if (out != INVALID_HANDLE_VALUE && from < to)
    WriteFile(out, h->bytes + from, (DWORD)(to - from), &put, nullptr);
}

void MakeHold() {
  if (!g_hold_made) InitializeCriticalSection(&g_hold);
  g_hold_made = true;
}

BOOL WINAPI OnControl(DWORD type) {
  int sig = SignalOf(type);
  if (InterlockedIncrement(&g_count) == 1) {
    g_first = sig;
    if (g_cancel) *g_cancel = true;
    Say(g_first_note[Slot(sig)]);
    if (sig == SIGTERM && g_run_over)
      WaitForSingleObject(g_run_over, INFINITE);
    return TRUE;
  }
  if (sig == SIGTERM) {
    // The console is going; the first request's rollback is under way.
    if (g_run_over) WaitForSingleObject(g_run_over, INFINITE);
    return TRUE;
  }
  Say(g_second_note[Slot(sig)]);
  // Taken for good: the run never starts the next pair of moves.
  EnterCriticalSection(&g_hold);
  SpillHeld();
  WinRestoreConsole();
  TerminateProcess(GetCurrentProcess(), (UINT)STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void WinHoldInterrupts(bool hold) {
  MakeHold();
  if (hold)
    EnterCriticalSection(&g_hold);
  else
    LeaveCriticalSection(&g_hold);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGBREAK: return "Ctrl-Break";
    case SIGTERM: return "the end of the console";
    default: return "signal " + std::to_string(sig);
  }
}

InterruptGuard::InterruptGuard(bool* cancel, int fd, const std::string& folder) {
  MakeHold();
  g_cancel = cancel;
  g_count = 0;
  g_first = 0;
  g_err = (HANDLE)_get_osfhandle(fd);
  g_run_over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 3; i++) {
    WriteInterruptNotes(SignalName(kSignals[i]), "a second Ctrl-C stops at once", folder,
                        g_first_note[i], sizeof g_first_note[i],
                        g_second_note[i], sizeof g_second_note[i]);
  }
  SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptGuard::~InterruptGuard() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  g_held = nullptr;
  g_cancel = nullptr;
  if (g_run_over) {
    // A handler waiting for the end of the console may let it go now.
    SetEvent(g_run_over);
  }
}

int InterruptGuard::Signal() const { return g_first; }

void InterruptGuard::WriteFirstOnStop(HeldOutput* held) { g_held = held; }
