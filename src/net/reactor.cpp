#include "net/reactor.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace net {

namespace {
// Events taken from the kernel per loop turn; more stay ready for the next.
constexpr int MaxEventsPerTurn = 512;

[[noreturn]] void fatal(std::ostream &diagnostics, const char *what)
{
    diagnostics << what << ": " << std::strerror(errno) << std::endl;
    std::abort();
}

// A call the program made wrongly: a debug build stops at it, a release
// build says so in one line and goes on, as the call did nothing.
void reportMisuse(std::ostream &diagnostics, const char *what, const char *reason)
{
    diagnostics << "internal error: " << what << ": " << reason << std::endl;
#ifndef NDEBUG
    std::abort();
#endif
}
} // namespace

class Reactor::TimerChannel : public Channel {
public:
    explicit TimerChannel(Reactor &reactor) : m_reactor(reactor) {}
    void handleEvents(std::uint32_t) override
    {
        std::uint64_t expirations = 0;
        while (::read(m_reactor.m_timerFd, &expirations, sizeof expirations) > 0) {
        }
        m_reactor.runDueTimers();
    }

private:
    Reactor &m_reactor;
};

Reactor::Reactor(std::ostream &diagnostics, QObject *parent) : QObject(parent), m_diagnostics(diagnostics)
{
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epollFd < 0)
        fatal(m_diagnostics, "epoll_create1");
    m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd < 0)
        fatal(m_diagnostics, "timerfd_create");
    m_timerChannel = std::make_unique<TimerChannel>(*this);
    watch(m_timerFd, EPOLLIN, m_timerChannel.get());

    m_notifier = new QSocketNotifier(m_epollFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Reactor::dispatchReady);
}

Reactor::~Reactor()
{
    ::close(m_timerFd);
    ::close(m_epollFd);
}

void Reactor::watch(int fd, std::uint32_t events, Channel *channel)
{
    control(EPOLL_CTL_ADD, fd, events, channel);
}

void Reactor::rewatch(int fd, std::uint32_t events, Channel *channel)
{
    control(EPOLL_CTL_MOD, fd, events, channel);
}

void Reactor::unwatch(int fd)
{
    control(EPOLL_CTL_DEL, fd, 0, nullptr);
}

void Reactor::control(int operation, int fd, std::uint32_t events, Channel *channel)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = channel;
    if (::epoll_ctl(m_epollFd, operation, fd, &ev) == 0)
        return;
    const int error = errno;
    // A descriptor watched twice, not watched, or not open: the caller's
    // bookkeeping is wrong, never the environment.
    if (error == EEXIST || error == ENOENT || error == EBADF || error == EINVAL || error == EPERM) {
        reportMisuse(m_diagnostics, "epoll_ctl", std::strerror(error));
        return;
    }
    // Otherwise the kernel is out of memory or of watches: the descriptor
    // hears nothing, and a connection is ended by its idle time-out.
    m_diagnostics << "epoll_ctl: " << std::strerror(error) << std::endl;
}

void Reactor::dispatchReady()
{
    epoll_event events[MaxEventsPerTurn];
    const int ready = ::epoll_wait(m_epollFd, events, MaxEventsPerTurn, 0);
    if (ready < 0) {
        if (errno != EINTR)
            fatal(m_diagnostics, "epoll_wait");
        return;
    }
    m_dispatching = true;
    for (int i = 0; i < ready; ++i) {
        auto *channel = static_cast<Channel *>(events[i].data.ptr);
        if (!channel->m_dead)
            channel->handleEvents(events[i].events);
    }
    m_dispatching = false;
    // What their destructors hand over now is freed at once: the batch is over.
    m_toFree.clear();
}

void Reactor::assertOutsideBatch(const char *owner) const
{
    if (inBatch())
        reportMisuse(m_diagnostics, owner, "frees its channels inside a batch of events");
}

Reactor::TimerId Reactor::runAfter(std::chrono::milliseconds delay, std::function<void()> callback)
{
    const TimerId id{Clock::now() + delay, ++m_nextTimerSerial};
    if (m_spareTimerNodes.empty()) {
        m_timers.emplace(id, std::move(callback));
    } else {
        Timers::node_type node = std::move(m_spareTimerNodes.back());
        m_spareTimerNodes.pop_back();
        node.key() = id;
        node.mapped() = std::move(callback);
        m_timers.insert(std::move(node));
    }
    if (m_timers.begin()->first == id)
        armTimerFd();
    return id;
}

void Reactor::cancelTimer(const TimerId &id)
{
    const bool wasEarliest = !m_timers.empty() && m_timers.begin()->first == id;
    keepSpare(m_timers.extract(id));
    // The timerfd stays armed for a cancelled earliest deadline while the
    // next one is near (as under load, where every connection's drain timer
    // follows the last): that one wake-up finds nothing due and re-arms, at
    // less cost than a re-arm per cancel. When the next is far off, or there
    // is none, as when the last short timer goes and a lease renewal stays,
    // it is re-armed now, so that an idle process is not woken for nothing.
    if (m_timers.empty() || (wasEarliest && m_timers.begin()->first.deadline() - m_armedFor > RearmSlack))
        armTimerFd();
}

void Reactor::runDueTimers()
{
    const auto now = Clock::now();
    while (!m_timers.empty() && m_timers.begin()->first.deadline() <= now) {
        Timers::node_type node = m_timers.extract(m_timers.begin());
        node.mapped()();
        keepSpare(std::move(node));
    }
    armTimerFd();
}

void Reactor::keepSpare(Timers::node_type node)
{
    if (node.empty() || m_spareTimerNodes.size() >= MaxSpareTimerNodes)
        return; // freed here
    node.mapped() = nullptr; // what the callback held goes now
    m_spareTimerNodes.push_back(std::move(node));
}

void Reactor::armTimerFd()
{
    const Clock::time_point next = m_timers.empty() ? Clock::time_point{} : m_timers.begin()->first.deadline();
    if (next == m_armedFor)
        return;
    m_armedFor = next;
    itimerspec deadline{};
    if (!m_timers.empty()) {
        auto delay = next - Clock::now();
        if (delay < std::chrono::nanoseconds(1))
            delay = std::chrono::nanoseconds(1); // zero would disarm it
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
        deadline.it_value.tv_sec = ns / 1000000000;
        deadline.it_value.tv_nsec = ns % 1000000000;
    }
    ::timerfd_settime(m_timerFd, 0, &deadline, nullptr);
}

} // namespace net
