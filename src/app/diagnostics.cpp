/*
 * Collects what is written until a flush, then hands it to the sink as one prefixed message; an
 * empty flush sends nothing.
 */
#include "app/diagnostics.h"

namespace app {

Diagnostics::Diagnostics(std::ostream &sink) : std::ostream(nullptr), m_buffer(sink)
{
    // The base starts with a null buffer because m_buffer is built after it; rdbuf also clears the
    // bad state that null left.
    rdbuf(&m_buffer);
}

Diagnostics::~Diagnostics()
{
    flush(); // a message left unended still reaches the user
}

Diagnostics::MessageBuffer::int_type Diagnostics::MessageBuffer::overflow(int_type character)
{
    if (!traits_type::eq_int_type(character, traits_type::eof()))
        m_message.push_back(traits_type::to_char_type(character));
    return traits_type::not_eof(character);
}

std::streamsize Diagnostics::MessageBuffer::xsputn(const char *text, std::streamsize count)
{
    m_message.append(text, std::size_t(count));
    return count;
}

int Diagnostics::MessageBuffer::sync()
{
    if (m_message.empty())
        return 0;
    m_sink << DiagnosticPrefix << m_message << std::flush;
    m_message.clear();
    return m_sink ? 0 : -1;
}

} // namespace app
