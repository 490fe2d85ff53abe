#include "net/connection_lookup.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace net {
namespace {

// The kernel never sends a dump message larger than this, so no read is cut.
constexpr std::size_t BufferSize = 32768;

int addressLength(const PeerAddress &address)
{
    return address.family == AF_INET ? 4 : 16;
}

// The bytecode program, built op by op. Every op is a conditional jump
// forward: by `yes` when its test holds, by `no` when not. A program that
// runs exactly to its end accepts the socket; one that jumps past it
// rejects it. The kernel's check of the program wants each `yes` to step to
// the next op and each rejecting jump to land exactly 4 bytes past the end.
class Bytecode {
public:
    // The port that `code` compares (INET_DIAG_BC_S_EQ the local one,
    // INET_DIAG_BC_D_EQ the remote one) is not `port`.
    void portIsNot(int code, std::uint16_t port)
    {
        // Equal: on to the op that rejects; not equal: over it.
        op(code, PortOpLength, PortOpLength + JumpLength);
        op(INET_DIAG_BC_NOP, 0, port); // the operand of the comparison
        op(INET_DIAG_BC_JMP, JumpLength, Reject);
    }

    // Resolves every rejecting jump, now that the length is known.
    const std::vector<std::uint8_t> &finish()
    {
        for (const std::size_t at : m_rejects) {
            inet_diag_bc_op jump;
            std::memcpy(&jump, m_bytes.data() + at, sizeof jump);
            jump.no = std::uint16_t(m_bytes.size() - at + sizeof jump);
            std::memcpy(m_bytes.data() + at, &jump, sizeof jump);
        }
        return m_bytes;
    }

private:
    static constexpr int Reject = -1;
    static constexpr int PortOpLength = 2 * sizeof(inet_diag_bc_op);
    static constexpr int JumpLength = sizeof(inet_diag_bc_op);

    void op(int code, int yes, int no)
    {
        if (no == Reject)
            m_rejects.push_back(m_bytes.size());
        const inet_diag_bc_op instruction{std::uint8_t(code), std::uint8_t(yes), std::uint16_t(no == Reject ? 0 : no)};
        append(&instruction, sizeof instruction);
    }

    void append(const void *data, std::size_t size)
    {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }

    std::vector<std::uint8_t> m_bytes;
    std::vector<std::size_t> m_rejects;
};

// The bytecode already left out the ignored port: every socket reported
// gives its remote address.
int collectRemoteAddress(const nlmsghdr *message, void *into)
{
    const auto *socket = static_cast<const inet_diag_msg *>(mnl_nlmsg_get_payload(message));
    if (mnl_nlmsg_get_payload_len(message) < sizeof *socket)
        return MNL_CB_OK;
    sockaddr_in6 remote{}; // large enough for either family, read as its own
    remote.sin6_family = socket->idiag_family;
    if (socket->idiag_family == AF_INET)
        std::memcpy(&reinterpret_cast<sockaddr_in *>(&remote)->sin_addr, socket->id.idiag_dst, 4);
    else
        std::memcpy(&remote.sin6_addr, socket->id.idiag_dst, 16);
    if (const std::optional<PeerAddress> address = PeerAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&remote)))
        static_cast<ConnectionLookup::RemoteAddresses *>(into)->insert(*address);
    return MNL_CB_OK;
}

// A lookup of one connection reports it in whatever state it is in.
int countEstablished(const nlmsghdr *message, void *count)
{
    const auto *socket = static_cast<const inet_diag_msg *>(mnl_nlmsg_get_payload(message));
    if (mnl_nlmsg_get_payload_len(message) >= sizeof *socket && socket->idiag_state == TCP_ESTABLISHED)
        ++*static_cast<int *>(count);
    return MNL_CB_OK;
}

// The four values go in the pair's own family; an IPv4 pair also finds an
// IPv6 (dual-stack) socket that holds it IPv4-mapped.
void putAddress(__be32 (&field)[4], const PeerAddress &address)
{
    std::memcpy(field, address.bytes.data(), std::size_t(addressLength(address)));
}

} // namespace

ConnectionLookup::ConnectionLookup(std::uint16_t ignoredPort) : m_ignoredPort(ignoredPort), m_buffer(BufferSize)
{
    open(); // else the first lookup opens it, and says why it cannot
}

ConnectionLookup::~ConnectionLookup()
{
    close();
}

bool ConnectionLookup::open()
{
    m_socket = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    if (!m_socket) {
        refuse("cannot open a socket-diagnostics netlink socket", errno);
        return false;
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(ReplyTimeout);
    const timeval wait{0, suseconds_t(timeout.count())};
    if (::setsockopt(mnl_socket_get_fd(m_socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0
        || mnl_socket_bind(m_socket, 0, MNL_SOCKET_AUTOPID) != 0) {
        refuse("cannot set up the socket-diagnostics netlink socket", errno);
        return false;
    }
    m_portId = mnl_socket_get_portid(m_socket);
    return true;
}

void ConnectionLookup::close()
{
    if (m_socket)
        mnl_socket_close(m_socket);
    m_socket = nullptr;
}

ConnectionLookup::Answer ConnectionLookup::refuse(const char *what, int error)
{
    m_refusal = QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(error)));
    close(); // whatever the kernel still sends belongs to a request given up
    return Answer::Refused;
}

int ConnectionLookup::exchange(int (*onMessage)(const nlmsghdr *, void *), void *data)
{
    auto *request = reinterpret_cast<nlmsghdr *>(m_buffer.data());
    if (mnl_socket_sendto(m_socket, request, request->nlmsg_len) < 0) {
        refuse("cannot send the connection lookup to the kernel", errno);
        return -1;
    }
    const bool dump = request->nlmsg_flags & NLM_F_DUMP;
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(m_socket, m_buffer.data(), m_buffer.size());
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                refuse("the kernel did not answer the connection lookup in time", ETIMEDOUT);
            else
                refuse("cannot read the kernel's answer to the connection lookup", errno);
            return -1;
        }
        errno = 0;
        const int outcome = mnl_cb_run(m_buffer.data(), std::size_t(received), m_sequence, m_portId, onMessage, data);
        if (outcome == MNL_CB_ERROR)
            return errno ? errno : EPROTO;
        // A dump ends with its own message; any other reply is one read.
        if (outcome == MNL_CB_STOP || !dump)
            return 0;
    }
}

bool ConnectionLookup::collectRemoteAddresses(RemoteAddresses &into)
{
    into.clear();
    if (!m_socket && !open())
        return false;

    Bytecode program;
    program.portIsNot(INET_DIAG_BC_S_EQ, m_ignoredPort);
    program.portIsNot(INET_DIAG_BC_D_EQ, m_ignoredPort);
    const std::vector<std::uint8_t> &bytecode = program.finish();

    // The older request form asks for both families in one walk of the
    // kernel's table; the newer one would take a walk for each.
    nlmsghdr *request = mnl_nlmsg_put_header(m_buffer.data());
    request->nlmsg_type = TCPDIAG_GETSOCK;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = ++m_sequence;
    auto *filter = static_cast<inet_diag_req *>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req)));
    filter->idiag_states = 1U << TCP_ESTABLISHED;
    filter->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    filter->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    mnl_attr_put(request, INET_DIAG_REQ_BYTECODE, bytecode.size(), bytecode.data());

    const int error = exchange(collectRemoteAddress, &into);
    if (error != 0) {
        into.clear(); // a walk cut short would name too few
        if (error > 0)
            refuse("the kernel refused the connection lookup", error);
        return false;
    }
    return true;
}

ConnectionLookup::Answer ConnectionLookup::holdsConnection(const Endpoint &local, const Endpoint &remote)
{
    if (local.port == m_ignoredPort || remote.port == m_ignoredPort || local.address.family != remote.address.family)
        return Answer::NotHeld;
    if (!m_socket && !open())
        return Answer::Refused;

    nlmsghdr *request = mnl_nlmsg_put_header(m_buffer.data());
    request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request->nlmsg_flags = NLM_F_REQUEST;
    request->nlmsg_seq = ++m_sequence;
    auto *filter = static_cast<inet_diag_req_v2 *>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
    filter->sdiag_family = std::uint8_t(local.address.family);
    filter->sdiag_protocol = IPPROTO_TCP;
    filter->id.idiag_sport = htons(local.port);
    filter->id.idiag_dport = htons(remote.port);
    putAddress(filter->id.idiag_src, local.address);
    putAddress(filter->id.idiag_dst, remote.address);
    filter->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    filter->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int established = 0;
    const int error = exchange(countEstablished, &established);
    if (error < 0)
        return Answer::Refused;
    if (error == ENOENT) // no socket with these four values
        return Answer::NotHeld;
    if (error > 0)
        return refuse("the kernel refused the connection lookup", error);
    return established > 0 ? Answer::Held : Answer::NotHeld;
}

} // namespace net
