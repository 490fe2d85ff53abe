/*
 * Plays a router that answers PCP and NAT-PMP requests over loopback UDP. A socket notifier calls
 * onReadable() from the Qt event loop, so the test must let events run for anything to be
 * answered. The first byte of a datagram picks the protocol, 2 for PCP and 0 for NAT-PMP; the
 * request is recorded, then a reply is built from the public fields as they stand at that moment.
 * A second socket sends the PCP replies that must seem to come from someone else, and the last PCP
 * answer and its asker are kept for repeating.
 */
#include "fake_gateway.h"

#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

// Binding with port 0 lets the kernel pick a free port, which getsockname() then reads back. The
// caller owns the descriptor; port may be null when the number is of no interest.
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

// Writes in network byte order, high byte first: 0x1234 becomes 12 34. The array must already
// reach at + 1.
void put16(QByteArray &bytes, int at, std::uint32_t value)
{
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value);
}

void put32(QByteArray &bytes, int at, std::uint32_t value)
{
    put16(bytes, at, value >> 16);
    put16(bytes, at + 2, value & 0xffff);
}

} // namespace

FakeGateway::FakeGateway()
{
    m_fd = loopbackUdpSocket(&m_port);
    // Has the same address as the gateway but another port, so a client can tell its datagrams
    // apart only by checking the full source.
    m_stranger = loopbackUdpSocket(nullptr);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { onReadable(); });
}

FakeGateway::~FakeGateway()
{
    // The notifier goes first, since it must not watch a descriptor that is already closed.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    ::close(m_stranger);
}

void FakeGateway::onReadable()
{
    char buffer[2048];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t size = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
    // Drops errors and empty datagrams, so request[0] below always exists.
    if (size <= 0)
        return;
    const QByteArray request(buffer, int(size));
    if (request[0] == 2) {
        pcpRequests << request;
        if (pcp != Pcp::Silent) {
            // A NAT-PMP gateway answers with its version alone.
            m_lastPcpAnswer = pcp == Pcp::NatPmpOnly ? QByteArray::fromHex("0081000100001234") : pcpReply(request);
            m_lastPcpAsker = from;
            reply(m_lastPcpAnswer, &from, fromSize, pcp == Pcp::StrangerGrants);
        }
        // Comes after the reply, which is sent through this very socket.
        if (natPmp == NatPmp::Closed) {
            m_notifier.reset();
            ::close(m_fd);
            // Keeps the destructor from closing a descriptor number that may by then belong to
            // something else.
            m_fd = -1;
        }
    } else if (request[0] == 0) {
        natPmpRequests << request;
        QByteArray answer = natPmpReply(request);
        // Cuts a mapping reply from 16 to 15 bytes. The 12-byte address reply stays whole, so the
        // client gets past that step and meets the short grant.
        if (natPmp == NatPmp::ShortGrant && answer.size() == 16)
            answer.chop(1);
        if (natPmp != NatPmp::Silent)
            reply(answer, &from, fromSize);
    }
}

void FakeGateway::reply(const QByteArray &message, const void *to, unsigned toSize, bool fromStranger)
{
    const int fd = fromStranger ? m_stranger : m_fd;
    ::sendto(fd, message.constData(), std::size_t(message.size()), 0, static_cast<const sockaddr *>(to), toSize);
}

void FakeGateway::repeatLastPcpAnswer()
{
    reply(m_lastPcpAnswer, &m_lastPcpAsker, sizeof m_lastPcpAsker, pcp == Pcp::StrangerGrants);
}

// Fewer than four parts leave the remaining octets as they were, and a part that is no number
// becomes 0.
void FakeGateway::setExternal(const QString &dotted)
{
    const QStringList octets = dotted.split('.');
    for (int i = 0; i < 4 && i < octets.size(); ++i)
        external[std::size_t(i)] = std::uint8_t(octets[i].toUInt());
}

std::uint16_t FakeGateway::freeUdpPort()
{
    std::uint16_t port = 0;
    ::close(loopbackUdpSocket(&port));
    return port;
}

// A bare 24-byte PCP header: version 2, opcode 0 with the response bit 0x80, and the epoch at
// offset 8.
QByteArray FakeGateway::pcpAnnouncement(std::uint32_t epoch)
{
    QByteArray message(24, '\0');
    message[0] = 2;
    message[1] = char(0x80);
    put32(message, 8, epoch);
    return message;
}

QByteArray FakeGateway::natPmpAnnouncement(std::uint32_t epoch)
{
    QByteArray message(12, '\0');
    message[1] = char(128);
    put32(message, 4, epoch);
    message[8] = 11;
    message[11] = 1;
    return message;
}

void FakeGateway::sendTo(std::uint16_t port, const QByteArray &datagram, const char *fromAddress)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, fromAddress, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.constData(), std::size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
}

QByteArray FakeGateway::pcpReply(const QByteArray &request) const
{
    // Starting from a copy echoes the nonce, protocol and internal port, which a client matches
    // against its request. The request must be a full 60-byte MAP message, as offsets up to 59 are
    // written.
    QByteArray reply = request;
    reply[1] = char(request[1] | 0x80);
    reply[3] = char(pcp == Pcp::Result ? result : 0);
    // A requested lifetime of zero asks for the mapping to be removed, and is answered with zero.
    const bool deleting = request.mid(4, 4) == QByteArray(4, '\0');
    put32(reply, 4, deleting ? 0 : lifetime);
    put32(reply, 8, epoch);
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
    // Opcode 0 asks for the external address and gets 12 bytes; a mapping request gets 16. The
    // reply's opcode is the request's plus 128, so 1 gives 129.
    QByteArray reply(opcode == 0 ? 12 : 16, '\0');
    reply[1] = char(128 + opcode);
    put16(reply, 2, natPmp == NatPmp::Result ? result : 0);
    put32(reply, 4, epoch);
    if (opcode == 0) {
        for (int i = 0; i < 4; ++i)
            reply[8 + i] = char(external[std::size_t(i)]);
        return reply;
    }
    const bool deleting = request.mid(8, 4) == QByteArray(4, '\0');
    reply.replace(8, 2, request.mid(4, 2)); // the internal port
    put16(reply, 10, deleting ? 0 : grantedPort);
    put32(reply, 12, deleting ? 0 : lifetime);
    return reply;
}

} // namespace tolvane::test
