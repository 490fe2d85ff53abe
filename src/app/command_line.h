#pragma once
// What the program makes of its command line, before anything else runs.
//
// --help (-h) prints a short usage text and --version (-V) the version,
// each on standard output with exit status 0; either must stand alone. To run, the
// program takes these options, in any order:
//
//   --map-port        ask the home router to forward TCP port 113 here
//   --peers-only      answer only machines this one holds a connection with
//   --answer-everyone answer every query (the default, unless --map-port)
//
// --map-port makes the machine reachable from the whole internet, so it
// narrows the answering to the peers unless --answer-everyone says
// otherwise; --peers-only and --answer-everyone together contradict each
// other. The session-restore option that a desktop session manager adds
// when it starts the program again at login ("-session ID") is accepted and
// ignored. Anything else is refused with status 2 and one line on `err`
// that names the argument out of place and points to --help: the whole
// usage would bury the one word that matters.
// Qt is then given the program's name alone, so that none of its own
// options (plugins, platforms) can be chosen from the command line.

#include <iosfwd>
#include <optional>

namespace app {

struct Options {
    bool mapPort = false;
    // Answer a query only when this machine holds a connection with the
    // querier's address.
    bool peersOnly = false;
};

struct CommandLine {
    // The exit status when the program should end at once; nothing when it
    // should run with the options.
    std::optional<int> exitStatus;
    Options options;
};

CommandLine readCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

} // namespace app
