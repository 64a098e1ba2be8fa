// The program's DLL search, limited at start-up: a DLL beside the program
// whose name no system DLL has is no longer loaded by name, while system
// DLLs still are. Under Wine this shows the search is limited; it cannot
// show the attack itself, as Wine loads its own system DLLs before any file
// of the same name beside a program.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/win32_dll_search.h"

namespace {

std::string ProgramFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of("\\/"));
}

std::string SystemFolder() {
  char path[MAX_PATH];
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  return std::string(path, n);
}

std::string ModulePath(HMODULE m) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(m, path, MAX_PATH);
  return std::string(path, n);
}

bool StartsWithFolder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(),
                        (int)folder.size(), folder.c_str(),
                        (int)folder.size()) == CSTR_EQUAL;
}

TEST(DllSearch, APlantedDllIsNotLoadedByNameAfterStartUp) {
  const std::string planted = ProgramFolder() + "\\sp-planted.dll";
  ASSERT_NE(GetFileAttributesA(planted.c_str()), INVALID_FILE_ATTRIBUTES)
      << "the test DLL is built beside the test program";
  // Before the limit, the name finds the DLL beside the program.
  HMODULE before = LoadLibraryA("sp-planted.dll");
  ASSERT_NE(before, (HMODULE)NULL);
  FreeLibrary(before);
  ASSERT_EQ(GetModuleHandleA("sp-planted.dll"), (HMODULE)NULL);

  EXPECT_EQ(LimitDllSearch(), 1) << "SetDefaultDllDirectories is there";
  HMODULE after = LoadLibraryA("sp-planted.dll");
  EXPECT_EQ(after, (HMODULE)NULL) << ModulePath(after);
  if (after) FreeLibrary(after);
  // By its full path it still loads: only the search is limited.
  HMODULE full = LoadLibraryA(planted.c_str());
  EXPECT_NE(full, (HMODULE)NULL);
  if (full) FreeLibrary(full);
  // System DLLs load by name from the System folder.
  HMODULE version = LoadLibraryA("version.dll");
  ASSERT_NE(version, (HMODULE)NULL);
  EXPECT_TRUE(StartsWithFolder(ModulePath(version), SystemFolder()))
      << ModulePath(version);

  // The search as it was, for the tests after this one.
  typedef BOOL(WINAPI * SetDefaultDirs)(DWORD);
  SetDefaultDirs restore = (SetDefaultDirs)(void (*)(void))GetProcAddress(
      GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
  ASSERT_NE(restore, (SetDefaultDirs)NULL);
  restore(0x1000);  // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
}

// Where neither call exists, the late DLLs come from the System folder by
// their full path, before anything could load them by name.
TEST(DllSearch, TheFallbackLoadsTheLateDllsFromTheSystemFolder) {
  PreloadSystemDlls();
  for (const char* name : {"uxtheme.dll", "version.dll", "riched20.dll"}) {
    SCOPED_TRACE(name);
    HMODULE m = GetModuleHandleA(name);
    ASSERT_NE(m, (HMODULE)NULL);
    EXPECT_TRUE(StartsWithFolder(ModulePath(m), SystemFolder()))
        << ModulePath(m);
  }
}

}  // namespace
#endif
