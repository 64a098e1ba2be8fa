#include "shell/wide_ui.h"

#include <string.h>

#include "platform/win32_wide.h"

namespace {

#define SP_UI_USER32(X)                                                 \
  X(MessageBoxW) X(RegisterClassExW) X(CreateWindowExW) X(SendMessageW) \
  X(DefWindowProcW) X(GetMessageW) X(PeekMessageW) X(DispatchMessageW)
#define SP_UI_GDI32(X) X(TextOutW) X(GetTextExtentPointW)
#define SP_UI_COMDLG32(X) X(GetOpenFileNameW)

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

#define UI(name) ((decltype(&::name))(WideAnyFn)g_ui[kUi_##name])

// Texts of the window are at most a message's 2047 bytes, so as many
// characters.
enum { kText = 2048, kShort = 256 };

// The text converted into buf; an empty text when it does not fit (no
// window text comes near that).
const WCHAR* W(const char* text, WCHAR* buf, int cap) {
  if (!text) return 0;
  if (!WideFrom950(text, buf, cap)) buf[0] = 0;
  return buf;
}

int Len(const WCHAR* t) {
  int n = 0;
  while (t[n]) ++n;
  return n;
}

}  // namespace

void UiInit(void) {
  g_ui_wide = WideCalls() && WideLoad(kUiList, g_ui, kUiCount);
}

int UiMessageBox(HWND owner, const char* text, const char* caption,
                 UINT style) {
  if (!g_ui_wide) return MessageBoxA(owner, text, caption, style);
  WCHAR t[kText], c[kShort];
  return UI(MessageBoxW)(owner, W(text, t, kText), W(caption, c, kShort),
                         style);
}

bool UiRegisterClass(const WNDCLASSEXA* wc) {
  if (!g_ui_wide) return RegisterClassExA(wc) != 0;
  WNDCLASSEXW w;
  memcpy(&w, wc, sizeof w);
  WCHAR name[kShort];
  w.lpszClassName = W(wc->lpszClassName, name, kShort);
  w.lpszMenuName = 0;
  return UI(RegisterClassExW)(&w) != 0;
}

HWND UiCreateWindow(DWORD ex_style, const char* cls, const char* text,
                    DWORD style, int x, int y, int w, int h, HWND parent,
                    HINSTANCE instance) {
  if (!g_ui_wide)
    return CreateWindowExA(ex_style, cls, text, style, x, y, w, h, parent,
                           NULL, instance, NULL);
  WCHAR c[kShort], t[kShort];
  return UI(CreateWindowExW)(ex_style, W(cls, c, kShort), W(text, t, kShort),
                             style, x, y, w, h, parent, NULL, instance, NULL);
}

LRESULT UiSendText(HWND w, UINT msg, WPARAM wp, const char* text) {
  if (!g_ui_wide) return SendMessageA(w, msg, wp, (LPARAM)text);
  WCHAR t[kText];
  return UI(SendMessageW)(w, msg, wp, (LPARAM)W(text, t, kText));
}

void UiGetPathText(HWND w, int room, char* buf, int32_t cap) {
  buf[0] = 0;
  if (!g_ui_wide) {
    SendMessageA(w, WM_GETTEXT, (WPARAM)room, (LPARAM)buf);
    buf[room - 1] = 0;
    return;
  }
  WCHAR t[kText];
  t[0] = 0;
  UI(SendMessageW)(w, WM_GETTEXT, (WPARAM)room, (LPARAM)t);
  t[room - 1] = 0;
  if (WideUserPathTo950(t, buf, cap) < 0) buf[0] = 0;
}

void UiTextOut(HDC dc, int x, int y, const char* text, int len) {
  if (!g_ui_wide) {
    TextOutA(dc, x, y, text, len);
    return;
  }
  WCHAR t[kShort];
  W(text, t, kShort);
  UI(TextOutW)(dc, x, y, t, Len(t));
}

void UiTextExtent(HDC dc, const char* text, int len, SIZE* size) {
  if (!g_ui_wide) {
    GetTextExtentPointA(dc, text, len, size);
    return;
  }
  WCHAR t[kShort];
  W(text, t, kShort);
  UI(GetTextExtentPointW)(dc, t, Len(t), size);
}

LRESULT UiDefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return g_ui_wide ? UI(DefWindowProcW)(hwnd, msg, wp, lp)
                   : DefWindowProcA(hwnd, msg, wp, lp);
}

BOOL UiGetMessage(MSG* msg) {
  return g_ui_wide ? UI(GetMessageW)(msg, NULL, 0, 0)
                   : GetMessageA(msg, NULL, 0, 0);
}

BOOL UiPeekMessage(MSG* msg) {
  return g_ui_wide ? UI(PeekMessageW)(msg, NULL, 0, 0, PM_REMOVE)
                   : PeekMessageA(msg, NULL, 0, 0, PM_REMOVE);
}

void UiDispatchMessage(const MSG* msg) {
  if (g_ui_wide)
    UI(DispatchMessageW)(msg);
  else
    DispatchMessageA(msg);
}

bool UiOpenFileName(OPENFILENAMEA* d, int32_t file_cap) {
  if (!g_ui_wide) return GetOpenFileNameA(d) != 0;
  OPENFILENAMEW w;
  memcpy(&w, d, sizeof w);
  WCHAR file[kText], title[kShort];
  W(d->lpstrFile, file, kText);
  w.lpstrFile = file;
  w.lpstrTitle = W(d->lpstrTitle, title, kShort);
  if (!UI(GetOpenFileNameW)(&w)) return false;
  file[w.nMaxFile - 1] = 0;
  return WideUserPathTo950(file, d->lpstrFile, file_cap) >= 0;
}
