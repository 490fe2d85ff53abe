#pragma once
// Connections accepted from the kernel and offered to the program by a
// connection request, each under a 16-bit handle, until a socket takes one
// over or the request ends untaken.

#include <cstdint>
#include <unordered_map>

namespace net {

class PendingConnections {
public:
    PendingConnections() = default;
    PendingConnections(const PendingConnections &) = delete;
    PendingConnections &operator=(const PendingConnections &) = delete;
    ~PendingConnections();

    std::int16_t offer(int fd);
    // The descriptor under handle, now the caller's; -1 when there is none.
    int take(std::int16_t handle);
    // Closes the descriptor under handle if no socket took it.
    void closeUntaken(std::int16_t handle);

private:
    std::unordered_map<std::int16_t, int> m_byHandle;
    std::int16_t m_lastHandle = 0;
};

} // namespace net
