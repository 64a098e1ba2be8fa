/* A DLL with a name no system DLL has (sp-planted.dll), built beside the
 * Windows test programs: what a download could leave in the folder a patch
 * runs from. dll_search_test.cpp loads it by name. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

__declspec(dllexport) int SpPlanted(void) { return 42; }
