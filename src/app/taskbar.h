#pragma once
// Keeps a window off the task bar and the pager.
//
// Qt gives a tool window the utility type and makes it transient for its
// parent, which many task bars take as a hint, but it never says so outright.
// On X11 this adds _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to
// the window's state. Call it while the window is created but not yet
// mapped (from a non-spontaneous show event), on every showing: the window
// manager drops the state whenever the window is hidden. On other platforms,
// and on X11 builds without xcb, it does nothing.

class QWidget;

void keepOffTaskbar(QWidget *window);
