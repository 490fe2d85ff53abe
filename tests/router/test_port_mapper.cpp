// The port mapper against a scripted gateway on loopback: which protocol it
// settles on, what the status says (as text and as values), what it sends
// the router (renewals, deletes, retransmissions), how it tries again
// (after a failure, a network change, an announcement, a sleep) and that
// the exit never waits on a silent one and says what it leaves.

#include "fake_gateway.h"
#include "router/port_mapper.h"
#include "test_main.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>

#include <arpa/inet.h>
#include <functional>
#include <iostream>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace router;
using tolvane::test::FakeGateway;
using Pcp = FakeGateway::Pcp;
using NatPmp = FakeGateway::NatPmp;

Q_DECLARE_METATYPE(FakeGateway::Pcp)
Q_DECLARE_METATYPE(FakeGateway::NatPmp)
Q_DECLARE_METATYPE(Reachability::State)

namespace {

// PCP and NAT-PMP give up quickly here (the library's own schedule is the
// router lab's).
constexpr RetransmitPolicy QuickRetransmit{std::chrono::milliseconds(50), 3};
constexpr RetransmitPolicy QuickNatPmpRetransmit{std::chrono::milliseconds(50), 5};
// Long enough for PCP's and NAT-PMP's last waits (1.55 s) to run out.
constexpr int SettleMs = 5000;
// The status names a time of another day with its date.
const QString ClockTime = QStringLiteral("(?:\\d{4}-\\d\\d-\\d\\d )?\\d\\d:\\d\\d:\\d\\d");
const QString AskingAgain = "; asking again at " + ClockTime + "$";

PortMapper::Setup loopbackSetup(const FakeGateway &gateway)
{
    PortMapper::Setup setup;
    setup.ipv4Gateway = Gateway{ipv4Address(127, 0, 0, 1), 0};
    setup.addresses = {{ipv4Address(127, 0, 0, 1), 8}, {ipv4Address(192, 168, 77, 2), 24}};
    setup.pcpPort = gateway.port();
    setup.natPmpPort = gateway.port();
    setup.retransmit = QuickRetransmit;
    setup.natPmpRetransmit = QuickNatPmpRetransmit;
    setup.upnp = false;
    return setup;
}

QByteArray Nonce(const QByteArray &pcpRequest)
{
    return pcpRequest.mid(24, 12);
}

std::uint32_t lifetime(const QByteArray &pcpRequest)
{
    return (std::uint32_t(std::uint8_t(pcpRequest[4])) << 24) | (std::uint32_t(std::uint8_t(pcpRequest[5])) << 16) |
           (std::uint32_t(std::uint8_t(pcpRequest[6])) << 8) | std::uint8_t(pcpRequest[7]);
}

struct Running {
    explicit Running(FakeGateway &gateway) : mapper(reactor, loopbackSetup(gateway)) {}
    Running(const PortMapper::Setup &setup) : mapper(reactor, setup) {}
    net::Reactor reactor{std::cerr};
    PortMapper mapper;
};

net::PeerAddress ipv6(const char *text)
{
    net::PeerAddress address;
    address.family = AF_INET6;
    ::inet_pton(AF_INET6, text, address.bytes.data());
    return address;
}

// A pinhole for 2001:db8:77::5 by PCP over loopback, whose address is gone
// at the next network change.
PortMapper::Setup pinholeToLose(const FakeGateway &gateway)
{
    PortMapper::Setup setup = loopbackSetup(gateway);
    setup.ipv6Gateway = Gateway{ipv6("::1"), 0};
    setup.addresses.push_back({ipv6("2001:db8:77::5"), 64});
    setup.rereadNetwork = [&gateway](PortMapper::Setup &again) { again.addresses = loopbackSetup(gateway).addresses; };
    return setup;
}

using State = Reachability::State;

unsigned loopbackIndex()
{
    return ::if_nametoindex("lo");
}

// Adds an address to loopback (the test has a network namespace of its
// own); false where it may not.
bool onLoopback(const QString &address)
{
    QProcess ip;
    ip.start("ip", {"-6", "addr", "replace", address, "dev", "lo", "nodad"});
    return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// Runs a callback each time the reactor is about to take a batch of events:
// its one notifier is activated after Qt has polled the epoll set and
// before the reactor's own epoll_wait.
class BeforeEachBatch : public QObject {
public:
    BeforeEachBatch(net::Reactor &reactor, std::function<void()> callback)
        : m_notifier(reactor.findChild<QSocketNotifier *>()), m_callback(std::move(callback))
    {
        if (m_notifier)
            m_notifier->installEventFilter(this);
    }
    bool watching() const { return m_notifier != nullptr; }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::SockAct)
            m_callback();
        return false;
    }

private:
    QSocketNotifier *m_notifier;
    std::function<void()> m_callback;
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

        const QString forwardedByPcp =
            "^IPv4: port 113 forwarded by PCP, external address 11\\.0\\.113\\.1, "
            "renews at " +
            ClockTime + "$";
        const QString held = "^IPv4: port 113 on the router is held by another device";
        const QString noRouter = "^IPv4: no router answered" + AskingAgain;
        QTest::newRow("PCP grants 113") << Pcp::Grant << NatPmp::Grant << 0 << 113 << "11.0.113.1" << forwardedByPcp
                                        << 1 << 0;
        // The mapping on 1113 is deleted again with a second request.
        QTest::newRow("PCP grants another port")
            << Pcp::Grant << NatPmp::Grant << 0 << 1113 << "11.0.113.1"
            << "^IPv4: the router offered port 1113 instead of 113 by PCP \\(deleted\\)" + AskingAgain << 2 << 0;
        QTest::newRow("PCP no resources")
            << Pcp::Result << NatPmp::Grant << 8 << 113 << "11.0.113.1" << held + AskingAgain << 1 << 0;
        QTest::newRow("PCP not authorized") << Pcp::Result << NatPmp::Grant << 2 << 113 << "11.0.113.1"
                                            << "^IPv4: the router refused: not authorized" + AskingAgain << 1 << 0;
        QTest::newRow("PCP reports a private external address")
            << Pcp::Grant << NatPmp::Grant << 0 << 113 << "100.64.1.2"
            << "^IPv4: port 113 forwarded by PCP, external address 100\\.64\\.1\\.2, renews at " + ClockTime +
                   "; the router's "
                   "external address 100\\.64\\.1\\.2 is private: another router or the carrier's NAT stands in front$"
            << 1 << 0;
        // Public address, then the mapping.
        QTest::newRow("a NAT-PMP gateway answers PCP with its version")
            << Pcp::NatPmpOnly << NatPmp::Grant << 0 << 113 << "11.0.113.1"
            << "^IPv4: port 113 forwarded by NAT-PMP, external address 11\\.0\\.113\\.1, renews at " + ClockTime + "$"
            << 1 << 2;
        QTest::newRow("PCP silent, NAT-PMP answers") << Pcp::Silent << NatPmp::Grant << 0 << 113 << "11.0.113.1"
                                                     << "^IPv4: port 113 forwarded by NAT-PMP" << 3 << 2;
        QTest::newRow("NAT-PMP out of resources")
            << Pcp::NatPmpOnly << NatPmp::Result << 4 << 113 << "11.0.113.1" << held + AskingAgain << 1 << 1;
        QTest::newRow("NAT-PMP grants another port")
            << Pcp::NatPmpOnly << NatPmp::Grant << 0 << 1113 << "11.0.113.1"
            << "^IPv4: the router offered port 1113 instead of 113 by NAT-PMP \\(deleted\\)" + AskingAgain << 1 << 3;
        QTest::newRow("NAT-PMP not authorized") << Pcp::NatPmpOnly << NatPmp::Result << 2 << 113 << "11.0.113.1"
                                                << "^IPv4: the router refused: not authorized" + AskingAgain << 1 << 1;
        // The library would read the missing octet from its own buffer.
        QTest::newRow("NAT-PMP grant an octet short")
            << Pcp::NatPmpOnly << NatPmp::ShortGrant << 0 << 113 << "11.0.113.1" << noRouter << 1 << 6;
        // Three PCP transmissions and five NAT-PMP ones, no more.
        QTest::newRow("nothing answers") << Pcp::Silent << NatPmp::Silent << 0 << 113 << "11.0.113.1" << noRouter << 3
                                         << 5;
        // A grant with our nonce from another port of the gateway's address is
        // not the gateway's.
        QTest::newRow("a stranger answers for the gateway")
            << Pcp::StrangerGrants << NatPmp::Silent << 0 << 113 << "11.0.113.1" << noRouter << 3 << 5;
        // A router behind a carrier's NAT has no port to give: not "held".
        QTest::newRow("PCP no resources behind a private address")
            << Pcp::Result << NatPmp::Grant << 8 << 113 << "100.64.7.9"
            << "^IPv4: the router cannot forward: another router or the carrier's NAT stands in front "
               "\\(100\\.64\\.7\\.9\\)" +
                   AskingAgain
            << 1 << 0;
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
        gateway.setExternal(external);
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
        QTRY_VERIFY_WITH_TIMEOUT(
            QRegularExpression("^IPv4: no router answered" + AskingAgain).match(running.mapper.status()).hasMatch(),
            2000);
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
        QTRY_VERIFY_WITH_TIMEOUT(
            QRegularExpression("^IPv4: no router answered" + AskingAgain).match(running.mapper.status()).hasMatch(),
            5000);
        QCOMPARE(running.mapper.reachability().ipv4.state, State::LeaseEnded);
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

    // Odd lifetimes: none is no mapping; more than asked counts as asked.
    void oddLifetimes_data()
    {
        QTest::addColumn<quint32>("granted");
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("status");
        QTest::newRow("lifetime 0") << quint32(0) << State::NoLifetime
                                    << "^IPv4: the router granted port 113 for no time by PCP" + AskingAgain;
        QTest::newRow("lifetime 0xFFFFFFFF")
            << quint32(0xFFFFFFFF) << State::Forwarded
            << "^IPv4: port 113 forwarded by PCP, external address 11\\.0\\.113\\.1, renews at " + ClockTime + "$";
        QTest::newRow("lifetime 2 hours")
            << quint32(7200) << State::Forwarded << QStringLiteral("^IPv4: port 113 forwarded by PCP");
    }
    void oddLifetimes()
    {
        QFETCH(quint32, granted);
        QFETCH(State, state);
        QFETCH(QString, status);
        FakeGateway gateway;
        gateway.lifetime = granted;
        Running running(gateway);
        running.mapper.start();
        QTRY_COMPARE(running.mapper.reachability().ipv4.state, state);
        QVERIFY2(QRegularExpression(status).match(running.mapper.status()).hasMatch(),
                 qPrintable(running.mapper.status()));
        const Reachability::Part ipv4 = running.mapper.reachability().ipv4;
        QVERIFY(ipv4.nextTry.has_value());
        const QDateTime now = QDateTime::currentDateTime();
        if (state == State::Forwarded) {
            // Renewed within 5/8 of the hour asked for, held an hour at most.
            QVERIFY(*ipv4.nextTry <= now.addSecs(RequestedLifetime * 5 / 8 + 1));
            QVERIFY(ipv4.heldUntil && *ipv4.heldUntil <= now.addSecs(RequestedLifetime + 1));
        }
        // Nothing is sent again at once: no renewal every second.
        QTest::qWait(1200);
        QCOMPARE(gateway.pcpRequests.size(), 1);
    }

    // After a failure the whole request is made again, until it works.
    void aFailureIsAskedAgainLater()
    {
        FakeGateway gateway;
        gateway.pcp = Pcp::Silent;
        gateway.natPmp = NatPmp::Silent;
        PortMapper::Setup setup = loopbackSetup(gateway);
        setup.retry = {std::chrono::milliseconds(300), std::chrono::milliseconds(1000)};
        Running running(setup);
        QSignalSpy values(&running.mapper, &PortMapper::reachabilityChanged);
        running.mapper.start();
        QTRY_COMPARE_WITH_TIMEOUT(running.mapper.reachability().ipv4.state, State::NoRouter, SettleMs);
        QVERIFY(running.mapper.reachability().ipv4.nextTry.has_value());
        const int firstRound = gateway.pcpRequests.size();
        QCOMPARE(firstRound, 3);
        gateway.pcp = Pcp::Grant;
        QTRY_VERIFY_WITH_TIMEOUT(running.mapper.status().contains("forwarded by PCP"), SettleMs);
        QCOMPARE(running.mapper.reachability().ipv4.state, State::Forwarded);
        QCOMPARE(running.mapper.reachability().ipv4.protocol, Reachability::Protocol::Pcp);
        QCOMPARE(values.last().at(0).value<Reachability>(), running.mapper.reachability());
    }

    // No gateway: nothing is sent until the network changes.
    void noNetworkWaitsForAChange()
    {
        FakeGateway gateway;
        PortMapper::Setup setup = loopbackSetup(gateway);
        const Gateway real = *setup.ipv4Gateway;
        setup.ipv4Gateway.reset();
        bool networkBack = false;
        setup.rereadNetwork = [&](PortMapper::Setup &again) {
            if (networkBack)
                again.ipv4Gateway = real;
        };
        Running running(setup);
        running.mapper.start();
        QCOMPARE(running.mapper.status(), QStringLiteral("IPv4: no network: asking again when the network changes"));
        QCOMPARE(running.mapper.reachability().ipv4.state, State::NoNetwork);
        QVERIFY(!running.mapper.reachability().ipv4.nextTry);
        running.mapper.networkChanged(); // a change that brings no gateway
        QCOMPARE(running.mapper.reachability().ipv4.state, State::NoNetwork);
        networkBack = true;
        running.mapper.networkChanged();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        QCOMPARE(gateway.pcpRequests.size(), 1);
    }

    // The router's word that it restarted maps again: only from the
    // gateway of its family (over IPv6 its own address, no other link-local
    // one), and only when its epoch shows a restart since its last answer.
    void announcementsMapAgain_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("mapsAgain");
        QTest::newRow("PCP ANNOUNCE from the gateway") << FakeGateway::pcpAnnouncement(0) << "127.0.0.1" << true;
        QTest::newRow("NAT-PMP announcement from the gateway")
            << FakeGateway::natPmpAnnouncement(0) << "127.0.0.1" << true;
        QTest::newRow("PCP ANNOUNCE from another host") << FakeGateway::pcpAnnouncement(0) << "127.0.0.2" << false;
        QByteArray request = FakeGateway::pcpAnnouncement(0);
        request[1] = 0; // a request, not a response
        QTest::newRow("not an announcement") << request << "127.0.0.1" << false;
        // The gateway's own epoch, running on: no restart, whoever sent it.
        QTest::newRow("an epoch that shows no restart") << FakeGateway::pcpAnnouncement(0x1234) << "127.0.0.1" << false;
        QTest::newRow("PCP ANNOUNCE from the IPv6 gateway") << FakeGateway::pcpAnnouncement(0) << "::1" << true;
        QTest::newRow("PCP ANNOUNCE from another link-local address")
            << FakeGateway::pcpAnnouncement(0) << "fe80::99" << false;
    }
    void announcementsMapAgain()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(QString, from);
        QFETCH(bool, mapsAgain);
        const bool linkLocal = from.startsWith("fe80:");
        if (linkLocal && !onLoopback("fe80::99/64"))
            QSKIP("no link-local address can be added to loopback here");
        FakeGateway gateway;
        PortMapper::Setup setup = loopbackSetup(gateway);
        setup.ipv6Gateway = Gateway{ipv6("::1"), 0};
        setup.announcementPort = FakeGateway::freeUdpPort();
        Running running(setup);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        FakeGateway::sendTo(*setup.announcementPort, datagram, qPrintable(from), linkLocal ? loopbackIndex() : 0);
        if (mapsAgain) {
            QTRY_COMPARE_WITH_TIMEOUT(gateway.pcpRequests.size(), 2, 3000);
            QCOMPARE(Nonce(gateway.pcpRequests[1]), Nonce(gateway.pcpRequests[0]));
            QCOMPARE(lifetime(gateway.pcpRequests[1]), RequestedLifetime);
        } else {
            QTest::qWait(1500);
            QCOMPARE(gateway.pcpRequests.size(), 1);
        }
    }

    // Announcements forged with the gateway's address, each with an epoch
    // that shows a restart, ask again at most once per interval.
    void aFloodOfAnnouncementsAsksAgainAtAPace()
    {
        FakeGateway gateway;
        PortMapper::Setup setup = loopbackSetup(gateway);
        setup.announcementPort = FakeGateway::freeUdpPort();
        setup.leastReaskInterval = std::chrono::milliseconds(3000);
        Running running(setup);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        QElapsedTimer flood;
        flood.start();
        for (int sent = 0; flood.elapsed() < 6000; ++sent) {
            FakeGateway::sendTo(*setup.announcementPort, FakeGateway::pcpAnnouncement(sent % 2 ? 100000 : 0));
            QTest::qWait(50);
        }
        QTest::qWait(4000);
        // Rounds at most 3 s apart over 6 s, and one for the last answer's
        // own epoch, which the forged ones made look like a restart.
        QVERIFY2(gateway.pcpRequests.size() >= 3 && gateway.pcpRequests.size() <= 5,
                 qPrintable(QString::number(gateway.pcpRequests.size())));
    }

    // One router's epoch is the router's: a restart seen in a pinhole's
    // answer asks again for the IPv4 mapping too, and a WAN renumbered with
    // it shows its new address.
    void aRestartSeenInOneFamilyAsksAgainForBoth()
    {
        if (!onLoopback("2001:db8:77::5/128"))
            QSKIP("no address can be added to loopback here");
        FakeGateway gateway;
        gateway.lifetime6 = 2; // the pinhole renews each second, the mapping in half an hour
        PortMapper::Setup setup = loopbackSetup(gateway);
        setup.ipv6Gateway = Gateway{ipv6("::1"), 0};
        setup.addresses.push_back({ipv6("2001:db8:77::5"), 64});
        Running running(setup);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("IPv4: port 113 forwarded by PCP"));
        QTRY_VERIFY(running.mapper.status().contains("IPv6 2001:db8:77::5: pinhole open by PCP"));
        const int fromIpv4 = gateway.pcpSources.count("127.0.0.1");
        QCOMPARE(fromIpv4, 1);
        gateway.restart();
        gateway.setExternal("11.0.113.7");
        QTRY_COMPARE_WITH_TIMEOUT(gateway.pcpSources.count("127.0.0.1"), 2, 3000);
        QTRY_VERIFY2(running.mapper.status().contains("IPv4: port 113 forwarded by PCP, external address 11.0.113.7"),
                     qPrintable(running.mapper.status()));
        // Once: the answers after it carry the new epoch, running on.
        QTest::qWait(2500);
        QCOMPARE(gateway.pcpSources.count("127.0.0.1"), 2);
    }

    // A WAN renumbered without a word shows at the next renewal, by either
    // protocol.
    void aRenewalShowsARenumberedWan_data()
    {
        QTest::addColumn<Pcp>("pcp");
        QTest::newRow("PCP") << Pcp::Grant;
        QTest::newRow("NAT-PMP") << Pcp::NatPmpOnly;
    }
    void aRenewalShowsARenumberedWan()
    {
        QFETCH(Pcp, pcp);
        FakeGateway gateway;
        gateway.pcp = pcp;
        gateway.lifetime = 2;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("external address 11.0.113.1"));
        gateway.setExternal("11.0.113.7");
        QTRY_VERIFY2_WITH_TIMEOUT(running.mapper.status().contains("external address 11.0.113.7"),
                                  qPrintable(running.mapper.status()), 3000);
        QCOMPARE(running.mapper.reachability().ipv4.externalAddress->toString(), QStringLiteral("11.0.113.7"));
    }

    // Leases count the time the machine slept: after a jump of the boot
    // clock past the renewal, the mapping is asked again at once.
    void aSleepPastTheRenewalRenewsAtOnce()
    {
        FakeGateway gateway;
        PortMapper::Setup setup = loopbackSetup(gateway);
        std::chrono::milliseconds slept{0};
        setup.bootClock = [&] { return bootClockNow() + slept; };
        Running running(setup);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        running.mapper.networkChanged(); // awake, nothing changed: nothing sent
        QTest::qWait(100);
        QCOMPARE(gateway.pcpRequests.size(), 1);
        slept = std::chrono::hours(8);
        running.mapper.networkChanged(); // woken, as by the link coming back
        QTRY_COMPARE_WITH_TIMEOUT(gateway.pcpRequests.size(), 2, 1000);
        QCOMPARE(lifetime(gateway.pcpRequests[1]), RequestedLifetime);
    }

    // Pinholes follow the machine's set of global IPv6 addresses.
    void pinholesFollowTheAddresses()
    {
        FakeGateway gateway;
        PortMapper::Setup setup = loopbackSetup(gateway);
        setup.addresses.push_back({ipv6("2001:db8:77::5"), 64});
        setup.addresses.push_back({ipv6("fd77:77::5"), 64}); // unique-local: no pinhole
        std::vector<InterfaceAddress> later = loopbackSetup(gateway).addresses;
        later.push_back({ipv6("2001:db8:77::6"), 64});
        later.push_back({ipv6("2001:db8:77::7"), 64});
        setup.rereadNetwork = [&](PortMapper::Setup &again) { again.addresses = later; };
        Running running(setup);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        QVERIFY(running.mapper.status().contains("IPv6 2001:db8:77::5: "));
        QCOMPARE(running.mapper.reachability().ipv6.pinholes, 1);
        running.mapper.networkChanged();
        const QString status = running.mapper.status();
        QVERIFY2(!status.contains("2001:db8:77::5") && status.contains("IPv6 2001:db8:77::6: ") &&
                     status.contains("IPv6 2001:db8:77::7: "),
                 qPrintable(status));
        QCOMPARE(running.mapper.reachability().ipv6.pinholes, 2);
        QCOMPARE(running.mapper.reachability().ipv6.pinholesOpen, 0);
        // The IPv4 mapping is not asked again for it.
        QCOMPARE(gateway.pcpRequests.size(), 1);
    }

    // The IPv4 mapping follows the machine's own address (a new DHCP
    // lease): deleted from the old one while it can still send, asked from
    // the new one under the same nonce; while our mapping for an address
    // that went holds port 113, that is said, not "another device".
    void theMappingFollowsTheMachinesAddress_data()
    {
        QTest::addColumn<bool>("oldStays");   // the old address is still the machine's
        QTest::addColumn<bool>("gap");        // no route for a change between
        QTest::addColumn<int>("grantedPort"); // what the router offers the new address
        QTest::addColumn<QString>("status");
        QTest::addColumn<State>("state");
        const QString forwarded = "^IPv4: port 113 forwarded by PCP, external address 11\\.0\\.113\\.1, renews at";
        const QString heldForOld =
            "^IPv4: port 113 on the router is still held for this machine's old address 127\\.0\\.0\\.1 until " +
            ClockTime + " \\(the router offered port 1024 by PCP, deleted\\)" + AskingAgain;
        QTest::newRow("the new address first, then the route") << true << false << 113 << forwarded << State::Forwarded;
        QTest::newRow("the old address gone first") << false << false << 113 << forwarded << State::Forwarded;
        QTest::newRow("the old address gone, its mapping holding the port")
            << false << false << 1024 << heldForOld << State::HeldForOldAddress;
        QTest::newRow("the old address gone with the route, both back later, the port held")
            << false << true << 1024 << heldForOld << State::HeldForOldAddress;
    }
    void theMappingFollowsTheMachinesAddress()
    {
        QFETCH(bool, oldStays);
        QFETCH(bool, gap);
        QFETCH(int, grantedPort);
        QFETCH(QString, status);
        QFETCH(State, state);
        FakeGateway gateway;
        PortMapper::Setup setup = loopbackSetup(gateway);
        setup.ipv4Source = ipv4Address(127, 0, 0, 1);
        setup.addresses = {{ipv4Address(127, 0, 0, 1), 32}, {ipv4Address(192, 168, 77, 2), 24}};
        const Gateway router = *setup.ipv4Gateway;
        bool between = gap;
        setup.rereadNetwork = [&](PortMapper::Setup &again) {
            if (between) {
                again.ipv4Gateway.reset();
                again.ipv4Source.reset();
                again.addresses = {{ipv4Address(127, 0, 0, 2), 32}};
                return;
            }
            again.ipv4Gateway = router;
            again.ipv4Source = ipv4Address(127, 0, 0, 2);
            again.addresses = {{ipv4Address(127, 0, 0, 2), 32}, {ipv4Address(192, 168, 77, 9), 24}};
            if (oldStays)
                again.addresses.push_back({ipv4Address(127, 0, 0, 1), 32});
        };
        Running running(setup);
        QSignalSpy changes(&running.mapper, &PortMapper::statusChanged);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        QCOMPARE(gateway.pcpSources, QStringList{"127.0.0.1"});
        gateway.grantedPort = std::uint16_t(grantedPort);
        if (gap) {
            running.mapper.networkChanged();
            QCOMPARE(running.mapper.reachability().ipv4.state, State::NoNetwork);
            between = false;
        }
        const int before = changes.size();
        running.mapper.networkChanged();
        // Not "forwarded" while the router forwards to the old address.
        QVERIFY(changes.size() > before);
        QVERIFY2(running.mapper.status().startsWith("IPv4: asking the router by PCP"),
                 qPrintable(running.mapper.status()));
        QTRY_VERIFY2(QRegularExpression(status).match(running.mapper.status()).hasMatch(),
                     qPrintable(running.mapper.status()));
        QCOMPARE(running.mapper.reachability().ipv4.state, state);
        QTRY_COMPARE(gateway.pcpSources.count("127.0.0.2"), grantedPort == 113 ? 1 : 2); // the offer deleted
        QTest::qWait(200);
        // The old one deleted from the old address while it can send, else
        // not at all; every request under the one nonce.
        QCOMPARE(gateway.pcpSources.count("127.0.0.1"), oldStays ? 2 : 1);
        for (int i = 0; i < gateway.pcpRequests.size(); ++i) {
            QCOMPARE(Nonce(gateway.pcpRequests[i]), Nonce(gateway.pcpRequests[0]));
            if (gateway.pcpSources[i] == "127.0.0.1" && i > 0)
                QCOMPARE(lifetime(gateway.pcpRequests[i]), 0u);
        }
        if (state == State::HeldForOldAddress) {
            // Asked again once the old lease ends, not in an hour.
            const Reachability::Part ipv4 = running.mapper.reachability().ipv4;
            QVERIFY(ipv4.nextTry && *ipv4.nextTry <= QDateTime::currentDateTime().addSecs(31));
        }
    }

    // A default route that went and came back within one burst of changes
    // looks unchanged afterwards: what the router holds is asked again.
    void aDefaultRouteThatCameBackRenews()
    {
        FakeGateway gateway;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        running.mapper.networkChanged(false);
        QTest::qWait(100);
        QCOMPARE(gateway.pcpRequests.size(), 1);
        running.mapper.networkChanged(true);
        QTRY_COMPARE(gateway.pcpRequests.size(), 2);
        QCOMPARE(lifetime(gateway.pcpRequests[1]), RequestedLifetime);
        QCOMPARE(Nonce(gateway.pcpRequests[1]), Nonce(gateway.pcpRequests[0]));
    }

    // A pinhole whose delete the router refused once its address went is
    // said, with when it closes, until then.
    void aPinholeLeftOnTheRouterIsSaidUntilItCloses()
    {
        if (!onLoopback("2001:db8:77::5/128"))
            QSKIP("no address can be added to loopback here");
        FakeGateway gateway;
        gateway.lifetime6 = 3;
        Running running(pinholeToLose(gateway));
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("IPv6 2001:db8:77::5: pinhole open by PCP"));
        gateway.pcp = Pcp::Result;
        gateway.result = 2; // NOT_AUTHORIZED, as miniupnpd answers for a renewed pinhole
        running.mapper.networkChanged();
        QTRY_VERIFY2(QRegularExpression("; IPv6 2001:db8:77::5: the router refused to close the IPv6 pinhole; it "
                                        "closes by itself at " +
                                        ClockTime + "$")
                         .match(running.mapper.status())
                         .hasMatch(),
                     qPrintable(running.mapper.status()));
        QCOMPARE(running.mapper.reachability().ipv6.pinholes, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!running.mapper.status().contains("2001:db8:77::5"), 5000);
    }

    // The exit comes while a gone address's pinhole is still being deleted:
    // it waits for that delete as for its own, and says what may be left.
    void anExitWaitsForAPinholeBeingWithdrawn()
    {
        if (!onLoopback("2001:db8:77::5/128"))
            QSKIP("no address can be added to loopback here");
        FakeGateway gateway;
        PortMapper::Setup setup = pinholeToLose(gateway);
        setup.ipv4Gateway.reset(); // nothing of IPv4's to delete
        Running running(setup);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("IPv6 2001:db8:77::5: pinhole open by PCP"));
        gateway.pcp = Pcp::Silent;
        running.mapper.networkChanged();
        QSignalSpy released(&running.mapper, &PortMapper::released);
        running.mapper.release();
        QVERIFY(released.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(released.size(), 1, int(ReleaseDeadline.count()) + 500);
        QVERIFY2(QRegularExpression("; IPv6 2001:db8:77::5: the router did not confirm the deletion in time; the "
                                    "pinhole may remain until " +
                                    ClockTime + "$")
                     .match(running.mapper.status())
                     .hasMatch(),
                 qPrintable(running.mapper.status()));
    }

    // A late copy of a reply reaches a client already retired (PCP answered
    // with NAT-PMP's version, NAT-PMP asked next). A client freed from a
    // timer rather than after its batch is read only when one batch holds
    // that timer's expiry ahead of the copy, so the order is forced: the copy
    // is sent just before the reactor's next batch after the retire, once a
    // timer started at the retire is due. epoll reports in the order things
    // became ready, and Qt's poll of the epoll set, just done, has dropped
    // the socket's entry left from the retiring batch (sent from inside that
    // batch, the copy would find it still ahead of the timer). Under
    // AddressSanitizer a freed client read there fails the run.
    void aRetiredClientHearsNothingMore()
    {
        FakeGateway gateway;
        gateway.pcp = Pcp::NatPmpOnly;
        Running running(gateway);
        bool retired = false;
        QObject::connect(&running.mapper, &PortMapper::statusChanged, [&](const QString &status) {
            retired = retired || status.contains("asking the router by NAT-PMP");
        });
        bool sent = false;
        BeforeEachBatch beforeBatch(running.reactor, [&] {
            if (!retired || sent)
                return;
            QTest::qSleep(5); // a timer started at the retire is due
            gateway.repeatLastPcpAnswer();
            sent = true;
        });
        QVERIFY(beforeBatch.watching());
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by NAT-PMP"));
        QVERIFY(sent);
        QTest::qWait(200);
        QCOMPARE(gateway.pcpRequests.size(), 1);
        QVERIFY(running.mapper.status().contains("forwarded by NAT-PMP"));
    }

    // The values follow the events, and after release say what is left.
    void reachabilityFollowsTheEvents_data()
    {
        QTest::addColumn<Pcp>("pcp");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("external");
        QTest::addColumn<State>("state");
        QTest::addColumn<Reachability::Protocol>("protocol");
        QTest::addColumn<State>("afterRelease");
        using P = Reachability::Protocol;
        QTest::newRow("forwarded by PCP")
            << Pcp::Grant << 0 << "11.0.113.1" << State::Forwarded << P::Pcp << State::Deleted;
        QTest::newRow("forwarded by NAT-PMP")
            << Pcp::NatPmpOnly << 0 << "11.0.113.1" << State::Forwarded << P::NatPmp << State::Deleted;
        QTest::newRow("behind another NAT")
            << Pcp::Grant << 0 << "100.64.7.9" << State::BehindAnotherNat << P::Pcp << State::Deleted;
        QTest::newRow("held by another device")
            << Pcp::Result << 8 << "11.0.113.1" << State::HeldByAnotherDevice << P::Pcp << State::HeldByAnotherDevice;
        QTest::newRow("the carrier's NAT")
            << Pcp::Result << 8 << "100.64.7.9" << State::CarrierCannotForward << P::Pcp << State::CarrierCannotForward;
        QTest::newRow("refused") << Pcp::Result << 2 << "11.0.113.1" << State::Refused << P::Pcp << State::Refused;
        QTest::newRow("no router") << Pcp::Silent << 0 << "11.0.113.1" << State::NoRouter << P::NatPmp
                                   << State::NoRouter;
    }
    void reachabilityFollowsTheEvents()
    {
        QFETCH(Pcp, pcp);
        QFETCH(int, result);
        QFETCH(QString, external);
        QFETCH(State, state);
        QFETCH(Reachability::Protocol, protocol);
        QFETCH(State, afterRelease);
        FakeGateway gateway;
        gateway.pcp = pcp;
        gateway.natPmp = pcp == Pcp::Silent ? NatPmp::Silent : NatPmp::Grant;
        gateway.result = std::uint8_t(result);
        gateway.setExternal(external);
        Running running(gateway);
        QSignalSpy values(&running.mapper, &PortMapper::reachabilityChanged);
        running.mapper.start();
        QTRY_COMPARE_WITH_TIMEOUT(running.mapper.reachability().ipv4.state, state, SettleMs);
        const Reachability::Part ipv4 = running.mapper.reachability().ipv4;
        QCOMPARE(ipv4.protocol, protocol);
        QVERIFY(ipv4.nextTry.has_value()); // a renewal or another try
        const bool forwarded = state == State::Forwarded || state == State::BehindAnotherNat;
        QCOMPARE(ipv4.heldUntil.has_value(), forwarded);
        if (forwarded)
            QCOMPARE(ipv4.externalAddress->toString(), external);
        QCOMPARE(running.mapper.reachability().ipv6.state, State::NotAsked);
        QCOMPARE(values.first().at(0).value<Reachability>().ipv4.state, State::Asking);
        QCOMPARE(values.last().at(0).value<Reachability>(), running.mapper.reachability());
        QSignalSpy released(&running.mapper, &PortMapper::released);
        running.mapper.release();
        QTRY_COMPARE(released.size(), 1);
        QCOMPARE(running.mapper.reachability().ipv4.state, afterRelease);
        QCOMPARE(values.last().at(0).value<Reachability>(), running.mapper.reachability());
    }

    // What the exit leaves on the router is said, with until when: the
    // exit never waits long on a silent router, and a delete the router
    // refuses leaves the mapping until its lease ends.
    void releaseSaysWhatIsLeft_data()
    {
        QTest::addColumn<Pcp>("pcp");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("status");
        QTest::addColumn<State>("state");
        QTest::newRow("a silent router")
            << Pcp::Silent << 0
            << "^IPv4: the router did not confirm the deletion in time; the mapping may remain until " + ClockTime + "$"
            << State::DeleteUnconfirmed;
        // NOT_AUTHORIZED, as miniupnpd answers for a pinhole it renewed.
        QTest::newRow("a refused delete")
            << Pcp::Result << 2
            << "^IPv4: the router refused to delete the mapping; it ends by itself at " + ClockTime + "$"
            << State::DeleteRefused;
    }
    void releaseSaysWhatIsLeft()
    {
        QFETCH(Pcp, pcp);
        QFETCH(int, result);
        QFETCH(QString, status);
        QFETCH(State, state);
        FakeGateway gateway;
        Running running(gateway);
        running.mapper.start();
        QTRY_VERIFY(running.mapper.status().contains("forwarded by PCP"));
        gateway.pcp = pcp;
        gateway.result = std::uint8_t(result);
        QSignalSpy released(&running.mapper, &PortMapper::released);
        running.mapper.release();
        QVERIFY(released.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(released.size(), 1, int(ReleaseDeadline.count()) + 500);
        QCOMPARE(gateway.pcpRequests.size(), 2); // the delete, sent once
        QVERIFY2(QRegularExpression(status).match(running.mapper.status()).hasMatch(),
                 qPrintable(running.mapper.status()));
        const Reachability::Part ipv4 = running.mapper.reachability().ipv4;
        QCOMPARE(ipv4.state, state);
        QVERIFY(ipv4.heldUntil && *ipv4.heldUntil > QDateTime::currentDateTime().addSecs(3500));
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
        const QRegularExpression query("; last outside query " + ClockTime + " from " +
                                       QRegularExpression::escape(peer) + "$");
        QCOMPARE(query.match(running.mapper.status()).hasMatch(), told);
        if (!told)
            QCOMPARE(running.mapper.status(), before);
        else
            QVERIFY(running.mapper.status().startsWith(before + "; "));
        const Reachability values = running.mapper.reachability();
        QCOMPARE(values.lastOutsideQueryFrom.has_value(), told);
        QCOMPARE(values.lastOutsideQueryAt.has_value(), told);
    }
};

TOLVANE_TEST_CLASS(PortMapperTest)

} // namespace tolvane::test
#include "test_port_mapper.moc"
