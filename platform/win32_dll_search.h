// Where the program's DLLs come from.
//
// A DLL loaded by name, not by full path, is looked for first in the
// program's own folder. A patch is run from wherever it was downloaded,
// often with administrator rights (make --elevate), and a DLL planted
// there by an earlier download would then run with those rights. The
// program's own imports are system DLLs the system loads from the System
// folder, but system DLLs load more later by name: the window's theme
// support, the file dialog's helpers. So, before anything else is loaded:
//
//   1. SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), where
//      kernel32 has it (Windows 8 and later, 7 and Vista with their
//      update): every later load by name looks in the System folder only.
//   2. Otherwise SetDllDirectoryA(""), where it exists (XP SP1 and later):
//      the current folder leaves the search. The program's own folder does
//      not, so
//   3. the DLLs that the window and the file dialog load late are loaded
//      now from the System folder by their full path; a later load by
//      name finds them loaded already.
//
// Both calls are looked up at run time, so Windows 98 and NT 4, which lack
// them, still run the program; they get step 3.
//
// Windows only: included by platform/win32.cpp, shell/ and tests.
#ifndef SELFPATCH_PLATFORM_WIN32_DLL_SEARCH_H
#define SELFPATCH_PLATFORM_WIN32_DLL_SEARCH_H

// Limits the search as above. Returns the step that limited it: 1, or 3
// after 2 (or after finding neither call).
int LimitDllSearch(void);

// Step 3 on its own.
void PreloadSystemDlls(void);

#endif
