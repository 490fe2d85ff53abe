#pragma once
// Which remote addresses this machine holds established TCP connections
// with, asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) through libmnl.
//
// One request a lookup, on a netlink socket opened with the lookup and
// kept: a flood that takes every other descriptor cannot then keep the
// lookup from the kernel. Two kinds of lookup:
//
// - collectRemoteAddresses(into): the remote address of every established
//   connection, on any ports. The request carries a bytecode that leaves out,
//   in the kernel, every connection with the ignored port at either end. The
//   one request walks the IPv4 and the IPv6 sockets alike, and an IPv4 peer
//   held by an IPv6 (dual-stack) socket IPv4-mapped is collected as IPv4.
//   The kernel walks every bucket of its table of connections, which it
//   sizes by the machine's memory, not by what is open: on a large machine
//   that walk is the cost of the lookup, milliseconds, so one walk should
//   serve many questions.
// - holdsConnection(local, remote): the one connection between two
//   endpoints, found by the kernel's hash of the four values, as cheap with
//   a large table as with a small one.
//
// A lookup reads the kernel's reply to its end before it returns. It waits on
// no network, only on the kernel's walk of its tables, and gives up after
// ReplyTimeout. Where the kernel refuses (no diagnostics socket, an error
// reply, no reply in time) the answer is Refused and refusal() says why; the
// socket is opened anew by the next lookup.

#include "net/peer_address.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace net {

class ConnectionLookup {
public:
    enum class Answer { Held, NotHeld, Refused };

    // Connections with `ignoredPort` at either end never count.
    explicit ConnectionLookup(std::uint16_t ignoredPort);
    ~ConnectionLookup();
    ConnectionLookup(const ConnectionLookup &) = delete;
    ConnectionLookup &operator=(const ConnectionLookup &) = delete;

    struct Endpoint {
        PeerAddress address;
        std::uint16_t port = 0;
    };

    using RemoteAddresses = std::unordered_set<PeerAddress>;

    // Replaces what `into` holds with the remote addresses; false when the
    // kernel refused (refusal() says why), `into` then empty.
    bool collectRemoteAddresses(RemoteAddresses &into);
    Answer holdsConnection(const Endpoint &local, const Endpoint &remote);

    // Why the last Refused answer was refused.
    const QString &refusal() const { return m_refusal; }

    static constexpr std::chrono::milliseconds ReplyTimeout{500};

private:
    bool open();
    void close();
    // Sends the request built in m_buffer and reads its reply to the end,
    // each socket the kernel reports given to onMessage. The errno of an
    // error reply, 0 when there was none, -1 when the exchange failed
    // (refusal() says why).
    int exchange(int (*onMessage)(const nlmsghdr *, void *), void *data);
    Answer refuse(const char *what, int error);

    std::uint16_t m_ignoredPort;
    mnl_socket *m_socket = nullptr;
    unsigned m_portId = 0;
    unsigned m_sequence = 0;
    std::vector<char> m_buffer;
    QString m_refusal;
};

} // namespace net
