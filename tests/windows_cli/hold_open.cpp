// hold_open.exe FILE READY RELEASE: keeps FILE open as a running program
// keeps its own files (read access, no sharing but reading), so that it can
// be neither moved nor deleted, until RELEASE exists (at most two minutes).
// Creates READY once the file is held. The Windows command-line suite uses
// it to put a file to be patched "in use".
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: hold_open FILE READY RELEASE\n");
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "hold_open: cannot open the file (error %lu)\n",
            GetLastError());
    return 1;
  }
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int i = 0; i < 2400; i++) {
    if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(50);
  }
  CloseHandle(h);
  return 0;
}
