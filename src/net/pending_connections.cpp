#include "net/pending_connections.h"

#include <unistd.h>

namespace net {

PendingConnections::~PendingConnections()
{
    for (const auto &entry : m_byHandle)
        ::close(entry.second);
}

std::int16_t PendingConnections::offer(int fd)
{
    // Handles run 1..32767 and wrap; only one or two are ever pending.
    do {
        m_lastHandle = m_lastHandle == INT16_MAX ? 1 : static_cast<std::int16_t>(m_lastHandle + 1);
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
    TcpConnection &closing = *connection;
    const auto place = m_closing.insert(m_closing.end(), std::move(connection));
    closing.closeGracefully([this, place] {
        std::unique_ptr<TcpConnection> finished = std::move(*place);
        m_closing.erase(place);
        return finished;
    });
}

bool PendingConnections::finishOldestClosing()
{
    if (m_closing.empty())
        return false;
    m_closing.front()->finish(); // takes it off the list
    return true;
}

} // namespace net
