#pragma once
// A control array of sockets addressed by 16-bit signed element numbers.
// Element 0 exists from the start and is never destroyed; the others are
// created and destroyed by number. Events of every element arrive as the
// array's signals, raised by the element itself, with its index first.
//
// Destroying an element is immediate for the program, also from inside
// that element's own event: the object is freed once the event is over,
// and its connection finishes closing on its own (pending_connections.h).

#include "net/socket.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

namespace net {

class SocketArray : public QObject {
    Q_OBJECT
public:
    static constexpr std::int16_t MaxIndex = INT16_MAX;

    SocketArray(Reactor &reactor, PendingConnections &pending, QObject *parent = nullptr);
    ~SocketArray() override;

    bool exists(std::int16_t index) const;
    // Precondition: exists(index).
    Socket &operator[](std::int16_t index) { return *m_elements[std::size_t(index)]; }
    const Socket &operator[](std::int16_t index) const { return *m_elements[std::size_t(index)]; }
    // Precondition: index in 1..MaxIndex and !exists(index).
    void create(std::int16_t index);
    // Precondition: index >= 1 and exists(index).
    void destroy(std::int16_t index);

signals:
    void connectionRequest(std::int16_t index, std::int16_t handle);
    void dataArrived(std::int16_t index, std::int16_t length, int unused);
    void peerClosed(std::int16_t index);
    // A connection request waits and no descriptor is left (socket.h).
    void outOfDescriptors(std::int16_t index);

private:
    Reactor &m_reactor;
    PendingConnections &m_pending;
    std::vector<std::unique_ptr<Socket>> m_elements;
};

} // namespace net
