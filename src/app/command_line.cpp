/*
 * Turns the argument array into a CommandLine: either an exit status with default options, or no
 * status and the options to run with. A help or version request is settled first, and only then
 * does a loop gather the flags. They are weighed against each other after the loop, so their order
 * and repetition make no difference. Each complaint goes through one helper, which writes to `err`
 * and yields status 2.
 */
#include "app/command_line.h"
#include "app/version.h"

#include <ostream>
#include <string>
#include <string_view>

namespace app {

namespace {

constexpr std::string_view Usage =
    "Usage: tolvane [--map-port] [--peers-only | --answer-everyone]\n"
    "       tolvane -h | --help | -V | --version\n"
    "Tolvane answers ident (RFC 1413) queries on TCP port 113 with your user name\n"
    "and shows the last query in a small window.\n"
    "  --map-port         ask the home router (PCP, NAT-PMP or UPnP IGD) to forward\n"
    "                     TCP port 113 to this machine while Tolvane runs; implies\n"
    "                     --peers-only unless --answer-everyone is given\n"
    "  --peers-only       answer only the servers this machine is connected to: a\n"
    "                     querier counts when this machine holds an established TCP\n"
    "                     connection that it opened itself to the querier's\n"
    "                     address; a connection the querier opened to this machine\n"
    "                     does not count; everyone else gets NO-USER\n"
    "  --answer-everyone  answer every query (the default without --map-port)\n"
    "  -h, --help         print this text and exit\n"
    "  -V, --version      print the version and exit\n";

CommandLine refuse(std::ostream &err, std::string_view complaint)
{
    // The flush ends the message for a stream such as Diagnostics, which counts a message up to
    // the flush, not up to the newline.
    err << complaint << "; try 'tolvane --help'\n" << std::flush;
    return {2, {}};
}

bool asksForHelp(std::string_view argument)
{
    return argument == "--help" || argument == "-h";
}

bool asksForVersion(std::string_view argument)
{
    return argument == "--version" || argument == "-V";
}

std::string quoted(std::string_view argument)
{
    return "\"" + std::string(argument) + "\"";
}

} // namespace

CommandLine readCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    if (argc >= 2) {
        const std::string_view first = argv[1];
        if (asksForHelp(first) || asksForVersion(first)) {
            // Even a valid option is refused here: "--help --map-port" names "--map-port" as out
            // of place.
            if (argc > 2)
                return refuse(err, quoted(argv[2]) + " is out of place: " + std::string(first) + " stands alone");
            if (asksForHelp(first))
                out << Usage;
            else
                out << "Tolvane " << Version << '\n';
            return {0, {}};
        }
    }

    bool mapPort = false;
    bool peersOnly = false;
    bool answerEveryone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--map-port") {
            mapPort = true;
        } else if (argument == "--peers-only") {
            peersOnly = true;
        } else if (argument == "--answer-everyone") {
            answerEveryone = true;
        } else if (argument == "-session") {
            // The increment steps over the ID, so the loop never judges it as an option. With
            // nothing after "-session", i reaches argc and the argument is refused.
            if (++i == argc)
                return refuse(err, "-session wants a session ID");
        } else if (asksForHelp(argument) || asksForVersion(argument)) {
            return refuse(err, quoted(argument) + " is out of place: it stands alone");
        } else {
            return refuse(err, "unknown argument " + quoted(argument));
        }
    }
    if (peersOnly && answerEveryone)
        return refuse(err, "--peers-only and --answer-everyone contradict each other");
    // No status means run. "--map-port" alone gives {true, true}, adding "--answer-everyone" gives
    // {true, false}, and no arguments give {false, false}.
    return {std::nullopt, {mapPort, peersOnly || (mapPort && !answerEveryone)}};
}

} // namespace app
