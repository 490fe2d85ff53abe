// --peers-only through the real binary: outside machines in a network
// namespace of their own, joined to Tolvane's by two veth pairs, and local
// programs on loopback. A query gets the name only from an address that
// Tolvane's user holds an established connection with that Tolvane's
// machine opened, when the query's line arrives: not one that the querier
// opened to a listener of Tolvane's machine (one since closed included),
// nor another user's.

#include "client_namespace.h"
#include "held_descriptors.h"
#include "test_main.h"
#include "tolvane_process.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tolvane::test;
using ident::DisplayField;
using Mode = TolvaneProcess::Mode;

namespace {

const QString UserName = QStringLiteral("e2e-user");
const QByteArray Named = " : USERID : WIN95 : e2e-user\r\n";
const QByteArray NoUser = " : ERROR : NO-USER\r\n";
const QByteArray InvalidPort = " : ERROR : INVALID-PORT\r\n";
// The port of the outside machine's server that Tolvane's machine uses.
constexpr std::uint16_t ServerPort = 6667;
// The outside address that always holds a connection, for the query that
// follows each row and shows what it did to the window.
const int WitnessHost = 9;
// Ports outside the kernel's ephemeral range: a one-shot listener's, and a
// client's that binds its own.
constexpr std::uint16_t OneShotPort = 8088;
constexpr std::uint16_t FixedClientPort = 8092;
// The user whose connections are not Tolvane's user's.
constexpr uid_t OtherUser = 1234;

} // namespace

namespace tolvane::test {

class PeersOnlyTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientNamespace> m_outside;
    int m_outsideServer = -1; // the outside machine's server on every address, port 6667

    struct Connection {
        int ours = -1;
        int theirs = -1;
        std::uint16_t ourPort = 0; // 0: not connected
        int listener = -1;         // connected in: the listener at our end
    };

    // A connection from Tolvane's machine to the outside server at `address`,
    // from a socket of `family`, bound first to local port `from` when it
    // is not 0; of another user than Tolvane's when `otherUser`.
    Connection connectOut(HeldDescriptors &held, int family, const QString &address, std::uint16_t from = 0,
                          bool otherUser = false)
    {
        Connection connection;
        if (otherUser)
            ::setfsuid(OtherUser); // a socket's owner is the user of its making
        connection.ours = held.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (otherUser)
            ::setfsuid(::geteuid());
        if (from != 0) {
            const int on = 1;
            ::setsockopt(connection.ours, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(from);
            if (family != AF_INET ||
                ::bind(connection.ours, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
                return connection;
        }
        if (!connectTcp(connection.ours, QString(), address, ServerPort))
            return connection;
        connection.theirs = held.keep(::accept4(m_outsideServer, nullptr, nullptr, SOCK_CLOEXEC));
        connection.ourPort = LocalPort(connection.ours);
        return connection;
    }

    // A connection from `querier`, inside the outside namespace, to a
    // listener of Tolvane's machine at `address` (on `port`, 0: an ephemeral
    // one), accepted or left in the listener's queue.
    Connection connectIn(HeldDescriptors &held, const QString &querier, const QString &address, bool accepted,
                         std::uint16_t port = 0)
    {
        const int family = address.contains(u':') ? AF_INET6 : AF_INET;
        const int listener = held.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        Connection connection;
        connection.listener = listener;
        if (!listenTcp(listener, address, port))
            return connection;
        connection.theirs = held.keep(m_outside->socketInside(family));
        if (!connectTcp(connection.theirs, querier, address, LocalPort(listener)))
            return connection;
        if (accepted)
            connection.ours = held.keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        connection.ourPort = LocalPort(listener);
        return connection;
    }

    // The outside machine's link-local address on link 1 or 2, as Tolvane's
    // machine reaches it ("link 1"), or as a socket inside binds it ("from
    // link 1"); any other text as it stands.
    QString linkLocal(const QString &name) const
    {
        if (name.startsWith(QStringLiteral("link ")))
            return ClientLinkLocal + u'%' + QString::number(m_outside->homeInterface(name.right(1).toInt()));
        if (name.startsWith(QStringLiteral("from link ")))
            return ClientLinkLocal + u'%' + QString::number(m_outside->clientInterface(name.right(1).toInt()));
        return name;
    }

    // A query to Tolvane from `querier`, inside the outside namespace or,
    // for a loopback address, from Tolvane's own; a link-local querier asks
    // Tolvane's link-local address on its own link.
    QByteArray query(const QString &querier, const QByteArray &line)
    {
        const bool ipv6 = querier.contains(u':');
        const bool local = querier.startsWith(QStringLiteral("127."));
        const int family = ipv6 ? AF_INET6 : AF_INET;
        const int fd = local ? ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0) : m_outside->socketInside(family);
        const qsizetype scope = querier.indexOf(u'%');
        const QString target = local        ? querier
                               : scope >= 0 ? HomeLinkLocal + querier.mid(scope)
                               : ipv6       ? HomeIPv6
                                            : HomeIPv4;
        const QByteArray reply = connectTcp(fd, querier, target, 113) ? exchange(fd, line) : QByteArray();
        ::close(fd);
        return reply;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariable("TOLVANE_BINARY").isEmpty(), "TOLVANE_BINARY names the binary under test");
        m_outside = std::make_unique<ClientNamespace>();
        QVERIFY2(m_outside->error().isEmpty(), qPrintable(m_outside->error()));
        m_outsideServer = m_outside->socketInside(AF_INET6);
        QVERIFY(listenTcp(m_outsideServer, QStringLiteral("::"), ServerPort));
    }

    void cleanupTestCase()
    {
        if (m_outsideServer >= 0)
            ::close(m_outsideServer);
        m_outside.reset();
    }

    // Each row: what Tolvane's machine holds, one query, its exact reply;
    // then a query from an address that holds a connection, whose ports
    // the window must show with the hits of both: one more when the row's
    // query was answered with the name, none when it got an error.
    void answeringScope_data()
    {
        QTest::addColumn<bool>("peersOnly");
        // How: "v4", "v6" or "mapped" socket, "closed", "loopback", "link-local" out; "in" from the
        // querier to a listener that accepts, "queued" to one that never does, "in and out" both;
        // empty: none.
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("heldWith"); // the address the connection goes to
        QTest::addColumn<QString>("querier");
        QTest::addColumn<QByteArray>("line"); // %1: our port of the held connection, %2: theirs
        QTest::addColumn<QByteArray>("words");

        const QString client = clientIPv4(2);
        const QString client6 = clientIPv6(2);
        const QByteArray named = "%1, %2\r\n";
        const QByteArray rewritten = "6191, 23\r\n"; // ports a router in front would name

        QTest::newRow("connected to the querier's server") << true << "v4" << client << client << named << Named;
        QTest::newRow("connected, the ports rewritten by a router")
            << true << "v4" << client << client << rewritten << Named;
        QTest::newRow("only the ident connection") << true << "" << client << client << rewritten << NoUser;
        QTest::newRow("connection closed before the query") << true << "closed" << client << client << named << NoUser;
        QTest::newRow("connected to another address of the same machine")
            << true << "v4" << clientIPv4(3) << client << rewritten << NoUser;
        QTest::newRow("over IPv6") << true << "v6" << client6 << client6 << named << Named;
        QTest::newRow("over IPv6, the ports rewritten") << true << "v6" << client6 << client6 << rewritten << Named;
        QTest::newRow("over IPv6, another address") << true << "v6" << clientIPv6(3) << client6 << rewritten << NoUser;
        QTest::newRow("an IPv4-mapped connection, queried over IPv4")
            << true << "mapped"
            << "::ffff:" + client << client << rewritten << Named;
        QTest::newRow("loopback: a local program's connection to a local server") << true << "loopback"
                                                                                  << "127.0.0.1"
                                                                                  << "127.0.0.1" << named << Named;
        QTest::newRow("loopback: only the ident connection") << true << ""
                                                             << ""
                                                             << "127.0.0.1" << rewritten << NoUser;
        QTest::newRow("a malformed query from a stranger") << true << ""
                                                           << "" << client << QByteArray("x, 23\r\n") << InvalidPort;
        QTest::newRow("without --peers-only, a stranger") << false << ""
                                                          << "" << client << rewritten << Named;

        // A stranger that connected in to a port of this machine.
        for (const auto &[over, home, stranger] :
             {std::tuple("", HomeIPv4, client), std::tuple(" over IPv6", HomeIPv6, client6)})
            for (const auto &[how, held] : {std::pair(", accepted", "in"), std::pair(", never accepted", "queued")})
                for (const auto &[ports, line] :
                     {std::pair(", its ports", named), std::pair(", other ports", rewritten)})
                    QTest::addRow("connected in%s%s%s", over, how, ports)
                        << true << QString::fromLatin1(held) << home << stranger << line << NoUser;
        // A listener that defers its accepts until data comes keeps a
        // connection that sent none in SYN-RECV at this end.
        QTest::newRow("connected in, still in SYN-RECV, its ports")
            << true << "syn-recv" << HomeIPv4 << client << named << NoUser;
        QTest::newRow("connected in, and connected to its server too")
            << true << "in and out" << client << client << rewritten << Named;
        // A one-shot listener (a file offered to one peer, nc -l) closes
        // after its accept: what it accepted stays inbound.
        for (const auto &[over, home, stranger] :
             {std::tuple("", HomeIPv4, client), std::tuple(" over IPv6", HomeIPv6, client6)})
            for (const auto &[ports, line] : {std::pair(", its ports", named), std::pair(", other ports", rewritten)})
                QTest::addRow("connected in to a one-shot listener, since closed%s%s", over, ports)
                    << true << "one-shot" << home << stranger << line << NoUser;

        // Only connections of Tolvane's user make a peer: the name is its own.
        QTest::newRow("another user's connection to its server, its ports")
            << true << "other user" << client << client << named << NoUser;
        QTest::newRow("another user's connection to its server, other ports")
            << true << "other user" << client << client << rewritten << NoUser;

        // A port an IPv6-only socket listens on is no IPv4 listener's: the
        // exact pair and the walk say alike. A client's fixed port outside
        // the ephemeral range makes no peer, by either way of looking.
        QTest::newRow("from an ephemeral port an IPv6-only listener holds, its ports")
            << true << "v6only port" << client << client << named << Named;
        QTest::newRow("from an ephemeral port an IPv6-only listener holds, other ports")
            << true << "v6only port" << client << client << rewritten << Named;
        QTest::newRow("from a fixed port outside the ephemeral range, its ports")
            << true << "fixed port" << client << client << named << NoUser;
        QTest::newRow("from a fixed port outside the ephemeral range, other ports")
            << true << "fixed port" << client << client << rewritten << NoUser;

        // The verdict is the line's: the querier's ident connection came
        // while Tolvane's machine was connected to it, and a walk saw so;
        // that connection closed before the line came.
        QTest::newRow("closed after the ident connection came, before its line, its ports")
            << true << "closed before the line" << client << client << named << NoUser;
        QTest::newRow("closed after the ident connection came, before its line, other ports")
            << true << "closed before the line" << client << client << rewritten << NoUser;

        // Link-local: the same address on two links is two machines.
        QTest::newRow("link-local: connected to its server, its ports") << true << "link-local"
                                                                        << "link 1"
                                                                        << "from link 1" << named << Named;
        QTest::newRow("link-local: connected to its server, the ports rewritten")
            << true << "link-local"
            << "link 1"
            << "from link 1" << rewritten << Named;
        QTest::newRow("link-local: the same address on another link, those ports") << true << "link-local"
                                                                                   << "link 1"
                                                                                   << "from link 2" << named << NoUser;
        QTest::newRow("link-local: the same address on another link, other ports")
            << true << "link-local"
            << "link 1"
            << "from link 2" << rewritten << NoUser;
    }
    void answeringScope()
    {
        QFETCH(bool, peersOnly);
        QFETCH(QString, held);
        QFETCH(QString, heldWith);
        QFETCH(QString, querier);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, words);
        heldWith = linkLocal(heldWith);
        querier = linkLocal(querier);

        TolvaneProcess tolvane(Mode::Windowed, UserName, {}, peersOnly ? QStringList{"--peers-only"} : QStringList{});
        const QString window = waitForVisibleWindow("^Tolvane$");
        QVERIFY2(!window.isEmpty(), qPrintable(tolvane.standardError()));

        HeldDescriptors connections;
        QVERIFY(connectOut(connections, AF_INET, clientIPv4(WitnessHost)).ourPort != 0);
        std::uint16_t ourPort = 0;
        std::uint16_t theirPort = ServerPort;
        int identConnection = -1; // opened before the line is sent
        if (held == "v4" || held == "closed" || held == "v6" || held == "mapped" || held == "link-local") {
            const bool ipv6 = held == "v6" || held == "mapped" || held == "link-local";
            const Connection out = connectOut(connections, ipv6 ? AF_INET6 : AF_INET, heldWith);
            ourPort = out.ourPort;
            if (held == "closed") {
                // Tolvane's machine ends it and the server answers the end.
                ::shutdown(out.ours, SHUT_RDWR);
                ::shutdown(out.theirs, SHUT_RDWR);
                QTest::qWait(200);
            }
        } else if (held == "loopback") {
            // A local program connects to a local server, which then asks.
            const int server = connections.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            QVERIFY(listenTcp(server, heldWith, ServerPort));
            const int program = connections.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            QVERIFY(connectTcp(program, QString(), heldWith, ServerPort));
            connections.keep(::accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
            ourPort = LocalPort(program);
        } else if (held == "in" || held == "queued") {
            const Connection in = connectIn(connections, querier, heldWith, held == "in");
            QVERIFY(held == "queued" || in.ours >= 0);
            ourPort = in.ourPort;
            theirPort = LocalPort(in.theirs);
        } else if (held == "in and out") {
            QVERIFY(connectIn(connections, querier, HomeIPv4, true).ours >= 0);
            ourPort = connectOut(connections, AF_INET, heldWith).ourPort;
        } else if (held == "syn-recv") {
            const int listener = connections.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int seconds = 30;
            QCOMPARE(::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
            QVERIFY(listenTcp(listener, heldWith, 0));
            const int waiting = connections.keep(m_outside->socketInside(AF_INET));
            QVERIFY(connectTcp(waiting, querier, heldWith, LocalPort(listener)));
            ourPort = LocalPort(listener);
            theirPort = LocalPort(waiting);
        } else if (held == "one-shot") {
            const Connection in = connectIn(connections, querier, heldWith, true, OneShotPort);
            QVERIFY(in.ours >= 0);
            ::close(in.listener);
            ourPort = in.ourPort;
            theirPort = LocalPort(in.theirs);
        } else if (held == "other user") {
            ::setfsuid(OtherUser);
            if (uid_t(::setfsuid(uid_t(-1))) != OtherUser)
                QSKIP("no other user's socket can be made here (not root in the test's namespace)");
            ::setfsuid(::geteuid());
            ourPort = connectOut(connections, AF_INET, heldWith, 0, true).ourPort;
        } else if (held == "v6only port") {
            const int listener = connections.keep(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int on = 1;
            QCOMPARE(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
            QVERIFY(listenTcp(listener, QStringLiteral("::"), 0));
            ourPort = connectOut(connections, AF_INET, heldWith, LocalPort(listener)).ourPort;
            QCOMPARE(ourPort, LocalPort(listener));
        } else if (held == "fixed port") {
            ourPort = connectOut(connections, AF_INET, heldWith, FixedClientPort).ourPort;
            QCOMPARE(ourPort, FixedClientPort);
        } else if (held == "closed before the line") {
            const Connection out = connectOut(connections, AF_INET, heldWith);
            ourPort = out.ourPort;
            identConnection = connections.keep(m_outside->socketInside(AF_INET));
            QVERIFY(connectTcp(identConnection, querier, HomeIPv4, 113));
            // Another's query, whose walk begins after the ident connection came.
            QCOMPARE(query(clientIPv4(5), "6191, 23\r\n"), "6191, 23" + NoUser);
            ::shutdown(out.ours, SHUT_RDWR);
            ::shutdown(out.theirs, SHUT_RDWR);
            QTest::qWait(200);
        }
        QVERIFY(held.isEmpty() || ourPort != 0);

        const QByteArray sent =
            QByteArray(line).replace("%1", QByteArray::number(ourPort)).replace("%2", QByteArray::number(theirPort));
        const QByteArray reply = identConnection >= 0 ? exchange(identConnection, sent) : query(querier, sent);
        QCOMPARE(reply, sent.chopped(2) + words);

        const QByteArray witness = "7, 8\r\n";
        QCOMPARE(query(clientIPv4(WitnessHost), witness), "7, 8" + Named);
        const QStringList differing = fieldsNotShown(window, {{DisplayField::OurPort, "7"},
                                                              {DisplayField::TheirPort, "8"},
                                                              {DisplayField::FromAddress, "Coming Soon"},
                                                              {DisplayField::Hits, words == Named ? "2" : "1"}});
        QVERIFY2(differing.isEmpty(), qPrintable(differing.join(", ") + " not as the expected captions show"));
    }

    // A link-local peer that names its connection's ports is found by that
    // pair at once: its answer does not wait for the walk that a
    // stranger's query has just made, whose successor is not due for
    // ident::PeerScope::MinWalkGap (20 ms). The fastest of three tries
    // shows it, whatever else the machine is doing.
    void linkLocalPeerAnsweredWithoutAWalk()
    {
        TolvaneProcess tolvane(Mode::Headless, UserName, {}, {"--peers-only"});
        QVERIFY2(tolvane.waitUntilListening(), qPrintable(tolvane.standardError()));
        HeldDescriptors connections;
        const std::uint16_t ourPort = connectOut(connections, AF_INET6, linkLocal("link 1")).ourPort;
        QVERIFY(ourPort != 0);
        const QByteArray line = QByteArray::number(ourPort) + ", 6667\r\n";
        qint64 fastest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(query(clientIPv4(5), "6191, 23\r\n"), "6191, 23" + NoUser); // a walk just ran
            QElapsedTimer elapsed;
            elapsed.start();
            QCOMPARE(query(linkLocal("from link 1"), line), line.chopped(2) + Named);
            fastest = std::min(fastest, elapsed.nsecsElapsed());
        }
        QVERIFY2(fastest < 10'000'000, qPrintable(QStringLiteral("%1 ms").arg(double(fastest) / 1e6)));
    }

    // With --peers-only the window's status row says whom Tolvane answers,
    // and that it answers no one where the kernel refuses the lookup.
    void statusRowSaysWhomTolvaneAnswers_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<app::AnsweringScope>("scope");
        QTest::addColumn<QString>("status");

        QTest::newRow("the kernel answers") << false << app::AnsweringScope::ConnectedServers
                                            << "Answering: only servers your own programs connected to";
        QTest::newRow("the kernel refuses")
            << true << app::AnsweringScope::NoOne
            << "Answering: no one (the system refuses to list this machine's connections)";
    }
    void statusRowSaysWhomTolvaneAnswers()
    {
        QFETCH(bool, refused);
        QFETCH(app::AnsweringScope, scope);
        QFETCH(QString, status);
        QCOMPARE(app::verdictFor(app::RowState{std::nullopt, scope}).sentences, status);
        const QStringList wrapper = refused ? QStringList{QStringLiteral(TOLVANE_DENY_SOCK_DIAG)} : QStringList{};
        TolvaneProcess tolvane(Mode::Windowed, UserName, wrapper, {"--peers-only"});
        const QString window = waitForVisibleWindow("^Tolvane$");
        QVERIFY2(!window.isEmpty(), qPrintable(tolvane.standardError()));
        QVERIFY2(statusRowShown(window, scope), qPrintable(status + " not shown"));
    }

    // Where the kernel refuses the lookup, Tolvane says so once and answers
    // NO-USER, even to a machine it holds a connection with.
    void kernelRefusesTheLookup()
    {
        TolvaneProcess tolvane(Mode::Headless, UserName, {QStringLiteral(TOLVANE_DENY_SOCK_DIAG)}, {"--peers-only"});
        // Told at start-up, so what the check reads counts.
        QString errors;
        QVERIFY2(tolvane.waitUntilListening(), qPrintable(errors += tolvane.standardError()));
        HeldDescriptors connections;
        const std::uint16_t ourPort = connectOut(connections, AF_INET, clientIPv4(2)).ourPort;
        QVERIFY(ourPort != 0);
        const QByteArray line = QByteArray::number(ourPort) + ", 6667\r\n";
        for (int i = 0; i < 2; ++i)
            QCOMPARE(query(clientIPv4(2), line), line.chopped(2) + NoUser);
        const QString refused = QStringLiteral("tolvane: cannot ask the kernel");
        waitFor([&] { return (errors += tolvane.standardError()).contains(refused); });
        QCOMPARE(errors.count(refused), 1);
        // EACCES in the words of the locale the binary runs in, which is ours.
        QVERIFY2(errors.contains(QString::fromLocal8Bit(std::strerror(EACCES))), qPrintable(errors));
    }
};

TOLVANE_TEST_CLASS(PeersOnlyTest)

} // namespace tolvane::test
#include "test_peers_only.moc"
