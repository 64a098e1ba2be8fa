#include "shell/wide_ui.h"

#include <string.h>

#include "platform/win32_wide.h"

namespace {

// The window's functions that take texts, wide or ANSI (win32_wide.h).
#define SP_UI_USER32(X)                                                 \
  X(MessageBox) X(RegisterClassEx) X(CreateWindowEx) X(SendMessage)     \
  X(DefWindowProc) X(GetMessage) X(PeekMessage) X(DispatchMessage)
#define SP_UI_GDI32(X) X(TextOut) X(GetTextExtentPoint)
#define SP_UI_COMDLG32(X) X(GetOpenFileName)

#define SP_UI_INDEX(name) kUi_##name,
enum {
  SP_UI_USER32(SP_UI_INDEX) SP_UI_GDI32(SP_UI_INDEX)
      SP_UI_COMDLG32(SP_UI_INDEX) kUiCount
};
#undef SP_UI_INDEX

#define SP_UI_NAME(name) #name "\0"
const char kUiList[] =
    "user32.dll\0" SP_UI_USER32(SP_UI_NAME) "\0"
    "gdi32.dll\0" SP_UI_GDI32(SP_UI_NAME) "\0"
    "comdlg32.dll\0" SP_UI_COMDLG32(SP_UI_NAME) "\0";
#undef SP_UI_NAME

FARPROC g_ui[kUiCount];
bool g_ui_wide;

#define UI(name) ((decltype(&::name##W))(AnyFn)g_ui[kUi_##name])

// Texts of the window are at most a message's 2047 bytes, so as many
// characters.
enum { kText = 2048, kShort = 256 };

// A text as the window's functions take it: converted into buf on the NT
// family (an empty text when it does not fit; no window text comes near
// that), the text itself on the 9x family.
const WCHAR* T(const char* text, WCHAR* buf, int cap) {
  if (!text || !g_ui_wide) return (const WCHAR*)text;
  if (!WideFrom950(text, buf, cap)) buf[0] = 0;
  return buf;
}

// The length of a text that T gave, as the functions count it.
int Len(const WCHAR* t) {
  if (!g_ui_wide) return (int)strlen((const char*)t);
  int n = 0;
  while (t[n]) ++n;
  return n;
}

}  // namespace

void UiInit(void) {
  // Wide only together with the platform table, so that a path goes the
  // same way into the file system and into the window.
  g_ui_wide = WideCalls() && TextCallsLoad(kUiList, g_ui, kUiCount, true);
  if (!g_ui_wide) TextCallsLoad(kUiList, g_ui, kUiCount, false);
}

int UiMessageBox(HWND owner, const char* text, const char* caption,
                 UINT style) {
  WCHAR t[kText], c[kShort];
  return UI(MessageBox)(owner, T(text, t, kText), T(caption, c, kShort),
                        style);
}

bool UiRegisterClass(const WNDCLASSEXA* wc) {
  WNDCLASSEXW w;
  memcpy(&w, wc, sizeof w);
  WCHAR name[kShort], menu[kShort];
  w.lpszClassName = T(wc->lpszClassName, name, kShort);
  w.lpszMenuName = T(wc->lpszMenuName, menu, kShort);
  return UI(RegisterClassEx)(&w) != 0;
}

HWND UiCreateWindow(DWORD ex_style, const char* cls, const char* text,
                    DWORD style, int x, int y, int w, int h, HWND parent,
                    HINSTANCE instance) {
  WCHAR c[kShort], t[kShort];
  return UI(CreateWindowEx)(ex_style, T(cls, c, kShort), T(text, t, kShort),
                            style, x, y, w, h, parent, NULL, instance, NULL);
}

LRESULT UiSendText(HWND w, UINT msg, WPARAM wp, const char* text) {
  WCHAR t[kText];
  return UI(SendMessage)(w, msg, wp, (LPARAM)T(text, t, kText));
}

void UiGetPathText(HWND w, int room, char* buf, int32_t cap) {
  WCHAR t[kText];
  WCHAR* into = g_ui_wide ? t : (WCHAR*)buf;
  into[0] = 0;
  UI(SendMessage)(w, WM_GETTEXT, (WPARAM)room, (LPARAM)into);
  if (!g_ui_wide) {
    buf[room - 1] = 0;
    return;
  }
  t[room - 1] = 0;
  if (WideUserPathTo950(t, buf, cap) < 0) buf[0] = 0;
}

void UiTextOut(HDC dc, int x, int y, const char* text) {
  WCHAR t[kShort];
  const WCHAR* s = T(text, t, kShort);
  UI(TextOut)(dc, x, y, s, Len(s));
}

void UiTextExtent(HDC dc, const char* text, SIZE* size) {
  WCHAR t[kShort];
  const WCHAR* s = T(text, t, kShort);
  UI(GetTextExtentPoint)(dc, s, Len(s), size);
}

LRESULT UiDefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return UI(DefWindowProc)(hwnd, msg, wp, lp);
}

BOOL UiGetMessage(MSG* msg) { return UI(GetMessage)(msg, NULL, 0, 0); }

BOOL UiPeekMessage(MSG* msg) {
  return UI(PeekMessage)(msg, NULL, 0, 0, PM_REMOVE);
}

void UiDispatchMessage(const MSG* msg) { UI(DispatchMessage)(msg); }

bool UiOpenFileName(OPENFILENAMEA* d, int32_t file_cap) {
  OPENFILENAMEW w;
  memcpy(&w, d, sizeof w);
  if (!g_ui_wide) return UI(GetOpenFileName)(&w) != 0;
  WCHAR file[kText], title[kShort];
  T(d->lpstrFile, file, kText);
  w.lpstrFile = file;
  w.lpstrTitle = T(d->lpstrTitle, title, kShort);
  if (!UI(GetOpenFileName)(&w)) return false;
  file[w.nMaxFile - 1] = 0;
  return WideUserPathTo950(file, d->lpstrFile, file_cap) >= 0;
}
