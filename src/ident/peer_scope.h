#pragma once
// Whom the answering narrowed to peers names: a querier is a peer while this
// user holds an established TCP connection that it opened to the
// querier's address, on any ports (net/connection_lookup.h says exactly
// which connections count): connections the querier opened to one of our
// listeners do not count, nor its own on the ident port, nor another
// user's, and a link-local address counts only on its interface.
//
// The verdict belongs to the query line being answered, and to the
// connections established when it arrived: a query whose ports name such a
// connection exactly is decided by that pair alone, in microseconds, at
// once. Any other needs the remote addresses of all the user's outbound
// connections: a walk of the kernel's whole table, milliseconds, read a
// piece per turn of the event loop so that other events go on meanwhile.
// Such a query waits (Later) for a walk that began after its line arrived,
// never an earlier one's answer, and is handed back with that walk's
// verdict when it ends. So one walk serves every line that came before it
// began. What is kept of the slot is its number and its take (the slot
// may have been closed, or taken again, by then, which the one answering
// it checks).
//
// Walks are rationed, so that a flood of queries from strangers cannot keep
// the event loop walking: the next walk begins MinWalkGap after the last
// one began, or WalkShare times as long as that walk's reads held the loop
// if that is later, so walks hold the loop a quarter of its time at most.
// The queries that waited for a walk are handed back HandBackPerTurn a turn
// of the loop, so that a flood's hundreds hold up no other event for long.
//
// Under pressure the slots yield strangers first (slot_table.h), from what
// is already known: the peers the latest walk found, and its age. Nothing
// is read to its end for that. A slot's source is known for a stranger
// when the latest walk that ended began after the slot was taken, or less
// than KnownPeersAge ago; until then it is not taken for one (knowsOf), and
// the walk under way tells soon. So that what is known follows the slots'
// sources, a walk begins when one is due by the ration and a slot was
// taken since the latest began: under pressure at once, else on a take
// once what is known is KnownPeersAge old (queries keep it fresher than
// that as it is). Where the kernel refuses the walk, no one is a peer and
// every source is known for a stranger.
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
    static constexpr std::chrono::milliseconds KnownPeersAge{1000};

    // `answerDeferred` runs from the event loop, once for each deferral,
    // with the deferred slot's number and take (SlotTable::takenSerial) and
    // the verdict of the walk it waited for. The table is opened at once:
    // whether it can be judged is known from the start.
    using AnswerDeferred = std::function<void(std::int16_t slot, std::uint64_t taken, ScopeVerdict verdict)>;
    PeerScope(net::Reactor &reactor, const SlotTable &slotTable, std::unique_ptr<net::ConnectionTable> table,
              std::ostream &complaints, AnswerDeferred answerDeferred, std::function<void(bool)> judgeableChanged);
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
    // The query line on the slot has just arrived. Later: the verdict comes
    // through answerDeferred.
    ScopeVerdict judge(const Query &query);

    // Whether the kernel answered the latest lookup of each kind (the exact
    // one and the walk).
    bool judgeable() const { return m_judgeable; }

    // For the slots' ranking under pressure: whether the latest walk found
    // a connection with `address`; and the walks that keep it known (above),
    // begun, never read here, after a take and under pressure.
    bool isKnownPeer(const net::PeerAddress &address) const { return m_peersKnown && m_peers.count(address); }
    // Whether what is known tells whether the source of a slot taken as
    // `taken` (SlotTable::takenSerial) is a peer (above).
    bool knowsOf(std::uint64_t taken) const;
    void slotTaken() { refreshPeers(KnownPeersAge); }
    void underPressure() { refreshPeers(std::chrono::milliseconds(0)); }

    // Tests widen the gap to hold queries deferred; and count the walks.
    void setMinimumGap(std::chrono::milliseconds gap) { m_minimumGap = gap; }
    int walkCount() const { return m_walkCount; }

private:
    struct Waiting {
        std::int16_t slot;
        std::uint64_t taken;
        net::PeerAddress querier;
    };
    struct Decided {
        std::int16_t slot;
        std::uint64_t taken;
        ScopeVerdict verdict;
    };

    // Begins a walk when one is due, a slot was taken since the latest
    // began, and that was at least `age` ago.
    void refreshPeers(std::chrono::milliseconds age);
    void walkWhenDue();
    bool walkDue() const;
    void beginWalk();
    void walkEnded(net::ConnectionTable::Walk walk);
    void handBack();
    // Tells a refusal once, and a change of judgeable().
    void noteKernel();

    net::Reactor &m_reactor;
    const SlotTable &m_slots;
    std::ostream &m_complaints;
    AnswerDeferred m_answerDeferred;
    std::function<void(bool)> m_judgeableChanged;
    net::ConnectionTable::RemoteAddresses m_peers; // as the latest finished walk found them
    bool m_peersKnown = false;                     // the latest walk was not refused
    std::uint64_t m_walkCovers = 0;                // the latest take before the latest walk began
    std::uint64_t m_knownCovers = 0;               // the same for the latest walk that ended
    net::Reactor::Clock::time_point m_knownBegan{}; // when that walk began
    bool m_walking = false;
    net::Reactor::Clock::time_point m_walkBegan{};
    net::Reactor::Clock::time_point m_nextWalkDue{};
    std::chrono::milliseconds m_minimumGap = MinWalkGap;
    std::optional<net::Reactor::TimerId> m_walkTimer;
    std::vector<Waiting> m_walkedFor;  // arrived before the walk under way began
    std::vector<Waiting> m_nextWalk;   // arrived since: wait for the next
    std::vector<Decided> m_handingBack; // their walk has ended
    std::optional<net::Reactor::TimerId> m_handBackTimer; // the turn that hands back the rest
    int m_walkCount = 0;
    bool m_exactAnswered = true;
    bool m_walkAnswered = true;
    bool m_judgeable = true;
    bool m_refusalTold = false;
    // Last: destroyed first, with any walk under way and its callback.
    std::unique_ptr<net::ConnectionTable> m_table;
};

} // namespace ident
