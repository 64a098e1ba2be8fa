// What tool_os_win32.cpp and interrupts_win32.cpp share: the hold on
// Ctrl-C between the two moves of one file, and the console to put back
// before the program ends at once.
#ifndef SELFPATCH_PLATFORM_TOOL_OS_WIN32_H
#define SELFPATCH_PLATFORM_TOOL_OS_WIN32_H

// The tool table's hold_interrupts: a stop request that comes while the
// hold is taken waits for its release (interrupts_win32.cpp).
void WinHoldInterrupts(bool hold);

// Puts the console's output code page and modes back as the program found
// them (ConsoleSession does it at the end; a stop at once does it first).
void WinRestoreConsole(void);

#endif
