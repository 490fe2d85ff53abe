#pragma once
// What Qt cannot say to an X11 window manager about a window.
//
// Call the first two while the window is created but not yet mapped (from a
// non-spontaneous show event), on every showing: a window manager reads
// them when the window is mapped, and drops the state whenever the window
// is hidden. On other platforms, and on X11 builds without xcb, all of them
// do nothing.

class QWidget;

namespace app {

// Keeps the window off the task bar and the pager: adds
// _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to its state.
void keepOffTaskbar(QWidget *window);

// Allows the window manager no function on the window (no move, resize,
// minimize, maximize or close) and draws no decoration. Qt writes functions
// only for a framed window; for a frameless one it leaves them all allowed.
void allowNoWindowFunctions(QWidget *window);

// Asks the window manager to drop the states of a shown window that keep it
// out of sight or under others and that Qt neither tracks nor undoes:
// shaded and kept below (_NET_WM_STATE_SHADED, _NET_WM_STATE_BELOW). A
// window manager that does not hold the window in either ignores the ask.
void dropShadedAndBelow(QWidget *window);

} // namespace app
