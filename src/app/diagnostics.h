#pragma once
// The program's one reporter: every layer writes its messages for the user
// to a std::ostream that it is handed, and this is the stream app hands
// down. It puts "tolvane: " before each message and sends the message
// whole to its sink (stderr in the program), so that every message a user
// reads on stderr names the program first, whichever layer wrote it.
//
// A message is what is written between two flushes: std::endl or
// std::flush ends one. A message of several lines (a usage text after a
// complaint, a remedy after a failure) is prefixed once, at its start.

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace app {

constexpr std::string_view DiagnosticPrefix = "tolvane: ";

class Diagnostics : public std::ostream {
public:
    explicit Diagnostics(std::ostream &sink);
    ~Diagnostics() override;

    Diagnostics(const Diagnostics &) = delete;
    Diagnostics &operator=(const Diagnostics &) = delete;

private:
    class MessageBuffer : public std::streambuf {
    public:
        explicit MessageBuffer(std::ostream &sink) : m_sink(sink) {}

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(const char *text, std::streamsize count) override;
        int sync() override;

    private:
        std::ostream &m_sink;
        std::string m_message;
    };

    MessageBuffer m_buffer;
};

} // namespace app
