#pragma once
// What the program makes of its command line, before anything else runs.
//
// Tolvane takes no arguments. --help prints a short usage text and
// --version the version, each on standard output with exit status 0. The
// session-restore option that a desktop session manager adds when it starts
// the program again at login ("-session ID") is accepted and ignored. Any
// other argument is refused: the usage text on standard error, status 2.
// Qt is then given the program's name alone, so that none of its own
// options (plugins, platforms) can be chosen from the command line.

#include <iosfwd>
#include <optional>

namespace app {

// The exit status when the program should end at once; nothing when it
// should run.
std::optional<int> ReadCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

} // namespace app
