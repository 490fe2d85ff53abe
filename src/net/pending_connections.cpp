#include "net/pending_connections.h"

#include <unistd.h>

namespace net {

PendingConnections::~PendingConnections()
{
    for (const auto &entry : m_byHandle)
        ::close(entry.second);
    while (m_oldestClosing) {
        std::unique_ptr<TcpConnection> closing(m_oldestClosing);
        m_oldestClosing = closing->closingLinks().newer;
    }
}

std::int16_t PendingConnections::offer(int fd)
{
    // Handles run 1..MaxNumber and wrap; only one or two are ever pending.
    do {
        m_lastHandle = m_lastHandle == MaxNumber ? 1 : static_cast<std::int16_t>(m_lastHandle + 1);
    } while (m_byHandle.count(m_lastHandle) != 0);
    m_byHandle.emplace(m_lastHandle, fd);
    return m_lastHandle;
}

int PendingConnections::take(std::int16_t handle)
{
    auto found = m_byHandle.find(handle);
    if (found == m_byHandle.end())
        return -1;
    const int fd = found->second;
    m_byHandle.erase(found);
    return fd;
}

void PendingConnections::closeUntaken(std::int16_t handle)
{
    const int fd = take(handle);
    if (fd >= 0)
        ::close(fd);
}

void PendingConnections::closeGracefully(std::unique_ptr<TcpConnection> connection)
{
    TcpConnection &closing = *connection.release(); // owned through the queue from here
    closing.closingLinks() = {m_newestClosing, nullptr};
    if (m_newestClosing)
        m_newestClosing->closingLinks().newer = &closing;
    else
        m_oldestClosing = &closing;
    m_newestClosing = &closing;
    closing.closeGracefully(*this);
}

void PendingConnections::connectionFinished(TcpConnection &connection)
{
    const TcpConnection::ClosingLinks links = connection.closingLinks();
    (links.older ? links.older->closingLinks().newer : m_oldestClosing) = links.newer;
    (links.newer ? links.newer->closingLinks().older : m_newestClosing) = links.older;
    m_reactor.freeAfterBatch(std::unique_ptr<TcpConnection>(&connection));
}

bool PendingConnections::finishOldestClosing()
{
    if (!m_oldestClosing)
        return false;
    m_oldestClosing->finish(); // takes it off the queue
    return true;
}

} // namespace net
