// The connection slot table on real loopback sockets.

#include "loopback_client.h"
#include "service_fixture.h"
#include "test_main.h"

#include "ident/ident_service.h"

#include <QSignalSpy>
#include <QTest>

#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ident;
using namespace tolvane::test;

namespace {

// Lowers the soft descriptor limit so that every descriptor is in use but
// `room` (the test's own clients take those), and restores it on leaving.
class DescriptorsExhausted {
public:
    explicit DescriptorsExhausted(int room)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        std::vector<int> kept;
        for (int i = 0; i < room; ++i)
            kept.push_back(::dup(0));
        rlimit tight = m_saved;
        tight.rlim_cur = rlim_t(LowestFreeDescriptor());
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd : kept)
            ::close(fd);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

private:
    static int LowestFreeDescriptor()
    {
        const int probe = ::dup(0);
        ::close(probe);
        return probe;
    }

    rlimit m_saved{};
};

struct Service : ServiceFixture {

    int connectedSlots()
    {
        int connected = 0;
        for (std::int16_t n = 1; n < 64; ++n)
            if (ident.Socket2().exists(n) && ident.Socket2()[n].member(net::Member::Connected).toBool())
                ++connected;
        return connected;
    }

    // Slots 1 .. the highest that exists: C connected, F free, - absent.
    QString slotStates()
    {
        QString states;
        for (std::int16_t n = 1; n < 64; ++n) {
            if (!ident.Socket2().exists(n))
                states += '-';
            else
                states += ident.Socket2()[n].member(net::Member::Connected).toBool() ? 'C' : 'F';
        }
        while (states.endsWith('-'))
            states.chop(1);
        return states;
    }
};

} // namespace

class SlotTableTest : public QObject {
    Q_OBJECT
private slots:
    // Each step: "c" a new client connects; "xK" client K closes without
    // sending; "qK" client K sends a query and reads its reply.
    void eventSequences_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("connectionCount");
        QTest::addColumn<QString>("table");
        QTest::newRow("first request creates slot 1") << "c" << 1 << "C";
        QTest::newRow("second while 1 is connected creates 2") << "c c" << 2 << "CC";
        QTest::newRow("a peer that leaves frees its slot") << "c x1" << 1 << "F";
        QTest::newRow("the freed slot is reused") << "c x1 c" << 1 << "C";
        QTest::newRow("the lowest free slot is taken first") << "c c c x2 x3 c" << 3 << "CCF";
        QTest::newRow("an answered slot is destroyed") << "c q1" << 0 << "";
        QTest::newRow("after it, slot 1 is created anew") << "c q1 c" << 1 << "C";
        QTest::newRow("releasing the highest slot") << "c c q2" << 1 << "C";
        QTest::newRow("the highest is created again") << "c c q2 c" << 2 << "CC";
        QTest::newRow("releasing a lower slot leaves a gap") << "c c q1" << 1 << "-C";
        QTest::newRow("the gap is filled first") << "c c q1 c" << 2 << "CC";
        QTest::newRow("a free slot below a gap") << "c c c x1 q2 c c" << 3 << "CCC";
    }
    void eventSequences()
    {
        QFETCH(QString, steps);
        QFETCH(int, connectionCount);
        QFETCH(QString, table);
        Service service;
        QCOMPARE(service.ident.ConnectionCount(), 0);
        std::vector<int> clients;
        for (const QString &step : steps.split(' ')) {
            if (step == "c") {
                const int before = service.connectedSlots();
                clients.push_back(ConnectLoopback(service.port));
                QVERIFY(WaitFor([&] { return service.connectedSlots() == before + 1; }));
            } else {
                const int client = clients.at(std::size_t(step.mid(1).toInt() - 1));
                if (step.startsWith('x')) {
                    const int before = service.connectedSlots();
                    ::shutdown(client, SHUT_WR);
                    QVERIFY(WaitFor([&] { return service.connectedSlots() == before - 1; }));
                } else {
                    QVERIFY(SendAll(client, "6191, 23\r\n"));
                    QCOMPARE(ReadUntilClosed(client).data, QByteArray("6191, 23 : USERID : WIN95 : guest\r\n"));
                }
            }
        }
        QCOMPARE(service.ident.ConnectionCount(), connectionCount);
        QCOMPARE(service.slotStates(), table);
        QVERIFY(service.ident.isListening());
        for (int fd : clients)
            ::close(fd);
    }

    void shutdownClosesConnectedSlotsAndDestroysNone()
    {
        Service service;
        const int first = ConnectLoopback(service.port);
        const int second = ConnectLoopback(service.port);
        QVERIFY(WaitFor([&] { return service.connectedSlots() == 2; }));
        ::shutdown(first, SHUT_WR);
        QVERIFY(WaitFor([&] { return service.connectedSlots() == 1; }));
        QSignalSpy ended(&service.ident, &IdentService::ended);

        service.ident.ShutDownService();
        QCOMPARE(ended.count(), 1);
        QVERIFY(!service.ident.isListening());
        QCOMPARE(service.slotStates(), QString("FF"));
        QCOMPARE(service.ident.ConnectionCount(), 2);
        QVERIFY(ReadUntilClosed(second).closed);
        QCOMPARE(ConnectLoopback(service.port), -1);
        // No event is handled after it: a late request goes unanswered.
        ::close(first);
        ::close(second);
    }

    // Out of element numbers or of descriptors, the slot that has waited
    // longest for its line is closed for a fresh query, one for each query
    // waiting, and the slots waiting since later stay open. Slot 1 is
    // reused after slots 2 and 3 were taken, so the oldest waiting slot is
    // neither the lowest nor the highest.
    void oldestWaitingSlotYieldsToFreshQueries_data()
    {
        QTest::addColumn<bool>("outOfDescriptors"); // else out of element numbers
        QTest::addColumn<int>("freshQueries");
        QTest::addColumn<QString>("table");
        QTest::newRow("no element number, one query") << false << 1 << "C-C";
        QTest::newRow("no element number, two queries") << false << 2 << "C";
        QTest::newRow("no descriptor, one query") << true << 1 << "C-C";
        QTest::newRow("no descriptor, two queries") << true << 2 << "C";
    }
    void oldestWaitingSlotYieldsToFreshQueries()
    {
        QFETCH(bool, outOfDescriptors);
        QFETCH(int, freshQueries);
        QFETCH(QString, table);
        Service service;
        std::vector<int> idle; // in the order they connected
        for (int i = 0; i < 3; ++i) {
            idle.push_back(ConnectLoopback(service.port));
            QVERIFY(WaitFor([&] { return service.connectedSlots() == i + 1; }));
        }
        ::close(idle[0]);
        QVERIFY(WaitFor([&] { return service.connectedSlots() == 2; }));
        idle[0] = ConnectLoopback(service.port); // into slot 1, the newest
        QVERIFY(WaitFor([&] { return service.connectedSlots() == 3; }));
        QCOMPARE(service.slotStates(), QString("CCC"));

        std::optional<DescriptorsExhausted> exhausted;
        if (outOfDescriptors)
            exhausted.emplace(freshQueries); // room for the clients' own ends only
        else
            service.ident.setSlotLimit(3);
        std::vector<int> fresh;
        for (int i = 0; i < freshQueries; ++i) {
            fresh.push_back(ConnectLoopback(service.port));
            QVERIFY(SendAll(fresh.back(), "6191, 23\r\n"));
        }
        for (int fd : fresh)
            QCOMPARE(ReadUntilClosed(fd).data, QByteArray("6191, 23 : USERID : WIN95 : guest\r\n"));

        // Waiting since: idle[1] (slot 2), idle[2] (slot 3), idle[0] (slot 1).
        const std::vector<int> byAge{idle[1], idle[2], idle[0]};
        for (std::size_t i = 0; i < byAge.size(); ++i) {
            const ReadResult result = ReadUntilClosed(byAge[i], i < std::size_t(freshQueries) ? 2000 : 100);
            QVERIFY(result.data.isEmpty());
            QCOMPARE(result.closed || result.reset, i < std::size_t(freshQueries));
        }
        QCOMPARE(service.slotStates(), table);
        QCOMPARE(service.ident.ConnectionCount(), 3 - freshQueries);
        QVERIFY(service.ident.isListening());
        for (int fd : idle)
            ::close(fd);
        for (int fd : fresh)
            ::close(fd);
    }

    void idleConnectionIsClosedAndItsSlotKept()
    {
        Service service;
        service.ident.setIdleTimeout(std::chrono::milliseconds(300));
        const int client = ConnectLoopback(service.port);
        QVERIFY(SendAll(client, "6191,")); // a line that never ends
        const ReadResult result = ReadUntilClosed(client, 5000);
        QVERIFY(result.closed);
        QVERIFY(result.data.isEmpty());
        QCOMPARE(service.slotStates(), QString("F"));
        QCOMPARE(service.ident.ConnectionCount(), 1);
        ::close(client);
    }

    void startupShowsTheLocalAddressAndListens()
    {
        Service service;
        QCOMPARE(service.fields.caption(DisplayField::LocalAddress), net::LocalIPv4Address());
        QVERIFY(service.ident.isListening());
        QVERIFY(service.ident.listenError().isEmpty());
        QVERIFY(!service.ident.Socket1().member(net::Member::Connected).toBool());
    }
};

TOLVANE_TEST_CLASS(SlotTableTest)
#include "test_slots.moc"
