#pragma once
// The connections of a socket array that no socket holds, outliving every
// socket of the array:
//
// - those accepted from the kernel and offered to the program by a
//   connection request, each under a 16-bit handle, until a socket takes one
//   over or the request ends untaken;
// - those a socket has closed, until they have finished closing
//   (tcp_connection.h): a socket may be destroyed at once, its reply still
//   on its way. What is still closing when this goes is closed at once,
//   and so is the oldest of them when a descriptor is wanted for a new
//   connection: its reply was handed over, and a peer that neither reads
//   nor leaves must not keep fresh queries out.
//
// It frees what still closes itself, so it goes only outside a batch of the
// reactor's events (reactor.h).

#include "net/tcp_connection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace net {

class PendingConnections final : private TcpConnection::Keeper {
public:
    // A closing connection's drain ends after drainTimeout at the latest.
    explicit PendingConnections(Reactor &reactor, std::chrono::milliseconds drainTimeout = DrainTimeout)
        : m_reactor(reactor), m_drainTimeout(drainTimeout)
    {
    }
    PendingConnections(const PendingConnections &) = delete;
    PendingConnections &operator=(const PendingConnections &) = delete;
    ~PendingConnections();

    // A connection accepted from the kernel, and its peer as accept gave it.
    struct Accepted {
        int fd = -1;
        std::optional<PeerAddress> peer;
    };

    std::int16_t offer(const Accepted &accepted);
    // The connection under handle, now the caller's; none when there is none.
    std::optional<Accepted> take(std::int16_t handle);
    // Closes the descriptor under handle if no socket took it.
    void closeUntaken(std::int16_t handle);

    // Keeps the connection while it closes gracefully.
    void closeGracefully(std::unique_ptr<TcpConnection> connection);
    // Ends the close that began longest ago at once, its descriptor free
    // again when the call returns; false when nothing is closing.
    bool finishOldestClosing();

private:
    void connectionFinished(TcpConnection &connection) override;

    Reactor &m_reactor;
    std::chrono::milliseconds m_drainTimeout;
    struct Offered {
        std::int16_t handle;
        Accepted accepted;
    };
    // Only one or two are ever offered at once: a search beats a table.
    std::vector<Offered> m_offered;
    std::int16_t m_lastHandle = 0;
    // The closing connections, owned through their links, oldest first.
    TcpConnection *m_oldestClosing = nullptr;
    TcpConnection *m_newestClosing = nullptr;
};

} // namespace net
