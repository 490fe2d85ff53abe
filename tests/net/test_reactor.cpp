// The reactor's one lifetime rule, on two pipes made readable in one batch;
// its timers' promise of no needless wake-up; misuse of its watches.

#include "loopback_client.h"
#include "test_main.h"

#include "net/reactor.h"
#include "net/socket_array.h"

#include <QSocketNotifier>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace net;
using namespace tolvane::test;

namespace {

// A pipe with one byte waiting, watched until freed; its event reads the
// byte, so it comes once, and then does what the test says.
class PipeChannel : public Channel {
public:
    PipeChannel(Reactor &reactor, bool &freed) : m_reactor(reactor), m_freed(freed)
    {
        if (::pipe2(m_fds, O_NONBLOCK | O_CLOEXEC) == 0 && ::write(m_fds[1], "x", 1) == 1)
            m_reactor.watch(m_fds[0], EPOLLIN, this);
    }
    ~PipeChannel() override
    {
        m_reactor.unwatch(m_fds[0]);
        ::close(m_fds[0]);
        ::close(m_fds[1]);
        m_freed = true;
    }
    void handleEvents(std::uint32_t) override
    {
        char byte = 0;
        while (::read(m_fds[0], &byte, 1) > 0) {
        }
        onEvent(*this);
    }

    std::function<void(PipeChannel &)> onEvent;

private:
    Reactor &m_reactor;
    bool &m_freed;
    int m_fds[2] = {-1, -1};
};

enum class Misuse { WatchTwice, RewatchUnwatched, UnwatchUnwatched, WatchClosed, ArrayFreedInABatch, SocketFreedInABatch };

// In a child process: makes the misuse on a reactor of its own and says
// how it went. 0: reported in exactly one line naming `what` and the
// reactor still works (a pipe's byte is heard); else the step that failed.
int misuseOnce(Misuse misuse, const std::string &what)
{
    std::ostringstream diagnostics;
    Reactor reactor(diagnostics);
    bool freed = false;
    PipeChannel channel(reactor, freed);
    int heard = 0;
    channel.onEvent = [&](PipeChannel &) { ++heard; };
    // Owners that free their channels themselves, freed from an event.
    auto array = std::make_unique<SocketArray>(reactor);
    auto socket = std::make_unique<Socket>(reactor);
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return 10;
    switch (misuse) {
    case Misuse::WatchTwice:
        reactor.watch(fds[0], EPOLLIN, &channel);
        reactor.watch(fds[0], EPOLLIN, &channel);
        reactor.unwatch(fds[0]);
        break;
    case Misuse::RewatchUnwatched:
        reactor.rewatch(fds[0], EPOLLIN, &channel);
        break;
    case Misuse::UnwatchUnwatched:
        reactor.unwatch(fds[0]);
        break;
    case Misuse::WatchClosed: {
        const int closed = fds[1];
        ::close(closed);
        reactor.watch(closed, EPOLLIN, &channel);
        break;
    }
    case Misuse::ArrayFreedInABatch:
        channel.onEvent = [&](PipeChannel &) {
            ++heard;
            array.reset();
        };
        break;
    case Misuse::SocketFreedInABatch:
        channel.onEvent = [&](PipeChannel &) {
            ++heard;
            socket.reset();
        };
        break;
    }
    if (!waitFor([&] { return heard == 1; }))
        return 12;
    const std::string said = diagnostics.str();
    if (std::count(said.begin(), said.end(), '\n') != 1 || said.find(what) == std::string::npos)
        return 11;
    return 0;
}

} // namespace

namespace tolvane::test {

class ReactorTest : public QObject {
    Q_OBJECT
private slots:
    // The first handler of the batch frees channels; nothing is freed while
    // the batch runs, a freed channel hears no more of it, and one that was
    // not freed still does.
    void freedChannelsLastTheBatchAndHearNoMoreOfIt_data()
    {
        QTest::addColumn<bool>("freeOwn");
        QTest::addColumn<bool>("freeOther");
        QTest::newRow("its own") << true << false;
        QTest::newRow("the other") << false << true;
        QTest::newRow("both") << true << true;
    }
    void freedChannelsLastTheBatchAndHearNoMoreOfIt()
    {
        QFETCH(bool, freeOwn);
        QFETCH(bool, freeOther);
        Reactor reactor(std::cerr);
        bool freed[2] = {false, false};
        std::unique_ptr<PipeChannel> channels[2] = {std::make_unique<PipeChannel>(reactor, freed[0]),
                                                    std::make_unique<PipeChannel>(reactor, freed[1])};
        int events = 0;
        bool freedDuringBatch = false;
        for (int own = 0; own < 2; ++own) {
            channels[own]->onEvent = [&, own](PipeChannel &) {
                if (events++ > 0)
                    return;
                if (freeOwn)
                    reactor.freeAfterBatch(std::move(channels[own]));
                if (freeOther)
                    reactor.freeAfterBatch(std::move(channels[1 - own]));
                freedDuringBatch = freed[0] || freed[1];
            };
        }

        // Both are ready before the loop runs, so one batch carries both.
        QVERIFY(waitFor([&] { return events > 0; }));
        QVERIFY(!freedDuringBatch);
        QCOMPARE(events, freeOther ? 1 : 2);
        QCOMPARE(int(freed[0]) + int(freed[1]), int(freeOwn) + int(freeOther));
    }

    // A short timer cancelled, whether a long one stays (a drain timer
    // ended early, a lease renewal still pending) or none does, wakes
    // nothing: the process sleeps until the long one is due, or for good.
    void cancelledTimerWakesNothing_data()
    {
        QTest::addColumn<bool>("longOneStays");
        QTest::newRow("a long one stays") << true;
        QTest::newRow("none stays") << false;
    }
    void cancelledTimerWakesNothing()
    {
        QFETCH(bool, longOneStays);
        Reactor reactor(std::cerr);
        auto *notifier = reactor.findChild<QSocketNotifier *>();
        QVERIFY(notifier);
        int wakeUps = 0;
        connect(notifier, &QSocketNotifier::activated, this, [&] { ++wakeUps; });
        bool ran = false;
        std::optional<Reactor::TimerId> renewal;
        if (longOneStays)
            renewal = reactor.runAfter(std::chrono::minutes(1), [&] { ran = true; });
        const Reactor::TimerId drain = reactor.runAfter(std::chrono::milliseconds(100), [&] { ran = true; });
        reactor.cancelTimer(drain);
        QTest::qWait(400);
        QCOMPARE(wakeUps, 0);
        QVERIFY(!ran);
        if (renewal)
            reactor.cancelTimer(*renewal);
    }

    // A watch the caller got wrong is its error, never the environment's:
    // a debug build stops there, a release one says so in one line and goes
    // on. Run in a child process, which the debug build's abort ends.
    void misuseIsAsserted_data()
    {
        QTest::addColumn<int>("misuse");
        QTest::addColumn<QString>("what"); // the report names it
        QTest::newRow("watched twice") << int(Misuse::WatchTwice) << "epoll_ctl";
        QTest::newRow("rewatched unwatched") << int(Misuse::RewatchUnwatched) << "epoll_ctl";
        QTest::newRow("unwatched unwatched") << int(Misuse::UnwatchUnwatched) << "epoll_ctl";
        QTest::newRow("a closed descriptor") << int(Misuse::WatchClosed) << "epoll_ctl";
        // An owner that frees its channels itself, freed inside a batch.
        QTest::newRow("a socket array freed in an event") << int(Misuse::ArrayFreedInABatch) << "PendingConnections";
        QTest::newRow("a socket alone freed in an event") << int(Misuse::SocketFreedInABatch) << "PendingConnections";
    }
    void misuseIsAsserted()
    {
        QFETCH(int, misuse);
        QFETCH(QString, what);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The abort is expected: no core file, and no crash report of
            // the test framework's.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            std::signal(SIGABRT, SIG_DFL);
            ::_exit(misuseOnce(Misuse(misuse), what.toStdString()));
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
#ifdef NDEBUG
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "one line, then the reactor goes on");
#else
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, "a debug build aborts");
#endif
    }
    // Where the rule is asserted: true in a channel's event and in a timer's
    // callback, which the timer's channel runs; false outside either.
    void inBatchIsTrueInEventsAndTimers()
    {
        Reactor reactor(std::cerr);
        QVERIFY(!reactor.inBatch());
        bool freed = false;
        PipeChannel channel(reactor, freed);
        std::optional<bool> inEvent;
        channel.onEvent = [&](PipeChannel &) { inEvent = reactor.inBatch(); };
        std::optional<bool> inTimer;
        reactor.runAfter(std::chrono::milliseconds(1), [&] { inTimer = reactor.inBatch(); });
        QVERIFY(waitFor([&] { return inEvent && inTimer; }));
        QCOMPARE(*inEvent, true);
        QCOMPARE(*inTimer, true);
        QVERIFY(!reactor.inBatch());
    }

    void freedAtOnceOutsideABatch()
    {
        Reactor reactor(std::cerr);
        bool freed = false;
        reactor.freeAfterBatch(std::make_unique<PipeChannel>(reactor, freed));
        QVERIFY(freed);
    }
};

TOLVANE_TEST_CLASS(ReactorTest)

} // namespace tolvane::test
#include "test_reactor.moc"
