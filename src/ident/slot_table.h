#pragma once
// The table of connection slots: the socket array Socket2, whose elements
// 1 .. limit are the slots, each absent, connected or free. Each element
// carries its slot's row: the line collected so far, its idle timer and its
// place among the slots of its peer's source. One row per connection,
// made and freed with its socket.
//
// A slot is connected from take() to free() or release(). take() follows
// the accept of the lowest number that is free or absent (an absent one is
// created first: count() rises); free() keeps the closed slot's number for
// the next connection; release() destroys it (count() falls).
//
// A connected slot waits for its line. When a connection needs room, the
// slot that yields is the oldest waiting slot of the source that holds the
// most (of two holding as many, the one whose oldest has waited longer):
// one source can then only push out its own connections while it holds
// more than any other. A source is an IPv4 address (carrier NAT puts many
// real users behind one), or an IPv6 /64: one subscriber is given a whole
// prefix, so its addresses count as one. The slots of each source are kept
// in the order they were taken, and the sources ranked by what they hold,
// so the slot is found at once.
//
// With a peer test (setPeerTest), a source that is no peer yields before
// any that is: a source is a peer once the test said so of the address of
// a slot it took, or of its oldest slot when that was about to yield. The
// test is asked again only of a source not yet known as a peer, so each
// source is promoted at most once while it holds slots. Every operation
// costs O(log n) in the number of slots or of sources, amortised over the
// promotions.

#include "ident/query_answer.h"
#include "net/peer_address.h"
#include "net/reactor.h"
#include "net/socket_array.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace ident {

class SlotTable {
public:
    enum class State { Absent, Connected, Free };

    // `onIdle` runs for a slot still connected `idleTimeout` after it was
    // taken.
    SlotTable(net::Reactor &reactor, std::int16_t limit, std::chrono::milliseconds idleTimeout,
              std::function<void(std::int16_t)> onIdle);
    ~SlotTable();
    SlotTable(const SlotTable &) = delete;
    SlotTable &operator=(const SlotTable &) = delete;

    // The array whose elements are the slots; element 0 is not one.
    net::SocketArray &sockets() { return m_sockets; }
    const net::SocketArray &sockets() const { return m_sockets; }

    // The lowest number that is free or absent; none when all up to the
    // limit are connected.
    std::optional<std::int16_t> lowestAvailable() const;
    // The connected slot that yields when a connection needs room (above);
    // none when no slot is connected.
    std::optional<std::int16_t> yieldingSlot();

    // Whether this machine holds a connection with an address; empty: no
    // source is a peer, and all are ranked alike.
    using PeerTest = std::function<bool(const net::PeerAddress &)>;
    void setPeerTest(PeerTest isPeer) { m_isPeer = std::move(isPeer); }

    // The source whose slots count together: the address itself for IPv4,
    // its /64 prefix for IPv6.
    static net::PeerAddress sourceOf(const net::PeerAddress &address);

    // Marks slot n connected with an empty line, its peer at the accepted
    // connection's address, and starts its idle timer. Precondition: n was
    // available and its element exists. An element whose accept found no
    // connection stays free.
    void take(std::int16_t n);
    // Connected -> free; a slot that is not connected is left as it is.
    void free(std::int16_t n);
    // Connected or free -> absent: ends it as free() does, then destroys
    // its element.
    void release(std::int16_t n);

    State state(std::int16_t n) const;
    // The line of a connected slot.
    QueryLineCollector &line(std::int16_t n) { return m_sockets.row(n).line; }
    // Takes are numbered in order, from 1: a connected slot's number, and
    // the number of the latest take (0 before the first).
    std::uint64_t takenSerial(std::int16_t n) const { return m_sockets.row(n).taken; }
    std::uint64_t latestTaken() const { return m_lastTaken; }
    // The slots that exist, free or connected.
    int count() const { return m_sockets.count() - 1; }
    // One past the highest number ever taken: the slots lie below it.
    int end() const { return m_sockets.end(); }

    void setLimit(std::int16_t limit) { m_limit = limit; }
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

private:
    // The connected slots of one source, oldest first, linked through
    // their numbers (0, the listener's, links nothing).
    struct Holder {
        bool peer = false;
        int count = 0;
        std::int16_t oldest = 0;
        std::int16_t newest = 0;
    };
    using Holders = std::unordered_map<net::PeerAddress, Holder>;

    // A holder's place in the ranking: strangers before peers, then most
    // slots first, then the one whose oldest slot was taken first.
    struct Rank {
        bool peer;
        int count;
        std::uint64_t oldestTaken;
        std::int16_t oldest;
        bool operator<(const Rank &other) const
        {
            if (peer != other.peer)
                return !peer;
            return count != other.count ? count > other.count : oldestTaken < other.oldestTaken;
        }
    };

    struct Slot {
        QueryLineCollector line;
        // While connected: its source's entry (stable in an unordered map
        // until erased), when it was taken, and its neighbours by age among
        // its source's slots.
        Holders::value_type *holder = nullptr;
        std::uint64_t taken = 0;
        std::int16_t older = 0;
        std::int16_t newer = 0;
        // When it falls idle, and its neighbours in the queue of every
        // connected slot by that time.
        net::Reactor::Clock::time_point idleAt{};
        std::int16_t idleBefore = 0;
        std::int16_t idleAfter = 0;
    };

    void joinHolder(std::int16_t n, const net::PeerAddress &peer);
    void leaveHolder(std::int16_t n);
    Rank rankOf(const Holder &holder) const;
    // The idle queue: one reactor timer for its first slot, so that a slot
    // costs no timer of its own. Slots join it in the order they fall idle.
    void joinIdleQueue(std::int16_t n);
    void leaveIdleQueue(std::int16_t n);
    void armIdleTimer();
    void closeIdleSlots();
    void setAvailable(std::int16_t n, bool available);

    net::Reactor &m_reactor;
    std::int16_t m_limit;
    std::chrono::milliseconds m_idleTimeout;
    // Held once here, so that a slot's timer holds only its number.
    std::function<void(std::int16_t)> m_onIdle;
    net::SocketArrayOf<Slot> m_sockets;
    // A bit for each free or absent number below end(): the lowest is found
    // by a scan of at most 512 words, and marking one allocates nothing.
    std::vector<std::uint64_t> m_available;
    std::uint64_t m_lastTaken = 0;
    std::int16_t m_firstIdle = 0; // 0: the queue is empty
    std::int16_t m_lastIdle = 0;
    std::optional<net::Reactor::TimerId> m_idleTimer;
    Holders m_holders;   // only sources that hold a connected slot
    std::set<Rank> m_ranking; // one per holder
    PeerTest m_isPeer;
};

} // namespace ident
