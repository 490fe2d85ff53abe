#include "net/socket_array.h"

namespace net {

SocketArray::SocketArray(Reactor &reactor, PendingConnections &pending, QObject *parent)
    : QObject(parent), m_reactor(reactor), m_pending(pending)
{
    m_elements.resize(1);
    m_elements[0] = std::make_unique<Socket>(m_reactor, m_pending, this, 0);
}

SocketArray::~SocketArray() = default;

bool SocketArray::exists(std::int16_t index) const
{
    return index >= 0 && std::size_t(index) < m_elements.size() && m_elements[std::size_t(index)];
}

void SocketArray::create(std::int16_t index)
{
    if (std::size_t(index) >= m_elements.size())
        m_elements.resize(std::size_t(index) + 1);
    m_elements[std::size_t(index)] = std::make_unique<Socket>(m_reactor, m_pending, this, index);
}

void SocketArray::destroy(std::int16_t index)
{
    std::unique_ptr<Socket> element = std::move(m_elements[std::size_t(index)]);
    element->setMember(Member::Action, Close);
    m_reactor.freeAfterBatch(std::move(element));
}

} // namespace net
