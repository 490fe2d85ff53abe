#include "ident/slot_table.h"

#include <algorithm>
#include <climits>
#include <sys/socket.h>

namespace ident {

namespace {
constexpr int WordBits = 64;
} // namespace

SlotTable::SlotTable(net::Reactor &reactor, std::int16_t limit, std::chrono::milliseconds idleTimeout,
                     std::function<void(std::int16_t)> onIdle)
    : m_reactor(reactor), m_limit(limit), m_idleTimeout(idleTimeout), m_onIdle(std::move(onIdle)), m_sockets(reactor)
{
}

SlotTable::~SlotTable()
{
    // The timer's callback holds this table's address, so it must not run once the table is gone.
    if (m_idleTimer)
        m_reactor.cancelTimer(*m_idleTimer);
}

std::optional<std::int16_t> SlotTable::lowestAvailable() const
{
    int n = end();
    for (std::size_t word = 0; word < m_available.size(); ++word) {
        if (m_available[word] != 0) {
            // Slot 70 is bit 6 of word 1 and is read back as 1 * 64 + 6. Counting trailing zeros
            // is undefined for 0, hence the test above.
            n = int(word) * WordBits + __builtin_ctzll(m_available[word]);
            break;
        }
    }
    // Compared as an int before narrowing. This also refuses a free number that lies above a limit
    // lowered since.
    if (n > m_limit)
        return std::nullopt;
    return std::int16_t(n);
}

std::optional<std::int16_t> SlotTable::yieldingSlot()
{
    while (!m_rankings[0].empty()) {
        NetworkEntry *network = m_rankings[0].begin()->network;
        while (network->second.oldest == 0)
            network = &firstWithin(*network);
        Network &narrowest = network->second;
        const std::int16_t oldest = narrowest.oldest;
        if (!m_isPeer || narrowest.peer)
            return oldest;
        // The test may know more than when the slot was taken: a server
        // connects back to ask only after this machine connected to it.
        const std::optional<net::PeerAddress> address = m_sockets[oldest].peerAddress();
        if (!address || !m_isPeer(*address))
            return oldest;
        promote(*network);
    }
    return std::nullopt;
}

net::PeerAddress SlotTable::networkOf(const net::PeerAddress &address, int width)
{
    // The bits of the widest, then 8 more for each narrower width.
    const int bytes = (address.family == AF_INET6 ? 6 : 2) + width;
    net::PeerAddress network = address;
    if (address.family == AF_INET || address.family == AF_INET6)
        std::fill(network.bytes.begin() + bytes, network.bytes.end(), std::uint8_t(0));
    return network;
}

void SlotTable::setAvailable(std::int16_t n, bool available)
{
    const std::size_t word = std::size_t(n) / WordBits;
    const std::uint64_t bit = std::uint64_t(1) << (std::size_t(n) % WordBits);
    if (word >= m_available.size()) {
        // A word not there yet already reads as holding no available number.
        if (!available)
            return;
        m_available.resize(word + 1);
    }
    if (available)
        m_available[word] |= bit;
    else
        m_available[word] &= ~bit;
}

void SlotTable::take(std::int16_t n)
{
    net::Socket &socket = m_sockets[n];
    if (!socket.member(net::Member::Connected).toBool()) {
        setAvailable(n, true);
        return;
    }
    setAvailable(n, false);
    m_spareLines.lend(m_sockets.row(n).line);
    // Peers of no address family known here count as one network.
    joinNetworks(n, socket.peerAddress().value_or(net::PeerAddress{}));
    joinIdleQueue(n);
}

void SlotTable::free(std::int16_t n)
{
    if (state(n) != State::Connected)
        return;
    leaveIdleQueue(n);
    leaveNetworks(n);
    m_sockets.row(n).line.restart();
    setAvailable(n, true);
}

void SlotTable::release(std::int16_t n)
{
    free(n);
    if (state(n) == State::Absent)
        return;
    m_spareLines.keep(m_sockets.row(n).line);
    m_sockets.destroy(n);
}

SlotTable::State SlotTable::state(std::int16_t n) const
{
    if (n <= 0 || !m_sockets.exists(n))
        return State::Absent;
    return m_sockets.row(n).network ? State::Connected : State::Free;
}

SlotTable::Rank SlotTable::rankOf(NetworkEntry &entry)
{
    const Network &network = entry.second;
    const bool peersOnly = network.strangers == 0;
    return Rank{network.wider, peersOnly, peersOnly ? network.held : network.strangers, network.since, &entry};
}

void SlotTable::adjust(NetworkEntry &entry, int held, int strangers)
{
    Ranking &ranking = m_rankings[std::size_t(entry.first.width)];
    // Its place is moved, not made anew: no allocation.
    auto place = ranking.extract(rankOf(entry));
    Network &network = entry.second;
    network.held += held;
    network.strangers += strangers;
    if (network.held == 0) {
        const NetworkKey gone = entry.first; // the key must outlive its own erasure
        m_networks.erase(gone);
        return;
    }
    place.value() = rankOf(entry);
    ranking.insert(std::move(place));
}

void SlotTable::joinNetworks(std::int16_t n, const net::PeerAddress &peer)
{
    Slot &slot = m_sockets.row(n);
    slot.taken = ++m_lastTaken;
    // Down from the widest network, to the first that is new, or to the
    // narrowest: a network that held one slot alone is split first.
    NetworkEntry *wider = nullptr;
    NetworkEntry *entry = nullptr;
    for (int width = 0; width < NetworkWidths; ++width) {
        auto [place, added] = m_networks.try_emplace(NetworkKey{networkOf(peer, width), width});
        entry = &*place;
        if (added) {
            entry->second.wider = wider;
            entry->second.since = slot.taken;
            m_rankings[std::size_t(width)].insert(rankOf(*entry));
            break;
        }
        if (width + 1 < NetworkWidths && entry->second.oldest != 0)
            split(*entry);
        wider = entry;
    }
    Network &holder = entry->second;
    const bool wasPeer = holder.peer;
    holder.peer = wasPeer || (m_isPeer && m_isPeer(peer));
    if (holder.peer && !wasPeer && holder.held > 0)
        promote(*entry);
    for (NetworkEntry *network = entry; network; network = network->second.wider)
        adjust(*network, 1, holder.peer ? 0 : 1);
    slot.network = entry;
    slot.older = holder.newest;
    slot.newer = 0;
    if (holder.newest != 0)
        m_sockets.row(holder.newest).newer = n;
    else
        holder.oldest = n;
    holder.newest = n;
}

void SlotTable::leaveNetworks(std::int16_t n)
{
    Slot &slot = m_sockets.row(n);
    Network &holder = slot.network->second;
    if (slot.older != 0)
        m_sockets.row(slot.older).newer = slot.newer;
    else
        holder.oldest = slot.newer;
    if (slot.newer != 0)
        m_sockets.row(slot.newer).older = slot.older;
    else
        holder.newest = slot.older;
    // The widest of its networks that holds one slot after it, and is
    // split, becomes that slot's holder again.
    NetworkEntry *alone = nullptr;
    const int strangers = holder.peer ? 0 : 1;
    for (NetworkEntry *network = slot.network; network;) {
        NetworkEntry *wider = network->second.wider; // read before it may go
        const bool leavesOne = network->second.held == 2;
        adjust(*network, -1, -strangers);
        if (leavesOne)
            alone = network;
        network = wider;
    }
    if (alone && alone->second.oldest == 0)
        gather(*alone);
    slot.network = nullptr;
    slot.older = slot.newer = 0;
}

SlotTable::NetworkEntry &SlotTable::firstWithin(NetworkEntry &wider)
{
    // No rank comes before this one's among those within `wider`.
    const Rank first{&wider, false, INT_MAX, 0, nullptr};
    return *m_rankings[std::size_t(wider.first.width + 1)].lower_bound(first)->network;
}

void SlotTable::split(NetworkEntry &entry)
{
    Network &network = entry.second;
    const std::int16_t alone = network.oldest;
    const int width = entry.first.width + 1;
    const net::PeerAddress address = m_sockets[alone].peerAddress().value_or(net::PeerAddress{});
    NetworkEntry &narrower = *m_networks.try_emplace(NetworkKey{networkOf(address, width), width}).first;
    Slot &slot = m_sockets.row(alone);
    narrower.second = Network{&entry, 1, network.strangers, slot.taken, network.peer, alone, alone};
    m_rankings[std::size_t(width)].insert(rankOf(narrower));
    slot.network = &narrower;
    network.peer = false;
    network.oldest = network.newest = 0;
}

void SlotTable::gather(NetworkEntry &entry)
{
    NetworkEntry *holder = &firstWithin(entry);
    while (holder->second.oldest == 0)
        holder = &firstWithin(*holder);
    Network &network = entry.second;
    const std::int16_t alone = holder->second.oldest;
    network.peer = holder->second.peer;
    network.oldest = network.newest = alone;
    m_sockets.row(alone).network = &entry;
    while (holder != &entry) {
        NetworkEntry *wider = holder->second.wider;
        adjust(*holder, -1, -holder->second.strangers); // it holds nothing more: forgotten
        holder = wider;
    }
}

void SlotTable::promote(NetworkEntry &narrowest)
{
    narrowest.second.peer = true;
    const int strangers = narrowest.second.strangers;
    for (NetworkEntry *network = &narrowest; network; network = network->second.wider)
        adjust(*network, 0, -strangers);
}

void SlotTable::joinIdleQueue(std::int16_t n)
{
    Slot &slot = m_sockets.row(n);
    slot.idleAt = net::Reactor::Clock::now() + m_idleTimeout;
    // Behind the last slot that falls idle no later: the last of all, unless
    // the time-out was shortened since it was taken.
    std::int16_t before = m_lastIdle;
    // With slots due at 10 and 30, a new one due at 20 passes the 30 and goes between them; on
    // equal times it stays behind.
    while (before != 0 && m_sockets.row(before).idleAt > slot.idleAt)
        before = m_sockets.row(before).idleBefore;
    const std::int16_t after = before != 0 ? m_sockets.row(before).idleAfter : m_firstIdle;
    slot.idleBefore = before;
    slot.idleAfter = after;
    (before != 0 ? m_sockets.row(before).idleAfter : m_firstIdle) = n;
    (after != 0 ? m_sockets.row(after).idleBefore : m_lastIdle) = n;
    if (m_firstIdle == n)
        armIdleTimer();
}

void SlotTable::leaveIdleQueue(std::int16_t n)
{
    Slot &slot = m_sockets.row(n);
    (slot.idleBefore != 0 ? m_sockets.row(slot.idleBefore).idleAfter : m_firstIdle) = slot.idleAfter;
    (slot.idleAfter != 0 ? m_sockets.row(slot.idleAfter).idleBefore : m_lastIdle) = slot.idleBefore;
    slot.idleBefore = slot.idleAfter = 0;
    // A timer left for a slot that went is only cancelled when none is left:
    // under load the next slot is due soon after, and the timer finds it.
    if (m_firstIdle == 0 && m_idleTimer) {
        m_reactor.cancelTimer(*m_idleTimer);
        m_idleTimer.reset();
    }
}

void SlotTable::armIdleTimer()
{
    const net::Reactor::Clock::time_point due = m_sockets.row(m_firstIdle).idleAt;
    if (m_idleTimer) {
        if (m_idleTimer->deadline() <= due)
            return; // it finds this slot when it runs
        m_reactor.cancelTimer(*m_idleTimer);
    }
    // Rounded up so that the timer is not set short of the due time: 1.2 ms left becomes 2 ms. A
    // time already past becomes a zero delay.
    m_idleTimer = m_reactor.runAfter(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(due - net::Reactor::Clock::now(),
                                                              net::Reactor::Clock::duration::zero())),
        [this] {
            // Forgotten before the slots are closed: armIdleTimer() would otherwise take the timer
            // that has just run for one still pending, and set none.
            m_idleTimer.reset();
            closeIdleSlots();
        });
}

void SlotTable::closeIdleSlots()
{
    const auto now = net::Reactor::Clock::now();
    while (m_firstIdle != 0 && m_sockets.row(m_firstIdle).idleAt <= now) {
        // Copied because the handler may change the front of the queue. The free() below makes
        // sure this slot has left it, or the loop would meet it again.
        const std::int16_t idle = m_firstIdle;
        m_onIdle(idle);
        free(idle); // the handler closed it as free already, if it could
    }
    if (m_firstIdle != 0)
        armIdleTimer();
}

} // namespace ident
