// Retransmission waits (3 s, doubling, a tenth of jitter), the renewal
// point (1/2 to 5/8 of the granted lifetime), the waits between full tries
// after a failure (30 s doubling to 10 minutes) and what a grant counts for;
// the lease timer without a timerfd.

#include "router/lease_clock.h"
#include "router/lease_timing.h"
#include "test_main.h"

#include <QTest>

#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace router;
using std::chrono::milliseconds;

namespace tolvane::test {

// The policies are passed with their default values, so the rows pin those defaults as well as the
// arithmetic. Random draws are passed in as arguments, which keeps the expected waits exact.
class LeaseTimingTest : public QObject {
    Q_OBJECT
private slots:
    void retransmitWaits_data()
    {
        // How many requests have gone out so far, counting from 1. The wait is 3000 ms doubled
        // sent - 1 times, then stretched or shortened by the jitter: for 2 and -0.1, 6000 * 0.9 =
        // 5400.
        QTest::addColumn<int>("sent");
        QTest::addColumn<double>("jitter");
        QTest::addColumn<qint64>("wait");
        QTest::newRow("after the first") << 1 << 0.0 << qint64(3000);
        QTest::newRow("after the second: doubled") << 2 << 0.0 << qint64(6000);
        QTest::newRow("after the third") << 3 << 0.0 << qint64(12000);
        QTest::newRow("a tenth longer") << 1 << 0.1 << qint64(3300);
        QTest::newRow("a tenth shorter") << 2 << -0.1 << qint64(5400);
        QTest::newRow("jitter beyond a tenth is held to it") << 1 << 0.5 << qint64(3300);
        // Eleven doublings would give 3 * 2048 = 6144 s.
        QTest::newRow("capped at 1024 s") << 12 << 0.0 << qint64(1024000);
        // 59 doublings of 3000 ms do not fit in 64 bits, so the cap has to hold before the product
        // can overflow.
        QTest::newRow("far past the cap") << 60 << 0.0 << qint64(1024000);
    }
    void retransmitWaits()
    {
        QFETCH(int, sent);
        QFETCH(double, jitter);
        QFETCH(qint64, wait);
        QCOMPARE(retransmitWait(RetransmitPolicy{}, sent, jitter).count(), wait);
    }

    void renewalPoint_data()
    {
        QTest::addColumn<uint>("lifetime");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("an hour, at half") << 3600u << 0.5 << qint64(1800000);
        QTest::newRow("an hour, at five eighths") << 3600u << 0.625 << qint64(2250000);
        QTest::newRow("below half is held to half") << 3600u << 0.1 << qint64(1800000);
        QTest::newRow("above five eighths is held to it") << 3600u << 0.9 << qint64(2250000);
        QTest::newRow("the router's two minutes") << 120u << 0.5 << qint64(60000);
        // Half of zero would make the client renew without pause; the floor of one second prevents
        // that.
        QTest::newRow("a zero lifetime renews no sooner than a second") << 0u << 0.5 << qint64(1000);
        // 4294967295 s * 0.5 is 2147483647.5 s. In milliseconds that no longer fits in 32 bits, so
        // the delay must be computed in a wider type.
        QTest::newRow("the longest lifetime does not overflow") << 0xffffffffu << 0.5 << qint64(2147483647500);
    }
    void renewalPoint()
    {
        QFETCH(uint, lifetime);
        QFETCH(double, fraction);
        QFETCH(qint64, delay);
        QCOMPARE(renewalDelay(lifetime, fraction).count(), delay);
    }

    void failureWaits_data()
    {
        QTest::addColumn<qint64>("last");
        QTest::addColumn<qint64>("next");
        // A last wait of 0 means that there was no failure before this one.
        QTest::newRow("the first") << qint64(0) << qint64(30000);
        QTest::newRow("doubled") << qint64(30000) << qint64(60000);
        QTest::newRow("doubled again") << qint64(60000) << qint64(120000);
        // 480 s doubled would be 960 s, which is cut to 600 s.
        QTest::newRow("held to 10 minutes") << qint64(480000) << qint64(600000);
        QTest::newRow("stays at 10 minutes") << qint64(600000) << qint64(600000);
    }
    void failureWaits()
    {
        QFETCH(qint64, last);
        QFETCH(qint64, next);
        QCOMPARE(nextFailureWait(RetryPolicy{}, milliseconds(last)).count(), next);
    }

    void grantedLifetimes_data()
    {
        // The lifetime that counts is the smaller of what the router granted and what was asked. A
        // grant of 86400 s for a request of 300 s is therefore renewed as one of 300 s.
        QTest::addColumn<quint32>("granted");
        QTest::addColumn<quint32>("asked");
        QTest::addColumn<quint32>("counted");
        QTest::newRow("as asked") << 3600u << 3600u << 3600u;
        QTest::newRow("less than asked") << 120u << 3600u << 120u;
        QTest::newRow("more than asked") << 86400u << 300u << 300u;
        QTest::newRow("for ever") << 0xffffffffu << 3600u << 3600u;
    }
    void grantedLifetimes()
    {
        QFETCH(quint32, granted);
        QFETCH(quint32, asked);
        QFETCH(quint32, counted);
        QCOMPARE(grantedLifetime(granted, asked), counted);
    }

    void randomDrawsStayInTheirRanges()
    {
        // Each starts at the far end, so the first draw replaces both.
        double lowest = 1, highest = 0;
        for (int i = 0; i < 2000; ++i) {
            const double fraction = randomRenewalFraction();
            QVERIFY(fraction >= 0.5 && fraction <= 0.625);
            lowest = std::min(lowest, fraction);
            highest = std::max(highest, fraction);
            const double jitter = randomJitter();
            QVERIFY(jitter >= -0.1 && jitter <= 0.1);
        }
        // Spread over the range, not stuck at one end.
        QVERIFY(lowest < 0.52 && highest > 0.6);
    }

    // A timer made while no descriptor is left has no timerfd: it says so
    // once, and its deadlines still run, on the reactor's clock.
    void withoutATimerfdDeadlinesStillRun()
    {
        std::ostringstream diagnostics;
        // The reactor is made before the limit is lowered, so it already holds the descriptors it
        // opens when constructed.
        net::Reactor reactor(diagnostics);
        // open returns the lowest free descriptor number. With the soft limit set to that number,
        // no new descriptor can be opened, while those already open go on working.
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(lowestFree >= 0);
        ::close(lowestFree);
        rlimit limits{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limits) == 0);
        // Only the soft limit changes. The hard limit stays as it was, so the process may raise
        // the soft one again below.
        rlimit none = limits;
        none.rlim_cur = rlim_t(lowestFree);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &none) == 0);
        auto timer = std::make_unique<LeaseTimer>(reactor, bootClockNow);
        // Put back at once, before the checks, so that a failing check cannot leave the rest of
        // the run without descriptors.
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limits) == 0);

        int ran = 0;
        // Two deadlines are pending at once, so the fallback must serve both and not just the
        // nearest.
        timer->runAt(timer->now() + milliseconds(50), [&] { ++ran; });
        timer->runAt(timer->now() + milliseconds(100), [&] { ++ran; });
        QTRY_COMPARE_WITH_TIMEOUT(ran, 2, 2000);
        const std::string said = diagnostics.str();
        QVERIFY2(said.find("timerfd_create") != std::string::npos, said.c_str());
        // One line break means one message, although two deadlines were set and both ran.
        QCOMPARE(std::count(said.begin(), said.end(), '\n'), 1);
        // Cancelled, it does not run.
        timer->cancel(timer->runAt(timer->now() + milliseconds(20), [&] { ++ran; }));
        // Five times the cancelled delay, so the callback would have run by now if it were still
        // pending.
        QTest::qWait(100);
        QCOMPARE(ran, 2);
    }
};

TOLVANE_TEST_CLASS(LeaseTimingTest)

} // namespace tolvane::test
#include "test_lease_timing.moc"
