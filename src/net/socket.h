#pragma once
// An event-driven TCP socket driven through members (member.h), one at a
// time: settings are stored as given, actions take effect when set, and
// reads report the state at that moment. A socket is one of: unopened,
// listening, or carrying one connection.
//
// A socket is an element of a control array (socket_array.h), whose signals
// carry its events with its index, or stands alone and raises none. The
// events: a connection request on a listening socket (with a handle that
// Member::Accept takes on another element during the event; a request not
// taken by then is closed at once), data arrived (the number of unread
// bytes, at most MaxArrival), and peer closed. A closed connection goes on
// closing in the care of the array's PendingConnections
// (pending_connections.h); a socket alone keeps its own.
//
// A listening socket that cannot accept a waiting request for want of a
// descriptor first ends at once the connection that began closing longest
// ago (its reply was handed over; the peer is only being given time to
// leave) and accepts the request in its place. Only when none is closing
// does it raise out of descriptors: the program may close a connection it
// can spare during the event (a connection never written to gives its
// descriptor back at once), and the request is then accepted in its place.
// When none was closed, the request is refused and accepting pauses briefly.
//
// Listening (address family 2) serves IPv6 and IPv4 peers alike on one
// socket, or IPv4 alone where the machine has no IPv6 (bound_port.h). A
// port bound beforehand with setBoundPort() is taken by the listen action
// instead of binding anew, and a bind that failed then fails the listen. A
// listening failure (port taken, not permitted) is kept as text with the
// system's reason in listenError().

#include "net/bound_port.h"
#include "net/member.h"
#include "net/pending_connections.h"
#include "net/tcp_connection.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

namespace net {

class SocketArray;

class Socket : public TcpConnection::Client {
public:
    // A socket alone.
    explicit Socket(Reactor &reactor);
    // The element numbered `index` of `array`.
    Socket(SocketArray &array, std::int16_t index);
    ~Socket() override;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    void setMember(Member member, const QVariant &value);
    QVariant member(Member member) const;

    // Reads ReceivedData into `text` (one character a byte, as Latin-1
    // reads); not const in effect, as the read consumes the bytes. The
    // caller owns the text and may pass the same one to every read, whose
    // room is then reused: a copy of it that someone kept still holds what
    // it held (implicit sharing), and `text` gets fresh room instead.
    void receive(QString &text);

    QString listenError() const { return m_listenError; }

    // The peer of the connection it carries, as accepted, and the local
    // address that peer reached; none without a connection.
    std::optional<PeerAddress> peerAddress() const;
    std::optional<PeerAddress> localAddress() const;

    // The port that the next listen action on its number takes.
    void setBoundPort(BoundPort bound);

private:
    friend class SocketArray;

    void connectionReadable() override;
    void connectionPeerClosed() override;

    class Listener;

    void startListening();
    // Raises the connection request for a descriptor the listener accepted;
    // false when the socket stopped listening during the request.
    bool offer(const PendingConnections::Accepted &accepted);
    // Raises out of descriptors; false as offer() says.
    bool askForDescriptor();
    void close();
    void accept(std::int16_t handle);
    void send(const QString &text);

    Reactor &m_reactor;
    std::unique_ptr<PendingConnections> m_ownPending; // a socket alone only
    PendingConnections &m_pending;
    SocketArray *m_array; // null alone, or once destroyed: no event is raised
    std::int16_t m_index;

    int m_addressFamily = 0;
    int m_localPort = 0;
    int m_receiveLength = 0;
    int m_sendLength = 0;

    std::optional<BoundPort> m_boundPort;
    std::unique_ptr<Listener> m_listener;
    std::unique_ptr<TcpConnection> m_connection;
    QString m_listenError;
};

// The machine's own address: the first interface that is up and not
// loopback with an IPv4 address, else 127.0.0.1.
QString localIPv4Address();

} // namespace net
