#pragma once
// Whom the answering narrowed to peers names: a querier is a peer while this
// machine holds an established TCP connection with its address, on any
// ports, its own connections on the ident port left out.
//
// A query whose ports name one of this machine's connections exactly is
// decided by that pair alone (net/connection_lookup.h), in microseconds. Any
// other needs the remote addresses of all the machine's connections: a walk
// of the kernel's whole table, milliseconds. So one walk serves many
// queries. The connection a server asks about is made before that server
// connects back to the ident port, so a walk that began after a query's
// slot was taken has seen that connection if it was still there: a query
// whose slot was taken before the latest walk began is answered from that
// walk, one taken after it waits for the next.
//
// Walks are rationed, so that a flood of queries from strangers cannot keep
// the event loop walking: the next walk is due MinWalkGap after the last one
// began, or WalkShare times as long as that walk took if that is later, so
// walks hold the loop a quarter of its time at most. A query that needs a
// walk not yet due is deferred; the walk runs from a reactor timer and hands
// back each deferred slot to be answered. Nothing of the slot is held here:
// by then it may have been closed, or taken again, which the one answering
// it checks.
//
// A walk the kernel refuses makes every query it would decide a stranger's,
// and is told once to `complaints`: the scope is never widened.

#include "ident/slot_table.h"
#include "net/connection_lookup.h"
#include "net/peer_address.h"
#include "net/reactor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

namespace ident {

class PeerScope {
public:
    enum class Verdict { Peer, Stranger, Deferred };

    // A walk takes about 2 ms on a quiet machine, 8 to 16 ms under load.
    // Walks at least 20 ms apart hold a quiet machine's loop a tenth of its
    // time at most under a flood, and keep a query that waits for one under
    // 20 ms late; WalkShare caps the share at a quarter where walks are slow.
    static constexpr std::chrono::milliseconds MinWalkGap{20};
    static constexpr int WalkShare = 4;

    // `answerDeferred` runs from the event loop, once for each deferral, with
    // the deferred slot's number, after the walk it waited for.
    PeerScope(net::Reactor &reactor, const SlotTable &slotTable, std::uint16_t identPort, std::ostream &complaints,
              std::function<void(std::int16_t)> answerDeferred);
    ~PeerScope();
    PeerScope(const PeerScope &) = delete;
    PeerScope &operator=(const PeerScope &) = delete;

    struct Query {
        std::int16_t slot;
        net::PeerAddress querier;
        std::optional<net::PeerAddress> local; // the slot's own address
        double ourPort;
        double theirPort;
    };
    // Deferred: asked again after the next walk, the query is decided.
    Verdict judge(const Query &query);

    // For the slots' ranking under pressure: whether the latest walk found
    // a connection with `address`; and a walk now, when one is due, none is
    // timed for deferred queries and a slot was taken since the latest, so
    // that the ranking sees fresh peers.
    bool isKnownPeer(const net::PeerAddress &address) const { return m_peersKnown && m_peers.count(address); }
    void walkIfDue();

    // Tests widen the gap to hold queries deferred; and count the walks.
    void setMinimumGap(std::chrono::milliseconds gap) { m_minimumGap = gap; }
    int walkCount() const { return m_walkCount; }

private:
    void walk();
    void runDeferredWalk();
    void tellRefusal();

    net::Reactor &m_reactor;
    const SlotTable &m_slots;
    std::ostream &m_complaints;
    std::function<void(std::int16_t)> m_answerDeferred;
    net::ConnectionLookup m_lookup;
    net::ConnectionLookup::RemoteAddresses m_peers; // as the latest walk found them
    bool m_peersKnown = false;                      // the latest walk was not refused
    std::uint64_t m_walkCovers = 0;                 // the latest take before the latest walk
    net::Reactor::Clock::time_point m_nextWalkDue{};
    std::chrono::milliseconds m_minimumGap = MinWalkGap;
    std::optional<net::Reactor::TimerId> m_walkTimer;
    std::vector<std::int16_t> m_deferred;
    int m_walkCount = 0;
    bool m_refusalTold = false;
};

} // namespace ident
