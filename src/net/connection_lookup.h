#pragma once
// Which remote addresses this machine holds established TCP connections
// with that this user opened, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) through libmnl.
//
// Who opened a connection (OutboundRule, one rule for both kinds of
// lookup): a connection counts as opened here by this user when
// - the socket is owned by the user this process runs as (idiag_uid): a
//   connection of root's daemons or of another account makes no peer;
// - its local port lies in the kernel's ephemeral range
//   (/proc/sys/net/ipv4/ip_local_port_range, read again at each walk),
//   where connect() picks the port of a socket not bound before: a
//   connection accepted by a listener on a fixed port stays inbound once
//   that listener has closed (a one-shot listener), so a client that binds
//   a fixed local port outside the range makes no peer either;
// - no listening socket of its family holds its local address and port:
//   an IPv4 connection is held by an IPv4 listener or by an IPv6 one that
//   is not IPv6-only, an IPv6 connection by an IPv6 listener; such a
//   connection was accepted or waits in the listener's queue;
// - and no earlier walk saw it inbound, while its listener still listened
//   (remembered by the socket's cookie for as long as it lives).
// Connections with the ignored port (the ident port) at either end never
// count. An IPv4 peer held by an IPv6 (dual-stack) socket IPv4-mapped is an
// IPv4 address; a link-local one is matched within its interface only.
//
// ConnectionTable is what a caller asks; ConnectionLookup asks the kernel,
// on netlink sockets opened by open() (or the first lookup) and kept, so
// that a flood that takes every other descriptor cannot keep the lookup
// from the kernel. Two kinds of lookup:
//
// - holdsOutbound(local, remote): the one connection between two endpoints,
//   found by the kernel's hash of the four values (and the interface of a
//   link-local pair), then the listener, if any, that owns its local end,
//   found by the kernel's hash too: microseconds, as cheap with a large
//   table as with a small one. It waits on no network, only on the
//   kernel, at most ReplyTimeout (a signal that interrupts the wait is
//   waited through).
// - beginWalk(done): the remote address of every connection that counts,
//   on any ports. The kernel walks every bucket of its table, which it
//   sizes by the machine's memory, and every connection in it, TIME-WAIT
//   included: milliseconds. It asks for the listeners first, then for the
//   established connections. The walk never holds the event loop: its
//   dump is read from the reactor, one read of at most BufferSize bytes (a
//   few hundred connections) per turn of the loop, and other events are
//   handled between reads. `done` runs from the loop once the walk has
//   ended, with what it found and how long its reads held the loop. One walk
//   at a time; a walk the kernel has not finished in WalkTimeout is refused.
//
// Where the kernel refuses (no diagnostics socket, an error reply, no reply
// in time) the answer is Refused with the reason; the socket is opened anew
// by the next lookup.

#include "net/peer_address.h"
#include "net/reactor.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace net {

class ConnectionTable {
public:
    enum class Answer { Held, NotHeld, Refused };

    struct Endpoint {
        PeerAddress address;
        std::uint16_t port = 0;
    };

    using RemoteAddresses = std::unordered_set<PeerAddress>;

    struct Walk {
        bool refused = false;
        RemoteAddresses peers; // empty when refused: a walk cut short would name too few
        Reactor::Clock::duration busy{}; // how long its reads held the event loop
    };
    using WalkDone = std::function<void(Walk)>;

    virtual ~ConnectionTable() = default;

    // Makes ready for lookups; false when the kernel refuses (refusal()).
    virtual bool open() = 0;
    // Whether this machine opened a connection from `local` to `remote`
    // that is established now.
    virtual Answer holdsOutbound(const Endpoint &local, const Endpoint &remote) = 0;
    // Precondition: no walk is in progress. `done` is never run from
    // within this call.
    virtual void beginWalk(WalkDone done) = 0;
    // Why the last Refused answer, or refused walk, was refused.
    virtual const QString &refusal() const = 0;
};

// The rule above, apart from the kernel, so that both lookups apply the
// same one (and tests can ask it of sockets of their own making).
struct OutboundRule {
    // A listening socket as a walk sees it: its local address (an
    // IPv4-mapped one as IPv4), and whether it takes IPv4 connections as
    // well (an IPv6 socket bound to every address, not IPv6-only).
    struct Listener {
        PeerAddress address;
        bool alsoIPv4 = false;
        // A listening socket of `socketFamily` bound to `address`.
        static Listener of(int socketFamily, const PeerAddress &address, bool ipv6Only);
    };
    using Listeners = std::unordered_multimap<std::uint16_t, Listener>;

    std::uint32_t user = 0;
    // The kernel's ephemeral range, as it stands where nothing changed it.
    std::uint16_t firstEphemeral = 32768;
    std::uint16_t lastEphemeral = 60999;

    // Whether a connection of `owner` from local port `port` may count;
    // what remains is whether a listener holds it or a walk saw it inbound.
    bool mayCount(std::uint32_t owner, std::uint16_t port) const
    {
        return owner == user && port >= firstEphemeral && port <= lastEphemeral;
    }
    // Whether a listener of `listeners` holds the local end of a connection
    // at `address`:`port`, by the connection's family.
    static bool listened(const Listeners &listeners, const PeerAddress &address, std::uint16_t port);
    // Reads the range from the kernel; false (the range unchanged) when it
    // cannot be read.
    bool readEphemeralRange();
};

class ConnectionLookup : public ConnectionTable {
public:
    explicit ConnectionLookup(Reactor &reactor, std::uint16_t ignoredPort);
    ~ConnectionLookup() override;
    ConnectionLookup(const ConnectionLookup &) = delete;
    ConnectionLookup &operator=(const ConnectionLookup &) = delete;

    bool open() override;
    Answer holdsOutbound(const Endpoint &local, const Endpoint &remote) override;
    void beginWalk(WalkDone done) override;
    const QString &refusal() const override { return m_refusal; }

    static constexpr std::chrono::milliseconds ReplyTimeout{500};
    static constexpr std::chrono::milliseconds WalkTimeout{5000};
    // The kernel never sends a dump datagram larger than this, so no read
    // is cut; a walk reads one a turn.
    static constexpr std::size_t BufferSize = 32768;

private:
    enum class Phase { Idle, Listeners, Connections };

    // The socket for one-reply lookups, blocking with ReplyTimeout, and the
    // one for walks, non-blocking on the reactor.
    bool openExactSocket();
    bool openWalkSocket();
    void closeExactSocket();
    void closeWalkSocket();

    // Sends the request for one socket built in m_buffer on the exact socket
    // and reads its reply, the socket reported given to onMessage. The errno
    // of an error reply, 0 when there was none, -1 when the exchange failed
    // (refusal() says why).
    int exchange(int (*onMessage)(const nlmsghdr *, void *), void *data);
    // The one socket the kernel finds for a pair, when it is in the state
    // asked for: its owner and cookie.
    struct Found {
        int state = 0;
        bool found = false;
        std::uint32_t owner = 0;
        std::uint64_t cookie = 0;
    };
    // Asks for the one socket the kernel finds for the pair, `found` set
    // when it is in `found.state`: 0, -1 when the exchange failed, errno
    // for an error reply (ENOENT: there is none).
    int lookUpOne(const Endpoint &local, const Endpoint &remote, Found &found);
    void refuse(const char *what, int error);

    // The walk: a dump of the listeners, then one of the established
    // connections, each read one datagram a turn.
    class WalkChannel;
    // Sends the request of `phase` and enters it; false (refusal() says
    // why) when it could not be sent.
    bool sendWalkRequest(Phase phase);
    void readWalk();
    void collectOutbound(const nlmsghdr *message);
    void endWalk(bool refused);

    Reactor &m_reactor;
    std::uint16_t m_ignoredPort;
    mnl_socket *m_exact = nullptr;
    unsigned m_exactPortId = 0;
    mnl_socket *m_walker = nullptr;
    unsigned m_walkerPortId = 0;
    std::unique_ptr<WalkChannel> m_walkChannel; // watches m_walker
    unsigned m_sequence = 0;     // of the latest request on either socket
    unsigned m_walkSequence = 0; // of the walk's request under way
    std::vector<char> m_buffer;
    std::vector<char> m_walkBuffer;
    QString m_refusal;

    OutboundRule m_rule;
    // The cookies of the connections of this user that the latest walk saw
    // inbound, or that an earlier one did and it saw still there.
    std::unordered_set<std::uint64_t> m_seenInbound;

    Phase m_phase = Phase::Idle;
    WalkDone m_walkDone;
    OutboundRule::Listeners m_walkListeners;
    RemoteAddresses m_walkPeers;
    std::unordered_set<std::uint64_t> m_walkInbound;
    Reactor::Clock::duration m_walkBusy{};
    std::optional<Reactor::TimerId> m_walkDeadline;
};

} // namespace net
