#pragma once
// Which Qt platform the program runs on, chosen before QApplication exists.
//
// A platform chosen in QT_QPA_PLATFORM is left as it is. Otherwise the
// session's displays are tried in order: Wayland when WAYLAND_DISPLAY is
// set, then X11 when DISPLAY is set. One is used when Qt's plugin for it is
// installed and its display accepts a connection; both checks are cheap and
// load no plugin or other code. When none can be used, the program runs
// headless on the offscreen platform, where the window exists unseen and the
// ident service works the same, and one line on `diagnostics` says why (and no
// more: the port is not listened on yet). Qt would otherwise abort at
// start-up, and a program started from a menu would be gone without a
// word.

#include <iosfwd>

namespace app {

// Sets QT_QPA_PLATFORM as chosen; true when the program runs headless.
bool chooseDisplayPlatform(std::ostream &diagnostics);

} // namespace app
