/*
 * Tracks which connection slots are in use, which one gives way when room is needed, and which
 * have waited too long. take() enters a connected slot into its source's chain, whose holder has a
 * place in the ranking, and into the idle queue, and clears its availability bit; free() undoes
 * all of this, and release() does the same before destroying the element. The links of chain and
 * queue lie in the slots' own rows, with 0 as the end. One reactor timer serves the front of the
 * idle queue.
 */
#include "ident/slot_table.h"

#include <algorithm>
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
    while (!m_ranking.empty()) {
        const std::int16_t oldest = m_ranking.begin()->oldest;
        if (!m_isPeer || m_ranking.begin()->peer)
            return oldest;
        // The test may know more than when the slot was taken: a server
        // connects back to ask only after this machine connected to it.
        const std::optional<net::PeerAddress> address = m_sockets[oldest].peerAddress();
        if (!address || !m_isPeer(*address))
            return oldest;
        // The entry leaves the set before its rank changes, since the rank is its sort key. As a
        // peer it sorts behind every stranger, so each pass either returns or promotes one source,
        // and the loop ends.
        auto place = m_ranking.extract(m_ranking.begin());
        Holder &holder = m_sockets.row(oldest).holder->second;
        holder.peer = true;
        place.value() = rankOf(holder);
        m_ranking.insert(std::move(place));
    }
    return std::nullopt;
}

net::PeerAddress SlotTable::sourceOf(const net::PeerAddress &address)
{
    net::PeerAddress source = address;
    if (source.family == AF_INET6)
        std::fill(source.bytes.begin() + 8, source.bytes.end(), std::uint8_t(0));
    return source;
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
    // An element just created for this accept has no bit yet; without one, its number would not be
    // offered again.
    if (!socket.member(net::Member::Connected).toBool()) {
        setAvailable(n, true);
        return;
    }
    setAvailable(n, false);
    // Peers of no address family known here count as one source.
    joinHolder(n, socket.peerAddress().value_or(net::PeerAddress{}));
    joinIdleQueue(n);
}

void SlotTable::free(std::int16_t n)
{
    if (state(n) != State::Connected)
        return;
    leaveIdleQueue(n);
    leaveHolder(n);
    // A collector that is Complete or Overlong ignores arrivals, so the next connection needs a
    // new one.
    m_sockets.row(n).line = QueryLineCollector();
    setAvailable(n, true);
}

void SlotTable::release(std::int16_t n)
{
    free(n);
    if (state(n) != State::Absent)
        m_sockets.destroy(n);
}

SlotTable::State SlotTable::state(std::int16_t n) const
{
    if (n <= 0 || !m_sockets.exists(n))
        return State::Absent;
    // The holder pointer doubles as the connected mark: joinHolder() sets it and leaveHolder()
    // clears it.
    return m_sockets.row(n).holder ? State::Connected : State::Free;
}

SlotTable::Rank SlotTable::rankOf(const Holder &holder) const
{
    // Entries are looked up by this value, so it must be computed before the holder's count, peer
    // mark or oldest slot changes, and only while the holder has a slot. Take numbers are unique,
    // so no two holders rank equal.
    return Rank{holder.peer, holder.count, m_sockets.row(holder.oldest).taken, holder.oldest};
}

void SlotTable::joinHolder(std::int16_t n, const net::PeerAddress &peer)
{
    auto [entry, added] = m_holders.try_emplace(sourceOf(peer));
    Holder &holder = entry->second;
    // The holder's place in the ranking is moved, not made anew: no allocation.
    auto place = added ? decltype(m_ranking)::node_type() : m_ranking.extract(rankOf(holder));
    Slot &slot = m_sockets.row(n);
    slot.holder = &*entry;
    slot.taken = ++m_lastTaken;
    slot.older = holder.newest;
    slot.newer = 0;
    if (holder.newest != 0)
        m_sockets.row(holder.newest).newer = n;
    else
        holder.oldest = n;
    holder.newest = n;
    ++holder.count;
    holder.peer = holder.peer || (m_isPeer && m_isPeer(peer));
    if (place) {
        place.value() = rankOf(holder);
        m_ranking.insert(std::move(place));
    } else {
        m_ranking.insert(rankOf(holder));
    }
}

void SlotTable::leaveHolder(std::int16_t n)
{
    Slot &slot = m_sockets.row(n);
    Holder &holder = slot.holder->second;
    auto place = m_ranking.extract(rankOf(holder));
    // With slots 2, 5 and 7 from oldest to newest, removing 5 links 2 to 7; removing 2 makes 5 the
    // oldest, which changes the rank too.
    if (slot.older != 0)
        m_sockets.row(slot.older).newer = slot.newer;
    else
        holder.oldest = slot.newer;
    if (slot.newer != 0)
        m_sockets.row(slot.newer).older = slot.older;
    else
        holder.newest = slot.older;
    // After the last slot the extracted entry is not put back, so the source leaves the ranking as
    // well as the map.
    if (--holder.count == 0) {
        const net::PeerAddress gone = slot.holder->first; // the key must outlive its own erasure
        m_holders.erase(gone);
    } else {
        place.value() = rankOf(holder);
        m_ranking.insert(std::move(place));
    }
    slot.holder = nullptr;
    slot.older = slot.newer = 0;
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
