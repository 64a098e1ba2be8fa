// The window's texts, all code page 950, shown right whatever the system's
// code page. On the NT family each call here converts to UTF-16 and uses the
// wide function (the main window is then a Unicode window, so that its
// controls keep every character); on the 9x family it is the ANSI call.
// See platform/win32_wide.h for how both are found at run time.
#ifndef SELFPATCH_SHELL_WIDE_UI_H
#define SELFPATCH_SHELL_WIDE_UI_H

#include <windows.h>

#include <commdlg.h>
#include <stdint.h>

// Decides once, at start, between the wide and the ANSI calls.
void UiInit(void);

int UiMessageBox(HWND owner, const char* text, const char* caption,
                 UINT style);
// RegisterClassExA's record; the class name and menu name are converted.
bool UiRegisterClass(const WNDCLASSEXA* wc);
HWND UiCreateWindow(DWORD ex_style, const char* cls, const char* text,
                    DWORD style, int x, int y, int w, int h, HWND parent,
                    HINSTANCE instance);
// A message whose lParam is a text: WM_SETTEXT, LB_ADDSTRING.
LRESULT UiSendText(HWND w, UINT msg, WPARAM wp, const char* text);
// WM_GETTEXT of a field that holds a path the user typed or picked, with
// room for `room` characters, NUL included (at most 2048), into buf (cap
// bytes, NUL included; twice the room holds any text); see
// WideUserPathTo950.
void UiGetPathText(HWND w, int room, char* buf, int32_t cap);
// The whole NUL-terminated text.
void UiTextOut(HDC dc, int x, int y, const char* text);
void UiTextExtent(HDC dc, const char* text, SIZE* size);
LRESULT UiDefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL UiGetMessage(MSG* msg);
BOOL UiPeekMessage(MSG* msg);
void UiDispatchMessage(const MSG* msg);
// GetOpenFileNameA's record with its file name, title and owner; the
// picked name comes back in code page 950 (a path the user picked) in the
// record's file buffer of file_cap bytes.
bool UiOpenFileName(OPENFILENAMEA* d, int32_t file_cap);

#endif
