#pragma once
// The table of connection slots: the socket array Socket2, whose elements
// 1 .. limit are the slots, each absent, connected or free. Each element
// carries its slot's row: the line collected so far, its idle timer and its
// place among the slots of its peer's network. One row per connection,
// made and freed with its socket.
//
// A slot is connected from take() to free() or release(). take() follows
// the accept of the lowest number that is free or absent (an absent one is
// created first: count() rises); free() keeps the closed slot's number for
// the next connection; release() destroys it (count() falls).
//
// A connected slot waits for its line. When a connection needs room, the
// slot that yields is found among nested networks of its peers' addresses:
// of the widest networks (an IPv6 /48, an IPv4 /16) the one that holds the
// most slots, within it the narrower network (a /56, a /24) that holds the
// most, within that the narrowest (a /64, one IPv4 address) that holds the
// most, and of that one its oldest slot. Of two networks holding as many,
// the one that has held slots longer without a break yields. So a flood
// spread over many addresses and prefixes of one network is one source,
// and only pushes out its own connections while that network holds more
// than any other; a busy /64 beside it is not the first to go. (A /64 is
// one subscriber's, and carrier NAT puts many users behind one IPv4
// address, so neither is split further.)
//
// With a peer test (setPeerTest), a slot of a stranger yields before any
// peer's: the networks are ranked by the strangers' slots they hold, and
// those holding only peers' after them, by all they hold. A narrowest
// network is a peer's once the test said so of the address of a slot it
// took, or of its oldest slot when that was about to yield; the test is
// asked again only of one not yet known as a peer, so each is promoted at
// most once while it holds slots. Every operation costs O(log n) in the
// number of slots or of networks, amortised over the promotions. A slot's
// row holds no more for the nesting, and a network holding one slot alone
// makes none narrower: a network entry (one in a table and one in a
// ranking) holds a slot itself, or two or more through narrower ones, so
// there are at most two entries a connection, and one for a connection
// alone in its /48 or /16.

#include "ident/query_answer.h"
#include "net/peer_address.h"
#include "net/reactor.h"
#include "net/socket_array.h"

#include <array>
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

    // The nested networks, widest first, of which a slot's peer is one.
    static constexpr int NetworkWidths = 3;
    // The network of `address` at `width` (0 the widest): its prefix of
    // 48, 56 or 64 bits for IPv6, of 16, 24 or 32 for IPv4.
    static net::PeerAddress networkOf(const net::PeerAddress &address, int width);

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
    // A network that holds connected slots.
    struct NetworkKey {
        net::PeerAddress prefix;
        int width;
        bool operator==(const NetworkKey &other) const { return width == other.width && prefix == other.prefix; }
    };
    struct NetworkKeyHash {
        std::size_t operator()(const NetworkKey &key) const noexcept
        {
            return key.prefix.hash() ^ (std::size_t(key.width) * 0x9E3779B97F4A7C15u);
        }
    };
    struct Network;
    using Networks = std::unordered_map<NetworkKey, Network, NetworkKeyHash>;
    using NetworkEntry = Networks::value_type; // stable in an unordered map until erased
    struct Network {
        NetworkEntry *wider = nullptr; // none for the widest
        int held = 0;      // connected slots in it
        int strangers = 0; // of them, those of narrowest networks not known as peers'
        // The take that began its holding slots, this time.
        std::uint64_t since = 0;
        // Where it holds its slots itself (the narrowest, or a wider one
        // holding one slot alone): whether their /64 or address is a peer's,
        // and the slots, oldest first, linked through their numbers (0, the
        // listener's, links nothing); none where narrower networks hold them.
        bool peer = false;
        std::int16_t oldest = 0;
        std::int16_t newest = 0;
    };

    // A network's place among those of its wider one (all the widest
    // together): those holding strangers first, by how many, then those of
    // peers alone, by all they hold; of two alike, the one holding slots
    // longer. One ranking for each width, by the wider network first, so
    // that the networks within one lie together.
    struct Rank {
        const NetworkEntry *wider;
        bool peersOnly;
        int count;
        std::uint64_t since;
        NetworkEntry *network;
        bool operator<(const Rank &other) const
        {
            if (wider != other.wider)
                return std::less<const NetworkEntry *>()(wider, other.wider);
            if (peersOnly != other.peersOnly)
                return !peersOnly;
            if (count != other.count)
                return count > other.count;
            return since != other.since ? since < other.since
                                        : std::less<NetworkEntry *>()(network, other.network);
        }
    };
    using Ranking = std::set<Rank>;

    struct Slot {
        QueryLineCollector line;
        // While connected: the network that holds it (above), when it was
        // taken, and its neighbours by age among that network's slots.
        NetworkEntry *network = nullptr;
        std::uint64_t taken = 0;
        std::int16_t older = 0;
        std::int16_t newer = 0;
        // When it falls idle, and its neighbours in the queue of every
        // connected slot by that time.
        net::Reactor::Clock::time_point idleAt{};
        std::int16_t idleBefore = 0;
        std::int16_t idleAfter = 0;
    };

    void joinNetworks(std::int16_t n, const net::PeerAddress &peer);
    void leaveNetworks(std::int16_t n);
    // A network holding one slot holds it itself, and none narrower is
    // made: split() makes the narrower one of its slot and hands the slot
    // down to it, when a second slot comes; gather() takes the slot back
    // from the narrower ones, which go, when the network holds one again.
    void split(NetworkEntry &entry);
    void gather(NetworkEntry &entry);
    // The first in the ranking of those within `wider`.
    NetworkEntry &firstWithin(NetworkEntry &wider);
    // The narrowest network and those it lies in become a peer's.
    void promote(NetworkEntry &narrowest);
    // Changes what a network holds and moves it in its ranking; one that
    // holds nothing more is forgotten.
    void adjust(NetworkEntry &entry, int held, int strangers);
    static Rank rankOf(NetworkEntry &entry);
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
    SpareLines m_spareLines; // the room of the lines of released slots
    // A bit for each free or absent number below end(): the lowest is found
    // by a scan of at most 512 words, and marking one allocates nothing.
    std::vector<std::uint64_t> m_available;
    std::uint64_t m_lastTaken = 0;
    std::int16_t m_firstIdle = 0; // 0: the queue is empty
    std::int16_t m_lastIdle = 0;
    std::optional<net::Reactor::TimerId> m_idleTimer;
    Networks m_networks; // only networks that hold a connected slot
    std::array<Ranking, NetworkWidths> m_rankings; // one entry for each network
    PeerTest m_isPeer;
};

} // namespace ident
