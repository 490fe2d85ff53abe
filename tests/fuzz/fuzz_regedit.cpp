// libFuzzer target of the REGEDIT4 reader: any text applied to a fresh
// store, and what must hold for any text checked with abort(), so that the
// fuzzer reports it. The run's per-input time-out (CMakeLists.txt) makes a
// text that the reader takes more than linear time over fail the run; one
// of the seeds, a deep key followed by value lines, is built for that.

#include "platform/regedit_file.h"
#include "platform/registry_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr std::string_view FileName = "fuzz.reg";
// 20 problems reported and one line that counts the rest.
constexpr int MostMessageLines = 21;
// A message names no more than a short cut of what the text holds.
constexpr std::size_t LongestMessage = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    platform::RegistryStore store;
    std::ostringstream diagnostics;
    const int problems = platform::applyRegeditText(text, FileName, store, diagnostics);

    require(problems >= 0);
    std::istringstream messages(diagnostics.str());
    int lines = 0;
    for (std::string line; std::getline(messages, line); ++lines) {
        require(line.compare(0, FileName.size(), FileName) == 0);
        require(line.size() <= LongestMessage);
    }
    require(lines == (problems > MostMessageLines - 1 ? MostMessageLines : problems));
    // Whatever the text did, the roots are there and keep working.
    require(store.createKey(platform::HKEY_LOCAL_MACHINE, "Network\\Logon"));
    require(store.hasKey(platform::HKEY_LOCAL_MACHINE, "Network\\Logon"));
    return 0;
}
