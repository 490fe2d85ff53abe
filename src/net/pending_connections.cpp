#include "net/pending_connections.h"

#include <algorithm>
#include <unistd.h>

namespace net {

PendingConnections::~PendingConnections()
{
    m_reactor.assertOutsideBatch("PendingConnections");
    for (const Offered &offered : m_offered)
        ::close(offered.accepted.fd);
    while (m_oldestClosing) {
        std::unique_ptr<TcpConnection> closing(m_oldestClosing);
        m_oldestClosing = closing->closingLinks().newer;
    }
}

std::int16_t PendingConnections::offer(const Accepted &accepted)
{
    const auto offeredUnder = [this](std::int16_t handle) {
        return std::any_of(m_offered.begin(), m_offered.end(),
                           [handle](const Offered &offered) { return offered.handle == handle; });
    };
    // Handles run 1..MaxNumber and wrap.
    do {
        // After 32767 comes 1, so 0 is never handed out; if 1 is still on offer, the loop moves on
        // to 2.
        m_lastHandle = m_lastHandle == MaxNumber ? 1 : static_cast<std::int16_t>(m_lastHandle + 1);
    } while (offeredUnder(m_lastHandle));
    m_offered.push_back({m_lastHandle, accepted});
    return m_lastHandle;
}

std::optional<PendingConnections::Accepted> PendingConnections::take(std::int16_t handle)
{
    const auto found = std::find_if(m_offered.begin(), m_offered.end(),
                                    [handle](const Offered &offered) { return offered.handle == handle; });
    if (found == m_offered.end())
        return std::nullopt;
    // Copied out first, as erasing destroys the element that found points to.
    const Accepted accepted = found->accepted;
    m_offered.erase(found);
    return accepted;
}

void PendingConnections::closeUntaken(std::int16_t handle)
{
    if (const std::optional<Accepted> untaken = take(handle))
        ::close(untaken->fd);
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
    closing.closeGracefully(*this, m_drainTimeout);
}

void PendingConnections::connectionFinished(TcpConnection &connection)
{
    // A missing older neighbour means this was the head, so m_oldestClosing moves instead of a
    // neighbour's link; the newest end mirrors this.
    const TcpConnection::ClosingLinks links = connection.closingLinks();
    (links.older ? links.older->closingLinks().newer : m_oldestClosing) = links.newer;
    (links.newer ? links.newer->closingLinks().older : m_newestClosing) = links.older;
    // Takes back the ownership released in closeGracefully(); during a batch the reactor delays
    // the delete, since later events may still point here.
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
