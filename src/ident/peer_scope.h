#pragma once
// Whom the answering narrowed to peers names: a querier is a peer while this
// machine holds an established TCP connection that it opened to the
// querier's address, on any ports (net/connection_lookup.h): connections
// the querier opened to one of our listeners do not count, nor its own on
// the ident port, and a link-local address counts only on its interface.
//
// A query whose ports name such a connection exactly is decided by that
// pair alone, in microseconds, at once. Any other needs the remote
// addresses of all the machine's outbound connections: a walk of the
// kernel's whole table, milliseconds, read a piece per turn of the event
// loop so that other events go on meanwhile. So one walk serves many
// queries. The connection a server asks about is made before that server
// connects back to the ident port, so a walk that began after a query's
// slot was taken has seen that connection if it was still there: a query
// whose slot was taken before the latest finished walk began is answered
// from that walk; any other waits (Later) for a walk that began after its
// slot was taken, and is handed back to be answered when that walk ends.
// Nothing of the slot is held here: by then it may have been closed, or
// taken again, which the one answering it checks.
//
// Walks are rationed, so that a flood of queries from strangers cannot keep
// the event loop walking: the next walk begins MinWalkGap after the last
// one began, or WalkShare times as long as that walk's reads held the loop
// if that is later, so walks hold the loop a quarter of its time at most.
// The queries that waited for a walk are handed back HandBackPerTurn a turn
// of the loop, so that a flood's hundreds hold up no other event for long.
//
// A lookup the kernel refuses makes every query it would decide a
// stranger's, and is told once to `complaints`: the scope is never widened.
// Whether the scope can be judged (the kernel answers) is reported to
// `judgeableChanged` on each change, so that the user can see it.

#include "ident/query_answer.h"
#include "ident/slot_table.h"
#include "net/connection_lookup.h"
#include "net/peer_address.h"
#include "net/reactor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

namespace ident {

class PeerScope {
public:
    // A walk takes about 2 ms on a quiet machine, 8 to 16 ms under load.
    // Walks at least 20 ms apart hold a quiet machine's loop a tenth of its
    // time at most under a flood, and keep a query that waits for one under
    // 20 ms late; WalkShare caps the share at a quarter where walks are slow.
    static constexpr std::chrono::milliseconds MinWalkGap{20};
    static constexpr int WalkShare = 4;
    static constexpr std::size_t HandBackPerTurn = 32;

    // `answerDeferred` runs from the event loop, once for each deferral, with
    // the deferred slot's number, after the walk it waited for. The table is
    // opened at once: whether it can be judged is known from the start.
    PeerScope(net::Reactor &reactor, const SlotTable &slotTable, std::unique_ptr<net::ConnectionTable> table,
              std::ostream &complaints, std::function<void(std::int16_t)> answerDeferred,
              std::function<void(bool)> judgeableChanged);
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
    // Later: asked again after the walk it waits for, the query is decided.
    ScopeVerdict judge(const Query &query);

    // Whether the kernel answered the latest lookup of each kind (the exact
    // one and the walk).
    bool judgeable() const { return m_judgeable; }

    // For the slots' ranking under pressure: whether the latest walk found
    // a connection with `address`; and a walk now, when one is due, none is
    // timed for deferred queries and a slot was taken since the latest, so
    // that the ranking sees fresh peers. Only here is a walk read to its
    // end at once rather than a piece a turn: which connection yields is
    // decided now. The ration bounds these walks as it bounds the others.
    bool isKnownPeer(const net::PeerAddress &address) const { return m_peersKnown && m_peers.count(address); }
    void walkIfDue();

    // Tests widen the gap to hold queries deferred; and count the walks.
    void setMinimumGap(std::chrono::milliseconds gap) { m_minimumGap = gap; }
    int walkCount() const { return m_walkCount; }

private:
    void walkWhenDue();
    void beginWalk();
    void walkEnded(net::ConnectionTable::Walk walk);
    void handBack();
    // Tells a refusal once, and a change of judgeable().
    void noteKernel();

    net::Reactor &m_reactor;
    const SlotTable &m_slots;
    std::ostream &m_complaints;
    std::function<void(std::int16_t)> m_answerDeferred;
    std::function<void(bool)> m_judgeableChanged;
    net::ConnectionTable::RemoteAddresses m_peers; // as the latest finished walk found them
    bool m_peersKnown = false;                     // the latest walk was not refused
    std::uint64_t m_walkCovers = 0;                // the latest take before the latest finished walk
    bool m_walking = false;
    std::uint64_t m_walkingCovers = 0; // the same for the walk under way
    net::Reactor::Clock::time_point m_walkBegan{};
    net::Reactor::Clock::time_point m_nextWalkDue{};
    std::chrono::milliseconds m_minimumGap = MinWalkGap;
    std::optional<net::Reactor::TimerId> m_walkTimer;
    std::vector<std::int16_t> m_deferred;   // waiting for the walk under way or the next
    std::vector<std::int16_t> m_handingBack; // their walk has ended
    std::optional<net::Reactor::TimerId> m_handBackTimer;
    bool m_finishingWalk = false; // within walkIfDue's finishWalk()
    int m_walkCount = 0;
    bool m_exactAnswered = true;
    bool m_walkAnswered = true;
    bool m_judgeable = true;
    bool m_refusalTold = false;
    // Last: destroyed first, with any walk under way and its callback.
    std::unique_ptr<net::ConnectionTable> m_table;
};

} // namespace ident
