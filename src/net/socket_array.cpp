#include "net/socket_array.h"

namespace net {

namespace {
std::unique_ptr<Socket> makePlainElement(SocketArray &array, std::int16_t index)
{
    return std::make_unique<Socket>(array, index);
}
} // namespace

SocketArray::SocketArray(Reactor &reactor, QObject *parent) : SocketArray(reactor, DrainTimeout, parent) {}

SocketArray::SocketArray(Reactor &reactor, std::chrono::milliseconds drainTimeout, QObject *parent)
    : SocketArray(reactor, drainTimeout, &makePlainElement, parent)
{
}

SocketArray::SocketArray(Reactor &reactor, std::chrono::milliseconds drainTimeout, MakeElement makeElement,
                         QObject *parent)
    : QObject(parent), m_reactor(reactor), m_pending(reactor, drainTimeout), m_makeElement(makeElement)
{
    create(0);
}

SocketArray::~SocketArray() = default;

bool SocketArray::exists(std::int16_t index) const
{
    return index >= 0 && std::size_t(index) < m_elements.size() && m_elements[std::size_t(index)];
}

void SocketArray::create(std::int16_t index)
{
    // Numbers may be skipped: creating 5 in a vector of size 1 grows it to 6 and leaves slots 1 to
    // 4 null.
    if (std::size_t(index) >= m_elements.size())
        m_elements.resize(std::size_t(index) + 1);
    m_elements[std::size_t(index)] = m_makeElement(*this, index);
    ++m_count;
}

void SocketArray::destroy(std::int16_t index)
{
    // Moving the socket out empties the slot, so the number can be created again even before the
    // old socket is freed.
    std::unique_ptr<Socket> element = std::move(m_elements[std::size_t(index)]);
    element->m_array = nullptr;
    --m_count;
    m_reactor.freeAfterBatch(std::move(element));
}

} // namespace net
