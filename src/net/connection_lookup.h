#pragma once
// Which remote addresses this machine holds established TCP connections
// with that it opened itself, asked of the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) through libmnl.
//
// A connection counts only from the side that connected out: one whose
// local address and port belong to a listening socket of this machine was
// accepted (or still waits in that listener's queue), so its remote end is
// a machine that connected in, and it never counts. A program that
// connects out from a port that also listens is taken for inbound too.
// Connections with the ignored port (the ident port) at either end never
// count. An IPv4 peer held by an IPv6 (dual-stack) socket IPv4-mapped is
// an IPv4 address; a link-local one is matched within its interface only.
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
//   kernel, at most ReplyTimeout.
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
    // Reads the walk in progress, if any, to its end now, waiting on the
    // kernel at most until the walk's deadline; its `done` runs from within
    // this call. For a decision that cannot wait for the loop (which
    // connection yields when the process is out of descriptors). A table
    // whose walks end of themselves has nothing to do.
    virtual void finishWalk() {}
    // Why the last Refused answer, or refused walk, was refused.
    virtual const QString &refusal() const = 0;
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
    void finishWalk() override;
    const QString &refusal() const override { return m_refusal; }

    static constexpr std::chrono::milliseconds ReplyTimeout{500};
    static constexpr std::chrono::milliseconds WalkTimeout{5000};
    // The kernel never sends a dump datagram larger than this, so no read
    // is cut; a walk reads one a turn.
    static constexpr std::size_t BufferSize = 32768;

    // The listening sockets' local ends, by port: an unspecified address
    // for one bound to every address.
    using Listeners = std::unordered_multimap<std::uint16_t, PeerAddress>;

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
    // Asks for the one socket the kernel finds for the pair: 1 when it is
    // in `state`, 0 when it is not or there is none, -1 when the exchange
    // failed, -1 - errno for an error reply.
    int lookUpOne(const Endpoint &local, const Endpoint &remote, int state);
    void refuse(const char *what, int error);
    // Whether a listener of `listeners` owns the local end `local`.
    static bool isListening(const Listeners &listeners, const Endpoint &local);

    // The walk: a dump of the listeners, then one of the established
    // connections, each read one datagram a turn.
    class WalkChannel;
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

    Phase m_phase = Phase::Idle;
    WalkDone m_walkDone;
    Listeners m_walkListeners;
    RemoteAddresses m_walkPeers;
    Reactor::Clock::duration m_walkBusy{};
    std::optional<Reactor::TimerId> m_walkDeadline;
};

} // namespace net
