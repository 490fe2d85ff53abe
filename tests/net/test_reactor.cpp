// The reactor's one lifetime rule, on two pipes made readable in one batch.

#include "loopback_client.h"
#include "test_main.h"

#include "net/reactor.h"

#include <QSocketNotifier>
#include <QTest>

#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/epoll.h>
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

    // A short timer cancelled while a long one stays (a drain timer ended
    // early, a lease renewal still pending) wakes nothing: the process
    // sleeps until the long one is due.
    void cancelledTimerWakesNothing()
    {
        Reactor reactor(std::cerr);
        auto *notifier = reactor.findChild<QSocketNotifier *>();
        QVERIFY(notifier);
        int wakeUps = 0;
        connect(notifier, &QSocketNotifier::activated, this, [&] { ++wakeUps; });
        bool ran = false;
        const Reactor::TimerId renewal = reactor.runAfter(std::chrono::minutes(1), [&] { ran = true; });
        const Reactor::TimerId drain = reactor.runAfter(std::chrono::milliseconds(100), [&] { ran = true; });
        reactor.cancelTimer(drain);
        QTest::qWait(400);
        QCOMPARE(wakeUps, 0);
        QVERIFY(!ran);
        reactor.cancelTimer(renewal);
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
