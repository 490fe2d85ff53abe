/*
 * Plays a router that speaks PCP and NAT-PMP on loopback UDP sockets, so a client can be tested
 * without real hardware. Socket notifiers pass each readable socket to onReadable, which records
 * the request, picks the protocol by its first byte and sends what pcpReply or natPmpReply builds.
 * The pcp and natPmp settings decide whether an answer is sent, refused, cut short or sent from
 * another socket. Replies share one clock, which restart() sets back. The notifiers need a running
 * Qt event loop in the gateway's thread.
 */
#include "fake_gateway.h"

#include <QStringList>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

// Binding with port 0 lets the kernel choose a free port; getsockname then reads the choice back,
// and ntohs turns it into host order.
int loopbackUdpSocket(std::uint16_t *port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    if (port)
        *port = ntohs(address.sin_port);
    return fd;
}

// ::1 on the port the IPv4 socket has; none where loopback has no IPv6.
int loopbackUdp6Socket(std::uint16_t port)
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The length passed to sendto has to fit the address family, not the larger storage struct.
socklen_t sizeOf(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

QString addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

// Writes the high byte first, as both protocols require: 0x1234 becomes 12 34. The bytes must
// already exist in the array.
void put16(QByteArray &bytes, int at, std::uint32_t value)
{
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value);
}

// Splits the value into two 16-bit halves, high half first: 3600 is 0x00000E10 and becomes 00 00
// 0E 10.
void put32(QByteArray &bytes, int at, std::uint32_t value)
{
    put16(bytes, at, value >> 16);
    put16(bytes, at + 2, value & 0xffff);
}

} // namespace

FakeGateway::FakeGateway()
{
    // The IPv4 socket comes first because its port is the one the IPv6 socket must share; a client
    // can then reach the gateway under one port number in either family.
    m_fd = loopbackUdpSocket(&m_port);
    m_fd6 = loopbackUdp6Socket(m_port);
    // This socket has a port of its own, so what it sends does not appear to come from the
    // gateway.
    m_stranger = loopbackUdpSocket(nullptr);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { onReadable(m_fd); });
    if (m_fd6 >= 0) {
        m_notifier6 = std::make_unique<QSocketNotifier>(m_fd6, QSocketNotifier::Read);
        QObject::connect(m_notifier6.get(), &QSocketNotifier::activated, [this] { onReadable(m_fd6); });
    }
    m_started.start();
}

FakeGateway::~FakeGateway()
{
    // The notifiers go before the descriptors are closed, so none is left watching a number the
    // system may hand out again.
    m_notifier.reset();
    m_notifier6.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_fd6 >= 0)
        ::close(m_fd6);
    ::close(m_stranger);
}

// Starts the clock again at epochThen: after restart(0), a reply five seconds later carries 5.
void FakeGateway::restart(std::uint32_t epochThen)
{
    epoch = epochThen;
    m_started.start();
}

std::uint32_t FakeGateway::epochNow() const
{
    // Elapsed milliseconds are cut to whole seconds: an epoch of 100 and 2500 ms give 102.
    return epoch + std::uint32_t(m_started.elapsed() / 1000);
}

void FakeGateway::onReadable(int fd)
{
    char buffer[2048];
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
    // An empty datagram also stops here, since the code below reads byte 0.
    if (size <= 0)
        return;
    const QByteArray request(buffer, int(size));
    // Byte 0 is the protocol version: 2 for PCP, 0 for NAT-PMP. Other versions are dropped without
    // being recorded.
    if (request[0] == 2) {
        // Recorded before the mode is checked, so a test can count requests even when the gateway
        // stays silent.
        pcpRequests << request;
        pcpSources << addressText(from);
        if (pcp != Pcp::Silent) {
            // A NAT-PMP gateway answers with its version alone.
            m_lastPcpAnswer = pcp == Pcp::NatPmpOnly ? QByteArray::fromHex("0081000100001234") : pcpReply(request);
            m_lastPcpAsker = from;
            m_lastPcpFd = fd;
            reply(m_lastPcpAnswer, fd, from, pcp == Pcp::StrangerGrants);
        }
        // Closing the IPv4 socket once a PCP request has arrived means a NAT-PMP request sent
        // afterwards over IPv4 finds nobody on the port.
        if (natPmp == NatPmp::Closed) {
            m_notifier.reset();
            ::close(m_fd);
            // The destructor tests for -1 and so does not close this number a second time.
            m_fd = -1;
        }
    } else if (request[0] == 0) {
        natPmpRequests << request;
        QByteArray answer = natPmpReply(request);
        // Only the 16-byte mapping reply is cut, to 15 bytes; the 12-byte address reply goes out
        // whole.
        if (natPmp == NatPmp::ShortGrant && answer.size() == 16)
            answer.chop(1);
        if (natPmp != NatPmp::Silent)
            reply(answer, fd, from);
    }
}

void FakeGateway::reply(const QByteArray &message, int fd, const sockaddr_storage &to, bool fromStranger)
{
    ::sendto(fromStranger ? m_stranger : fd, message.constData(), std::size_t(message.size()), 0,
             reinterpret_cast<const sockaddr *>(&to), sizeOf(to));
}

// Needs an earlier PCP request that was answered, as that is what fills in the asker and the
// socket.
void FakeGateway::repeatLastPcpAnswer()
{
    reply(m_lastPcpAnswer, m_lastPcpFd, m_lastPcpAsker, pcp == Pcp::StrangerGrants);
}

// With fewer than four parts the remaining octets keep their old values, and a part that is not a
// number becomes 0.
void FakeGateway::setExternal(const QString &dotted)
{
    const QStringList octets = dotted.split('.');
    for (int i = 0; i < 4 && i < octets.size(); ++i)
        external[std::size_t(i)] = std::uint8_t(octets[i].toUInt());
}

// Binds a socket to learn a port, then closes it. Nothing reserves the port after the return.
std::uint16_t FakeGateway::freeUdpPort()
{
    std::uint16_t port = 0;
    ::close(loopbackUdpSocket(&port));
    return port;
}

// Builds a bare 24-byte PCP header: version 2, the response bit with opcode 0, and the epoch at
// byte 8.
QByteArray FakeGateway::pcpAnnouncement(std::uint32_t epoch)
{
    QByteArray message(24, '\0');
    message[0] = 2;
    message[1] = char(0x80);
    put32(message, 8, epoch);
    return message;
}

// Has the form of a 12-byte NAT-PMP address reply: version 0, opcode 128 + 0, result 0 and the
// epoch at byte 4. The address in bytes 8 to 11 is fixed and does not follow external.
QByteArray FakeGateway::natPmpAnnouncement(std::uint32_t epoch)
{
    QByteArray message(12, '\0');
    message[1] = char(128);
    put32(message, 4, epoch);
    message[8] = 11;
    message[11] = 1;
    return message;
}

void FakeGateway::sendTo(std::uint16_t port, const QByteArray &datagram, const char *fromAddress, unsigned scopeId)
{
    // A colon occurs only in IPv6 text, so it selects the family. Either way the datagram goes to
    // loopback, from fromAddress and a port the kernel picks.
    if (!std::strchr(fromAddress, ':')) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromAddress, &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, datagram.constData(), std::size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to);
        ::close(fd);
        return;
    }
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    // A link-local source address can be bound only with the index of its interface.
    from.sin6_scope_id = scopeId;
    ::inet_pton(AF_INET6, fromAddress, &from.sin6_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    ::sendto(fd, datagram.constData(), std::size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
}

QByteArray FakeGateway::pcpReply(const QByteArray &request) const
{
    // Starting from a copy echoes the nonce, protocol and internal port, which the client uses to
    // match the answer to its request.
    QByteArray reply = request;
    reply[1] = char(request[1] | 0x80);
    reply[3] = char(pcp == Pcp::Result ? result : 0);
    const bool deleting = request.mid(4, 4) == QByteArray(4, '\0');
    // PCP writes an IPv4 client address in mapped form, so any other 12-byte prefix means the
    // client used IPv6.
    const bool fromIpv6 = request.mid(8, 12) != QByteArray::fromHex("00000000000000000000ffff");
    // A requested lifetime of 0 is a deletion and is answered with 0. Otherwise lifetime6 applies
    // to IPv6 clients when it is set, and lifetime to the rest.
    put32(reply, 4, deleting ? 0 : fromIpv6 && lifetime6 ? *lifetime6 : lifetime);
    put32(reply, 8, epochNow());
    reply.replace(12, 12, QByteArray(12, '\0'));
    put16(reply, 42, grantedPort);
    QByteArray mapped = QByteArray::fromHex("00000000000000000000ffff");
    mapped.append(reinterpret_cast<const char *>(external.data()), 4);
    reply.replace(44, 16, mapped);
    return reply;
}

QByteArray FakeGateway::natPmpReply(const QByteArray &request) const
{
    const std::uint8_t opcode = std::uint8_t(request[1]);
    // Opcode 0 asks for the external address and gets 12 bytes; other opcodes are treated as
    // mapping requests and get 16.
    QByteArray reply(opcode == 0 ? 12 : 16, '\0');
    reply[1] = char(128 + opcode);
    put16(reply, 2, natPmp == NatPmp::Result ? result : 0);
    put32(reply, 4, epochNow());
    if (opcode == 0) {
        for (int i = 0; i < 4; ++i)
            reply[8 + i] = char(external[std::size_t(i)]);
        return reply;
    }
    const bool deleting = request.mid(8, 4) == QByteArray(4, '\0');
    reply.replace(8, 2, request.mid(4, 2)); // the internal port
    // A deletion is confirmed with external port 0 and lifetime 0, while the internal port is
    // still echoed.
    put16(reply, 10, deleting ? 0 : grantedPort);
    put32(reply, 12, deleting ? 0 : lifetime);
    return reply;
}

} // namespace tolvane::test
