// Code page 950 at the Win32 boundary, whatever the system's code page.
//
// Inside the program every text and path is code page 950. The ANSI calls
// convert through the system's own code page, which is right only where that
// is 950; elsewhere the window is garbled and Big5 names reach other files.
// So on the NT family the seam converts between code page 950 and UTF-16
// itself and calls the wide functions; the 9x family, which has no wide
// calls, keeps the ANSI ones.
//
// The functions that take texts are looked up at run time (GetProcAddress)
// rather than imported: Windows 98 lacks some wide functions outright, and a
// single import it lacks stops the program loading there. Each table holds
// one function per name, the wide one on the NT family and the ANSI one on
// the 9x family; both take the same arguments, texts aside, so one call
// serves both: the function is called as the wide one (FN, UI), with each
// text as Text() gives it, UTF-16 on the NT family and the code page 950
// bytes themselves on the 9x family.
//
// Windows only: included by platform/win32*.cpp and shell/.
#ifndef SELFPATCH_PLATFORM_WIN32_WIDE_H
#define SELFPATCH_PLATFORM_WIN32_WIDE_H

#include <windows.h>

#include <stdint.h>

// Looks up the functions of a list, named without their A or W: "module.dll
// \0Function\0Function\0\0module.dll\0...\0\0\0". Fills fns in list order
// with the wide functions (wide) or the ANSI ones. False when any is
// missing, so a caller uses all of one kind or none.
bool TextCallsLoad(const char* list, FARPROC* fns, int count, bool wide);

// True when the platform table runs on the wide calls (NT family); decided
// once, on the first call.
bool WideCalls(void);

// The NUL-terminated code page 950 text s as UTF-16 in out (cap characters,
// NUL included). Invalid Big5 converts as the ANSI calls of a code page 950
// system would convert it. Returns out, or 0 when it does not fit.
WCHAR* WideFrom950(const char* s, WCHAR* out, int32_t cap);

// The code page 950 form of w[0..n) (n < 0: up to its NUL) in out (cap
// bytes, NUL included). Returns its length, or -1 when some character has
// no code page 950 form (checked by a round trip, so a "best fit" stand-in
// counts as none) or the text does not fit.
int32_t WideTo950(const WCHAR* w, int32_t n, char* out, int32_t cap);

// A path the system gave, in code page 950: the path itself when it has a
// code page 950 form, else its short (8.3) form when that has one. -1 when
// neither has, or it does not fit; never a path with stand-in characters.
int32_t WidePathTo950(const WCHAR* w, char* out, int32_t cap);

// The code page 950 form of w, each character without one written as '?'.
// -1 only when the text does not fit.
int32_t WideTo950Marked(const WCHAR* w, char* out, int32_t cap);

// The same for a path the user gave (typed, picked, passed as argument);
// when neither form exists, each character without a code page 950 form
// becomes '?', which no Windows name may hold: the path then names nothing
// and the run stops at its first file, touching none. -1 only when the
// text does not fit.
int32_t WideUserPathTo950(const WCHAR* w, char* out, int32_t cap);

// The command line as the program reads it (shell/command_line.h), made
// from the wide one of the NT family: split into tokens first, by the same
// rules (runs of spaces separate, a double quote switches quoting and is
// dropped, a token open inside quotes at the end is dropped), then each
// token converted as a path the user gave (WideUserPathTo950: its code
// page 950 form, else its short form, else '?' for each character without
// a form) and written back in quotes, so the reader finds the same tokens
// (the program's name, the first, among them). The length, or -1 when it
// does not fit.
int32_t WideCommandLineTo950(const WCHAR* line, char* out, int32_t cap);

// The platform's functions that take texts, in the order of their table.
#define SP_TEXT_KERNEL32(X)                                                  \
  X(CreateFile) X(GetFileAttributes) X(SetFileAttributes) X(DeleteFile)       \
  X(MoveFile) X(MoveFileEx) X(CreateDirectory) X(RemoveDirectory)             \
  X(GetTempPath) X(GetTempFileName) X(GetModuleFileName)                      \
  X(GetWindowsDirectory) X(GetSystemDirectory) X(GetCurrentDirectory)         \
  X(GetShortPathName) X(GetCommandLine) X(FindFirstFile)
#define SP_TEXT_ADVAPI32(X) X(RegOpenKeyEx) X(RegQueryValueEx) X(RegSetValueEx)

#define SP_TEXT_INDEX(name) kFn_##name,
enum {
  SP_TEXT_KERNEL32(SP_TEXT_INDEX) SP_TEXT_ADVAPI32(SP_TEXT_INDEX) kFnCount
};
#undef SP_TEXT_INDEX

extern FARPROC g_fn[kFnCount];

// The detour through void (*)(void) is the cast that says the signature
// change is meant.
typedef void (*AnyFn)(void);
// A function of the platform's table, called as its wide form.
#define FN(name) ((decltype(&::name##W))(AnyFn)g_fn[kFn_##name])

#endif
