#include "app/command_line.h"
#include "app/version.h"

#include <ostream>
#include <string_view>

namespace app {

namespace {

constexpr std::string_view Usage =
    "Usage: tolvane [--help | --version]\n"
    "Tolvane answers ident (RFC 1413) queries on TCP port 113 with your user name\n"
    "and shows the last query in a small window. It takes no other arguments.\n";

} // namespace

std::optional<int> ReadCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    if (argc == 2 && argv[1] == std::string_view("--help")) {
        out << Usage;
        return 0;
    }
    if (argc == 2 && argv[1] == std::string_view("--version")) {
        out << "Tolvane " << Version << '\n';
        return 0;
    }
    if (argc <= 1 || (argc == 3 && argv[1] == std::string_view("-session")))
        return std::nullopt;
    err << "tolvane: unknown argument \"" << argv[1] << "\"\n" << Usage;
    return 2;
}

} // namespace app
