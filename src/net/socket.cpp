#include "net/socket.h"

#include "net/pending_connections.h"
#include "net/socket_array.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <ifaddrs.h>
#include <optional>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {
// Connections taken from the backlog per readiness, so that a burst of
// requests does not starve the connections already open.
constexpr int MaxAcceptsPerTurn = 64;
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds DescriptorPause{100};
// The largest text sent from a buffer on the stack rather than one made for it.
constexpr qsizetype StackSendBytes = 1024;

// Numbers come as 16-bit integers, as the program gives them: those are
// read directly, anything else through QVariant's conversion.
int numberOf(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<std::int16_t>())
        return *static_cast<const std::int16_t *>(value.constData());
    return value.toInt();
}
} // namespace

// The listening descriptor. Out of descriptors, it first ends the oldest
// closing connection, else asks its owner's program to close a connection
// it can spare, and accepts in its place; when that frees none, it refuses
// the oldest waiting connection through a spare descriptor kept for that
// purpose (so the peer is told at once rather than left hanging) and
// pauses briefly.
class Socket::Listener : public Channel {
public:
    Listener(Socket &owner, int fd) : m_owner(owner), m_reactor(owner.m_reactor), m_fd(fd)
    {
        m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_reactor.watch(m_fd, EPOLLIN, this);
    }

    ~Listener() override
    {
        if (m_pauseTimer)
            m_reactor.cancelTimer(*m_pauseTimer);
        if (m_watching)
            m_reactor.unwatch(m_fd);
        ::close(m_fd);
        if (m_spareFd >= 0)
            ::close(m_spareFd);
    }

    int fd() const { return m_fd; }

    void handleEvents(std::uint32_t) override
    {
        for (int i = 0; i < MaxAcceptsPerTurn; ++i) {
            // The owner may be closed from inside either event: stop then.
            PendingConnections::Accepted accepted = acceptOne();
            if (accepted.fd < 0 && outOfDescriptors(errno)) {
                // The kernel looks for a descriptor before it looks at the
                // backlog: nothing may be waiting at all.
                if (!requestWaiting(m_fd))
                    return;
                if (!m_owner.m_pending.finishOldestClosing() && !m_owner.askForDescriptor())
                    return;
                accepted = acceptOne();
                if (accepted.fd < 0 && outOfDescriptors(errno)) {
                    refuseAndPause();
                    return;
                }
            }
            if (accepted.fd >= 0) {
                if (!m_owner.offer(accepted))
                    return;
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: the backlog is empty
        }
    }

private:
    static bool outOfDescriptors(int error)
    {
        return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    }

    static bool requestWaiting(int fd)
    {
        pollfd listening{fd, POLLIN, 0};
        return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN);
    }

    // The descriptor is -1, with errno set, when none was accepted.
    PendingConnections::Accepted acceptOne()
    {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        PendingConnections::Accepted accepted;
        accepted.fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted.fd >= 0)
            accepted.peer = PeerAddress::fromSockaddr(reinterpret_cast<const sockaddr *>(&peer));
        return accepted;
    }

    void refuseAndPause()
    {
        if (m_spareFd >= 0) {
            ::close(m_spareFd);
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        m_reactor.unwatch(m_fd);
        m_watching = false;
        m_pauseTimer = m_reactor.runAfter(DescriptorPause, [this] {
            m_pauseTimer.reset();
            m_reactor.watch(m_fd, EPOLLIN, this);
            m_watching = true;
        });
    }

    Socket &m_owner;
    Reactor &m_reactor; // a listener freed after the batch may outlive its owner
    int m_fd;
    int m_spareFd = -1;
    bool m_watching = true;
    std::optional<Reactor::TimerId> m_pauseTimer;
};

Socket::Socket(Reactor &reactor)
    : m_reactor(reactor), m_ownPending(std::make_unique<PendingConnections>(reactor)), m_pending(*m_ownPending),
      m_array(nullptr), m_index(0)
{
}

Socket::Socket(SocketArray &array, std::int16_t index)
    : m_reactor(array.m_reactor), m_pending(array.m_pending), m_array(&array), m_index(index)
{
}

Socket::~Socket()
{
    close();
}

void Socket::setMember(Member member, const QVariant &value)
{
    switch (member) {
    case Member::Action:
        switch (numberOf(value)) {
        case StartListening:
            startListening();
            break;
        case Close:
            close();
            break;
        }
        break;
    case Member::AddressFamily:
        m_addressFamily = numberOf(value);
        break;
    case Member::LocalPort:
        // A 16-bit signed setting: the port is its unsigned reading.
        m_localPort = numberOf(value) & 0xFFFF;
        break;
    case Member::ReceiveLength:
        m_receiveLength = numberOf(value);
        break;
    case Member::SendLength:
        m_sendLength = numberOf(value);
        break;
    case Member::SendData:
        send(value.toString());
        break;
    case Member::Accept:
        accept(static_cast<std::int16_t>(numberOf(value)));
        break;
    case Member::InertFlag:
    case Member::InertOption:
    case Member::InertBufferSize:
    case Member::Protocol:
    case Member::SocketType:
        // Only TCP over the Internet family is offered; these settings describe it and change nothing.
        break;
    case Member::Connected:
    case Member::Listening:
    case Member::LocalAddress:
    case Member::ReceivedData:
        break; // read-only
    }
}

QVariant Socket::member(Member member) const
{
    switch (member) {
    case Member::Connected:
        return m_connection != nullptr;
    case Member::Listening:
        return m_listener != nullptr;
    case Member::LocalAddress:
        return localIPv4Address();
    case Member::LocalPort:
        if (m_listener) {
            sockaddr_storage bound{};
            socklen_t length = sizeof bound;
            if (::getsockname(m_listener->fd(), reinterpret_cast<sockaddr *>(&bound), &length) == 0)
                return int(ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                                             : reinterpret_cast<sockaddr_in &>(bound).sin_port));
        }
        return m_localPort;
    default:
        return {};
    }
}

void Socket::receive(QString &text)
{
    if (!m_connection) {
        text.resize(0);
        return;
    }
    QByteArray &input = m_connection->input();
    const qsizetype count = std::clamp<qsizetype>(m_receiveLength, 0, input.size());
    text.resize(count);
    // data(), never constData(): a text still shared with a copy is detached first.
    char16_t *characters = reinterpret_cast<char16_t *>(text.data());
    for (qsizetype i = 0; i < count; ++i)
        characters[i] = static_cast<unsigned char>(input[i]);
    input.remove(0, count);
    m_connection->inputConsumed();
}

void Socket::setBoundPort(BoundPort bound)
{
    m_boundPort = std::move(bound);
}

void Socket::startListening()
{
    if (m_listener || m_connection)
        return;
    m_listenError.clear();
    if (m_addressFamily != AF_INET) {
        m_listenError = QStringLiteral("only the Internet address family (2) is supported");
        return;
    }
    // A port bound at start-up is taken as it is, failure included.
    BoundPort bound = m_boundPort && m_boundPort->port() == m_localPort
        ? std::move(*m_boundPort)
        : BoundPort::bind(static_cast<std::uint16_t>(m_localPort));
    m_boundPort.reset();
    if (!bound.isBound()) {
        m_listenError = QString::fromLocal8Bit(std::strerror(bound.error()));
        return;
    }
    const int fd = bound.release();
    if (::listen(fd, SOMAXCONN) != 0) {
        m_listenError = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return;
    }
    m_listener = std::make_unique<Listener>(*this, fd);
}

bool Socket::offer(const PendingConnections::Accepted &accepted)
{
    const std::int16_t handle = m_pending.offer(accepted);
    if (m_array)
        m_array->raiseConnectionRequest(m_index, handle);
    m_pending.closeUntaken(handle);
    return m_listener != nullptr;
}

bool Socket::askForDescriptor()
{
    if (m_array)
        m_array->raiseOutOfDescriptors(m_index);
    return m_listener != nullptr;
}

void Socket::close()
{
    if (m_listener)
        m_reactor.freeAfterBatch(std::move(m_listener));
    if (m_connection)
        m_pending.closeGracefully(std::move(m_connection));
}

void Socket::accept(std::int16_t handle)
{
    const std::optional<PendingConnections::Accepted> accepted = m_pending.take(handle);
    if (!accepted)
        return;
    close();
    m_connection = std::make_unique<TcpConnection>(m_reactor, accepted->fd, accepted->peer, this);
}

void Socket::send(const QString &text)
{
    if (!m_connection)
        return;
    const qsizetype length = std::max(m_sendLength, 0);
    if (text.size() > length)
        // The caller sized the text wrong: say so rather than cut a reply in silence.
        m_reactor.diagnostics() << "a text of " << text.size() << " characters was sent with a send length of "
                                << length << "; only " << length << " were sent" << std::endl;
    const QStringView sent = QStringView(text).left(length);
    if (sent.size() <= StackSendBytes) {
        char bytes[StackSendBytes];
        for (qsizetype i = 0; i < sent.size(); ++i) {
            const char16_t unit = sent[i].unicode();
            bytes[i] = unit > 0xFF ? '?' : char(unit); // as QString::toLatin1 writes them
        }
        m_connection->write(bytes, sent.size());
        return;
    }
    const QByteArray bytes = sent.toLatin1();
    m_connection->write(bytes.constData(), bytes.size());
}

std::optional<PeerAddress> Socket::peerAddress() const
{
    if (!m_connection)
        return std::nullopt;
    return m_connection->peerAddress();
}

std::optional<PeerAddress> Socket::localAddress() const
{
    if (!m_connection)
        return std::nullopt;
    return m_connection->localAddress();
}

void Socket::connectionReadable()
{
    if (m_array)
        m_array->raiseDataArrived(m_index, static_cast<std::int16_t>(m_connection->input().size()));
}

void Socket::connectionPeerClosed()
{
    if (m_array)
        m_array->raisePeerClosed(m_index);
}

QString localIPv4Address()
{
    QString found = QStringLiteral("127.0.0.1");
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return found;
    for (ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
            found = QString::fromLatin1(text);
            break;
        }
    }
    ::freeifaddrs(interfaces);
    return found;
}

} // namespace net
