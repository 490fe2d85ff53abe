#include "router/lease_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace router {

namespace {

std::chrono::milliseconds readClock(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::milliseconds(std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

// Less than this between the two clocks is their own drift, not a sleep.
constexpr std::chrono::milliseconds SleepThreshold{2000};

} // namespace

std::chrono::milliseconds bootClockNow()
{
    return readClock(CLOCK_BOOTTIME);
}

LeaseTimer::LeaseTimer(net::Reactor &reactor, BootClock clock) : m_reactor(reactor), m_clock(std::move(clock))
{
    m_fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0)
        m_reactor.watch(m_fd, EPOLLIN, this);
    else
        sayFallback("timerfd_create");
    m_lastSleepOffset = m_clock() - readClock(CLOCK_MONOTONIC);
}

LeaseTimer::~LeaseTimer()
{
    if (m_fallback)
        m_reactor.cancelTimer(*m_fallback);
    if (m_fd >= 0) {
        m_reactor.unwatch(m_fd);
        ::close(m_fd);
    }
}

// The callback never runs inside this call: even a deadline already past waits for the timer to
// fire.
LeaseTimer::Id LeaseTimer::runAt(std::chrono::milliseconds deadline, std::function<void()> callback)
{
    const Id id = ++m_next;
    m_entries.emplace(id, Entry{deadline, std::move(callback)});
    arm();
    return id;
}

void LeaseTimer::cancel(Id id)
{
    if (m_entries.erase(id))
        arm();
}

bool LeaseTimer::sleptSinceLastLook()
{
    // The offset grows by the length of each sleep: from 5000 to 65000 ms after a minute's
    // suspend, and 60000 is over the threshold. It is saved at every call, so a sleep is reported
    // once and small drift does not add up.
    const auto offset = m_clock() - readClock(CLOCK_MONOTONIC);
    const bool slept = offset - m_lastSleepOffset > SleepThreshold;
    m_lastSleepOffset = offset;
    return slept;
}

void LeaseTimer::runDue()
{
    const auto now = m_clock();
    std::vector<Id> due;
    for (const auto &[id, entry] : m_entries)
        if (entry.deadline <= now)
            due.push_back(id);
    // A callback may cancel or add others: each is looked up again.
    for (Id id : due) {
        const auto found = m_entries.find(id);
        if (found == m_entries.end())
            continue;
        // Moved out and erased before the call, so a callback that cancels its own id or adds
        // entries does not disturb the function being run.
        std::function<void()> callback = std::move(found->second.callback);
        m_entries.erase(found);
        callback();
    }
    // The timer fires once per setting, so it is set again here for what remains. Entries added by
    // a callback wait for that, even if already due.
    arm();
}

void LeaseTimer::handleEvents(std::uint32_t)
{
    // Reading clears the expiration count; left unread, the descriptor would stay readable and
    // wake the reactor again and again.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_fd, &expirations, sizeof expirations);
    runDue();
}

void LeaseTimer::arm()
{
    std::optional<std::chrono::milliseconds> wait;
    if (!m_entries.empty()) {
        const auto earliest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
                                  return a.second.deadline < b.second.deadline;
                              })->second.deadline;
        // Relative, so that a test's clock counts as the kernel's; at least
        // a millisecond, since zero disarms.
        wait = std::max(earliest - m_clock(), std::chrono::milliseconds(1));
    }
    if (m_fd >= 0) {
        itimerspec expiry{};
        if (wait) {
            expiry.it_value.tv_sec = time_t(wait->count() / 1000);
            expiry.it_value.tv_nsec = long(wait->count() % 1000) * 1000000;
        }
        if (::timerfd_settime(m_fd, 0, &expiry, nullptr) == 0)
            return;
        sayFallback("timerfd_settime");
        m_reactor.unwatch(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fallback)
        m_reactor.cancelTimer(*m_fallback);
    m_fallback.reset();
    if (wait)
        m_fallback = m_reactor.runAfter(*wait, [this] {
            m_fallback.reset();
            runDue();
        });
}

void LeaseTimer::sayFallback(const char *what)
{
    if (m_toldFallback)
        return;
    m_toldFallback = true;
    m_reactor.diagnostics() << "lease timer: " << what << ": " << std::strerror(errno)
                            << "; leases are timed on the monotonic clock, late after a sleep" << std::endl;
}

} // namespace router
