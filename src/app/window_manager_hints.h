#pragma once
// What Qt cannot say to an X11 window manager about a window.
//
// Call these while the window is created but not yet mapped (from a
// non-spontaneous show event), on every showing: a window manager reads
// them when the window is mapped, and drops the state whenever the window
// is hidden. On other platforms, and on X11 builds without xcb, they do
// nothing.

class QWidget;

namespace app {

// Keeps the window off the task bar and the pager: adds
// _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to its state.
void keepOffTaskbar(QWidget *window);

// Allows the window manager no function on the window (no move, resize,
// minimize, maximize or close) and draws no decoration. Qt writes functions
// only for a framed window; for a frameless one it leaves them all allowed.
void allowNoWindowFunctions(QWidget *window);

} // namespace app
