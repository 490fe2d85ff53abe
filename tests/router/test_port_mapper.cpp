// The port mapper against a scripted gateway on loopback: which protocol it
// settles on, what the status says, what it sends the router (renewals,
// deletes, retransmissions) and that the exit never waits on a silent one.

#include "fake_gateway.h"
#include "test_main.h"

#include "router/port_mapper.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <iostream>

using namespace router;
using tolvane::test::FakeGateway;
using Pcp = FakeGateway::Pcp;
using NatPmp = FakeGateway::NatPmp;

Q_DECLARE_METATYPE(FakeGateway::Pcp)
Q_DECLARE_METATYPE(FakeGateway::NatPmp)

namespace {

// PCP gives up quickly here; NAT-PMP keeps the library's own waits.
constexpr RetransmitPolicy QuickRetransmit{std::chrono::milliseconds(50), 3};
// Long enough for PCP's and NAT-PMP's last waits (7.75 s) to run out.
constexpr int SettleMs = 12000;

PortMapper::Setup loopbackSetup(const FakeGateway &gateway)
{
    PortMapper::Setup setup;
    setup.ipv4Gateway = Gateway{ipv4Address(127, 0, 0, 1), 0};
    setup.addresses = {{ipv4Address(127, 0, 0, 1), 8}, {ipv4Address(192, 168, 77, 2), 24}};
    setup.pcpPort = gateway.port();
    setup.natPmpPort = gateway.port();
    setup.retransmit = QuickRetransmit;
    setup.upnp = false;
    return setup;
}

QByteArray Nonce(const QByteArray &pcpRequest)
{
    return pcpRequest.mid(24, 12);
}

std::uint32_t lifetime(const QByteArray &pcpRequest)
{
    return (std::uint32_t(std::uint8_t(pcpRequest[4])) << 24) | (std::uint32_t(std::uint8_t(pcpRequest[5])) << 16)
           | (std::uint32_t(std::uint8_t(pcpRequest[6])) << 8) | std::uint8_t(pcpRequest[7]);
}

struct Running {
    explicit Running(FakeGateway &gateway) : mapper(reactor, loopbackSetup(gateway)) {}
    net::Reactor reactor{std::cerr};
    PortMapper mapper;
};

} // namespace

namespace tolvane::test {

class PortMapperTest : public QObject {
    Q_OBJECT
private slots:
    void settlesAndSays_data()
    {
        QTest::addColumn<Pcp>("pcp");
        QTest::addColumn<NatPmp>("natPmp");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("grantedPort");
        QTest::addColumn<QString>("external");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("pcpSent");
        QTest::addColumn<int>("natPmpSent");

        const QString forwardedByPcp = "^IPv4: port 113 forwarded by PCP, external address 11\\.0\\.113\\.1, "
                                       "renews at \\d\\d:\\d\\d:\\d\\d$";
        const QString held = "^IPv4: port 113 on the router is held by another device";
        QTest::newRow("PCP grants 113") << Pcp::Grant << NatPmp::Grant << 0 << 113 << "11.0.113.1" << forwardedByPcp
                                        << 1 << 0;
        // The mapping on 1113 is deleted again with a second request.
        QTest::newRow("PCP grants another port") << Pcp::Grant << NatPmp::Grant << 0 << 1113 << "11.0.113.1" << held
                                                 << 2 << 0;
        QTest::newRow("PCP no resources") << Pcp::Result << NatPmp::Grant << 8 << 113 << "11.0.113.1"
                                          << held + "$" << 1 << 0;
        QTest::newRow("PCP not authorized")
            << Pcp::Result << NatPmp::Grant << 2 << 113 << "11.0.113.1" << "^IPv4: the router refused: not authorized$"
            << 1 << 0;
        QTest::newRow("PCP reports a private external address")
            << Pcp::Grant << NatPmp::Grant << 0 << 113 << "100.64.1.2"
            << "^IPv4: port 113 forwarded by PCP, external address 100\\.64\\.1\\.2, renews at [0-9:]{8}; the router's "
               "external address 100\\.64\\.1\\.2 is private: another router or the carrier's NAT stands in front$"
            << 1 << 0;
        // Public address, then the mapping.
        QTest::newRow("a NAT-PMP gateway answers PCP with its version")
            << Pcp::NatPmpOnly << NatPmp::Grant << 0 << 113 << "11.0.113.1"
            << "^IPv4: port 113 forwarded by NAT-PMP, external address 11\\.0\\.113\\.1, renews at [0-9:]{8}$" << 1 << 2;
        QTest::newRow("PCP silent, NAT-PMP answers")
            << Pcp::Silent << NatPmp::Grant << 0 << 113 << "11.0.113.1" << "^IPv4: port 113 forwarded by NAT-PMP" << 3
            << 2;
        QTest::newRow("NAT-PMP out of resources")
            << Pcp::NatPmpOnly << NatPmp::Result << 4 << 113 << "11.0.113.1" << held + "$" << 1 << 1;
        QTest::newRow("NAT-PMP grants another port")
            << Pcp::NatPmpOnly << NatPmp::Grant << 0 << 1113 << "11.0.113.1" << held << 1 << 3;
        QTest::newRow("NAT-PMP not authorized")
            << Pcp::NatPmpOnly << NatPmp::Result << 2 << 113 << "11.0.113.1"
            << "^IPv4: the router refused: not authorized$" << 1 << 1;
        // The library would read the missing octet from its own buffer.
        QTest::newRow("NAT-PMP grant an octet short")
            << Pcp::NatPmpOnly << NatPmp::ShortGrant << 0 << 113 << "11.0.113.1" << "^IPv4: no router answered$" << 1
            << 6;
        // Three PCP transmissions and five NAT-PMP ones, no more.
        QTest::newRow("nothing answers") << Pcp::Silent << NatPmp::Silent << 0 << 113 << "11.0.113.1"
                                         << "^IPv4: no router answered$" << 3 << 5;
        // A grant with our nonce from another port of the gateway's address is
        // not the gateway's.
        QTest::newRow("a stranger answers for the gateway")
            << Pcp::StrangerGrants << NatPmp::Silent << 0 << 113 << "11.0.113.1" << "^IPv4: no router answered$" << 3
            << 5;
    }
    void settlesAndSays()
    {
        QFETCH(Pcp, pcp);
        QFETCH(NatPmp, natPmp);
        QFETCH(int, result);
        QFETCH(int, grantedPort);
        QFETCH(QString, external);
        QFETCH(QString, status);
        QFETCH(int, pcpSent);
        QFETCH(int, natPmpSent);

        FakeGateway gateway;
        gateway.pcp = pcp;
        gateway.natPmp = natPmp;
        gateway.result = std::uint8_t(result);
        gateway.grantedPort = std::uint16_t(grantedPort);
        const QStringList octets = external.split('.');
        for (int i = 0; i < 4; ++i)
            gateway.external[std::size_t(i)] = std::uint8_t(octets[i].toUInt());
        Running running(gateway);
        QSignalSpy changes(&running.mapper, &PortMapper::statusChanged);
        running.mapper.start();

        const QRegularExpression expected(status);
        QTRY_VERIFY2_WITH_TIMEOUT(expected.match(running.mapper.status()).hasMatch(),
                                  qPrintable(running.mapper.status()), SettleMs);
        // Nothing more is sent once it has settled, but what was asked for:
        // renewals are an hour away.
        QTest::qWait(400);
        QCOMPARE(gateway.pcpRequests.size(), pcpSent);
        QCOMPARE(gateway.natPmpRequests.size(), natPmpSent);
        QVERIFY(expected.match(running.mapper.status()).hasMatch());
        QCOMPARE(changes.last().at(0).toString(), running.mapper.status());
        for (const QList<QVariant> &change : changes)
            QVERIFY2(!change.at(0).toString().contains("forwarded") || status.contains("forwarded"),
                     qPrintable(change.at(0).toString()));
        for (const QByteArray &request : gateway.pcpRequests)
            QCOMPARE(Nonce(request), Nonce(gateway.pcpRequests.first()));
        if (grantedPort != 113 && pcp == Pcp::Grant)
            QCOMPARE(lifetime(gateway.pcpRequests.last()), 0u);
        if (grantedPort != 113 && pcp == Pcp::NatPmpOnly)
            QCOMPARE(gateway.natPmpRequests.last().mid(6), QByteArray(6, '\0'));
    }

    // A closed port answers at once with ICMP: no need to wait out the
    // retransmissions (7.75 s for NAT-PMP) before saying so.
    void aClosedPortEndsTheAskingAtOnce()
    {
        FakeGateway gateway;
        gateway.pcp = Pcp::NatPmpOnly;
        gateway.natPmp = NatPmp::Closed;
        Running running(gateway);
        running.mapper.start();
        QTRY_COMPARE_WITH_TIMEOUT(running.mapper.status(), QStringLiteral("IPv4: no router answered"), 2000);
        QCOMPARE(gateway.pcpRequests.size(), 1);
    }

    void renewsAfterHalfTheLifetimeWithTheSameNonce()
    {
        FakeGateway gateway;
        gateway.lifetime = 2;
        Running running(gateway);
        running.mapper.start();
        QTRY_COMPARE(gateway.pcpRequests.size(), 1);
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        QElapsedTimer sinceGrant;
        sinceGrant.start();
        QTRY_COMPARE_WITH_TIMEOUT(gateway.pcpRequests.size(), 2, 3000);
        QVERIFY(sinceGrant.elapsed() >= 950); // half of the two seconds, less the timer's slack
        QCOMPARE(Nonce(gateway.pcpRequests[1]), Nonce(gateway.pcpRequests[0]));
        QCOMPARE(lifetime(gateway.pcpRequests[1]), RequestedLifetime);
    }

    void aLostRenewalIsToldOnceTheLeaseRunsOut()
    {
        FakeGateway gateway;
        gateway.lifetime = 2;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        gateway.pcp = Pcp::Silent;
        // The renewal at one second goes unanswered; at two the lease is gone.
        QTRY_COMPARE_WITH_TIMEOUT(running.mapper.status(), QStringLiteral("IPv4: no router answered"), 5000);
    }

    // A router that has just restarted may refuse the renewal of what it
    // granted for a moment: the renewal is asked again, and the mapping
    // comes back.
    void aRefusedRenewalIsAskedAgain()
    {
        FakeGateway gateway;
        gateway.lifetime = 2;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        gateway.pcp = Pcp::Result;
        gateway.result = 8; // NO_RESOURCES
        QTRY_VERIFY_WITH_TIMEOUT(running.mapper.status().contains("held by another device"), 3000);
        gateway.pcp = Pcp::Grant;
        QTRY_VERIFY_WITH_TIMEOUT(running.mapper.status().contains("forwarded by PCP"), 5000);
    }

    void releaseDeletesWhatWasGranted_data()
    {
        QTest::addColumn<Pcp>("pcp");
        QTest::newRow("by PCP") << Pcp::Grant;
        QTest::newRow("by NAT-PMP") << Pcp::NatPmpOnly;
    }
    void releaseDeletesWhatWasGranted()
    {
        QFETCH(Pcp, pcp);
        FakeGateway gateway;
        gateway.pcp = pcp;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded"));
        QSignalSpy released(&running.mapper, &PortMapper::released);
        running.mapper.release();
        QTRY_COMPARE(released.size(), 1);
        if (pcp == Pcp::Grant) {
            QCOMPARE(gateway.pcpRequests.size(), 2);
            QCOMPARE(lifetime(gateway.pcpRequests[1]), 0u);
            QCOMPARE(Nonce(gateway.pcpRequests[1]), Nonce(gateway.pcpRequests[0]));
        } else {
            QCOMPARE(gateway.natPmpRequests.size(), 3);
            // TCP, internal port 113, external port 0, lifetime 0.
            QCOMPARE(gateway.natPmpRequests[2], QByteArray::fromHex("000200000071000000000000"));
        }
        QTest::qWait(100);
        QCOMPARE(released.size(), 1);
    }

    void releaseNeverWaitsLongOnASilentRouter()
    {
        FakeGateway gateway;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        gateway.pcp = Pcp::Silent;
        QSignalSpy released(&running.mapper, &PortMapper::released);
        running.mapper.release();
        QVERIFY(released.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(released.size(), 1, int(ReleaseDeadline.count()) + 500);
        QCOMPARE(gateway.pcpRequests.size(), 2); // the delete, sent once
        // What outlives the program is said.
        QCOMPARE(running.mapper.status(),
                 QStringLiteral("IPv4: the router did not confirm the deletion in time; the mapping ends with its lease"));
    }

    void releaseBeforeAnyGrantSendsAtMostADelete()
    {
        FakeGateway gateway;
        gateway.pcp = Pcp::Result;
        gateway.result = 2; // not authorized: nothing to delete
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("refused"));
        QSignalSpy released(&running.mapper, &PortMapper::released);
        running.mapper.release();
        QCOMPARE(released.size(), 1);
        QCOMPARE(gateway.pcpRequests.size(), 1);
    }

    void lastOutsideQuery_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("told");
        QTest::newRow("from the internet") << "11.0.113.50" << true;
        QTest::newRow("from the LAN") << "192.168.77.3" << false;
        QTest::newRow("from this machine") << "127.0.0.1" << false;
    }
    void lastOutsideQuery()
    {
        QFETCH(QString, peer);
        QFETCH(bool, told);
        FakeGateway gateway;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        const QString before = running.mapper.status();
        const QStringList octets = peer.split('.');
        running.mapper.noteQuery(ipv4Address(std::uint8_t(octets[0].toUInt()), std::uint8_t(octets[1].toUInt()),
                                             std::uint8_t(octets[2].toUInt()), std::uint8_t(octets[3].toUInt())));
        const QRegularExpression query("; last outside query \\d\\d:\\d\\d:\\d\\d from " + QRegularExpression::escape(peer) + "$");
        QCOMPARE(query.match(running.mapper.status()).hasMatch(), told);
        if (!told)
            QCOMPARE(running.mapper.status(), before);
        else
            QVERIFY(running.mapper.status().startsWith(before + "; "));
    }
};

TOLVANE_TEST_CLASS(PortMapperTest)

} // namespace tolvane::test
#include "test_port_mapper.moc"
