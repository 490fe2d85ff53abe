// The kernel lookup of connections, on this machine's loopback, with
// addresses in 127.19.0.0/24 that nothing else here uses. Server listens;
// Client connects out to it.

#include "held_descriptors.h"
#include "ipv4_connections.h"
#include "test_main.h"

#include "loopback_client.h"
#include "net/connection_lookup.h"
#include "net/descriptor_limit.h"

#include <QTest>

#include <cstring>
#include <iostream>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using net::ConnectionLookup;
using namespace tolvane::test;
using net::PeerAddress;
using Answer = ConnectionLookup::Answer;
using net::OutboundRule;

// Sets up real TCP connections on loopback and checks that ConnectionLookup counts exactly those
// this user opened outwards, by both of its questions: the walk over all sockets and the exact
// lookup of one pair of endpoints. A test builds its sockets into a HeldDescriptors, learns the
// kernel's chosen ports through LocalPort, then makes a ConnectionLookup on the shared reactor and
// compares its answer with the row's. A walk replies through a callback while the event loop
// turns; holdsOutbound answers at once. One test feeds OutboundRule by hand, without sockets.
// Answer is declared a metatype so that it can be a column of test data.
Q_DECLARE_METATYPE(Answer)

namespace {

const char *const Server = "127.19.0.1";
const char *const Client = "127.19.0.2";
const char *const Stranger = "127.19.0.3";

PeerAddress Address(const char *text)
{
    PeerAddress address;
    address.family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
    ::inet_pton(address.family, text, address.bytes.data());
    return address;
}

// A port outside the kernel's ephemeral range, which nothing else here uses.
constexpr std::uint16_t FixedPort = 8092;
// The user whose sockets are not ours.
constexpr uid_t OtherUser = 1234;

// A TCP socket of `family` bound to `address`:`port`, with SO_REUSEPORT when
// `shared` (so that a listener and a client may hold one port), listening
// when `listening`; -1 on failure.
int boundSocket(HeldDescriptors &held, int family, const char *address, std::uint16_t port, bool shared,
                bool listening, bool ipv6Only = false)
{
    // A failed socket() needs no check of its own: setsockopt() and bind() fail on descriptor -1,
    // and bind() is reached whenever the options did not already end the function.
    const int fd = held.keep(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    const int only = ipv6Only ? 1 : 0;
    // The kernel lets two sockets overlap on a port only if both set this before their bind(), so
    // the listener and the client must both be made with `shared`.
    if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return -1;
    // Set explicitly both ways, because the default is a system setting. It decides at bind()
    // whether a socket on :: also takes the IPv4 side of the port, so it has to come first.
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0)
        return -1;
    int bound;
    if (family == AF_INET) {
        const sockaddr_in local = socketAddress(address, port);
        bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    } else {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &local.sin6_addr);
        bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    }
    // A socket that is not to listen is left bound only, ready for the caller to connect() from
    // the chosen address and port.
    if (bound != 0 || (listening && ::listen(fd, SOMAXCONN) != 0))
        return -1;
    return fd;
}

// A listener on Server, on an ephemeral port.
int listenOn(HeldDescriptors &held)
{
    return listenAt(held, Server);
}

// A connection from Client to the listener, accepted.
Connection connectTo(HeldDescriptors &held, int listener)
{
    return connectFrom(held, Client, listener);
}

// Runs a walk to its end on the event loop; none when it did not end.
std::optional<ConnectionLookup::Walk> walk(ConnectionLookup &lookup)
{
    std::optional<ConnectionLookup::Walk> result;
    // The callback only stores the walk; waitFor turns the loop so that the walk can proceed. The
    // caller must check the optional before it looks at `refused` or `peers`.
    lookup.beginWalk([&](ConnectionLookup::Walk walk) { result = std::move(walk); });
    waitFor([&] { return result.has_value(); });
    return result;
}

} // namespace

namespace tolvane::test {

// The tests share the reactor and nothing else: each makes its own sockets and its own lookup, so
// what one lookup has learnt of listeners does not reach the next row.
class ConnectionLookupTest : public QObject {
    Q_OBJECT

    net::Reactor m_reactor{std::cerr};

private slots:
    void initTestCase()
    {
        // The long walk holds 1000 clients, 1000 accepted ends and a listener, 2001 descriptors,
        // which is more than the common soft limit of 1024.
        net::raiseDescriptorLimit(4096); // a thousand connections, both ends
    }

    // A walk names the remote address of each connection this machine
    // opened; not the remote end of one that it accepted or that waits in
    // its listener's queue, and none with the ignored port at either end.
    void remoteAddressesCollected_data()
    {
        QTest::addColumn<bool>("ignoreTheListenersPort");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("collected");

        QTest::newRow("the server, which the client connected to") << false << true << Server << true;
        // The client's end is established as soon as the kernel finishes the handshake, whether or
        // not the server has called accept(), so the address counts already.
        QTest::newRow("the server, the connection still in its queue") << false << false << Server << true;
        // The accepted socket has Client as its remote address. A walk that took the remote end of
        // every established socket would wrongly name it.
        QTest::newRow("the client, which connected in and was accepted") << false << true << Client << false;
        QTest::newRow("the client, its connection still in the queue") << false << false << Client << false;
        QTest::newRow("an address with no connection") << false << true << Stranger << false;
        QTest::newRow("the ignored port at the remote end") << true << true << Server << false;
    }
    void remoteAddressesCollected()
    {
        QFETCH(bool, ignoreTheListenersPort);
        QFETCH(bool, accepted);
        QFETCH(QString, asked);
        QFETCH(bool, collected);
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        if (accepted) {
            QVERIFY(connectTo(held, listener).server >= 0);
        } else {
            // Connects without an accept(): the kernel completes the handshake for a listening
            // socket by itself, so connect() succeeds while the server's end stays in the queue.
            const int client = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // Port 0 makes bind() pick an ephemeral port while fixing the source address, so the
            // connection comes from Client and not from an address the kernel would choose.
            const sockaddr_in source = socketAddress(Client, 0);
            const sockaddr_in target = socketAddress(Server, LocalPort(listener));
            QCOMPARE(::bind(client, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
            QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        }

        // Port 1 stands for ignoring nothing, since no socket in these tests uses it. With the
        // listener's port instead, the client's connection has the ignored port at its remote end.
        ConnectionLookup lookup(m_reactor, ignoreTheListenersPort ? LocalPort(listener) : 1);
        const std::optional<ConnectionLookup::Walk> found = walk(lookup);
        QVERIFY(found);
        // Comes before the look at the peers: a refused walk that found nothing would otherwise
        // pass the rows that expect an address to be absent.
        QVERIFY2(!found->refused, qPrintable(lookup.refusal()));
        QCOMPARE(found->peers.count(Address(qPrintable(asked))) == 1, collected);
    }

    // A dual-stack socket that connects out to an IPv4 server holds it
    // IPv4-mapped; it is collected as the IPv4 address that a query from it
    // arrives with.
    void mappedPeerCollectedAsIPv4()
    {
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        const int client = held.keep(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int off = 0;
        // With IPV6_V6ONLY on, connect() to an IPv4-mapped address fails, so it is turned off
        // whatever the system default is.
        QCOMPARE(::setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(LocalPort(listener));
        QCOMPARE(::inet_pton(AF_INET6, "::ffff:127.19.0.1", &target.sin6_addr), 1);
        QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        QVERIFY(held.keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0);

        ConnectionLookup lookup(m_reactor, 1);
        const std::optional<ConnectionLookup::Walk> found = walk(lookup);
        QVERIFY(found && !found->refused);
        // Address(Server) has no colon and so is an AF_INET key. A peer left in its mapped
        // AF_INET6 form would not be found under it.
        QCOMPARE(found->peers.count(Address(Server)), std::size_t(1));
    }

    // Who opened a connection, as the rule reads what the kernel tells of it:
    // the owner, the ephemeral range and the listeners of its family.
    void ruleOfWhoOpenedIt_data()
    {
        QTest::addColumn<bool>("ours");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("listener"); // "FAMILY ADDRESS PORT", FAMILY v4, v6 or v6only
        QTest::addColumn<QString>("address");  // the connection's local address
        QTest::addColumn<bool>("counts");

        const QString v4 = "127.19.0.2";
        QTest::newRow("ours, from an ephemeral port") << true << 40000 << "32768 60999" << "" << v4 << true;
        QTest::newRow("another user's") << false << 40000 << "32768 60999" << "" << v4 << false;
        // Both ends of the range belong to it: with 32768 to 60999, the ports 32768 and 60999
        // count, and 32767 and 61000 do not.
        QTest::newRow("the range's first port") << true << 32768 << "32768 60999" << "" << v4 << true;
        QTest::newRow("the range's last port") << true << 60999 << "32768 60999" << "" << v4 << true;
        QTest::newRow("just below the range") << true << 32767 << "32768 60999" << "" << v4 << false;
        QTest::newRow("just above the range") << true << 61000 << "32768 60999" << "" << v4 << false;
        QTest::newRow("a range narrowed to one port, that port") << true << 5000 << "5000 5000" << "" << v4 << true;
        QTest::newRow("a range narrowed to one port, its neighbour") << true << 5001 << "5000 5000" << "" << v4
                                                                   << false;
        // The highest port there is. A rule that kept an exclusive upper bound in sixteen bits
        // would compute 65535 + 1, which wraps to 0, and would reject the whole range.
        QTest::newRow("a range reaching 65535, at 65535") << true << 65535 << "1024 65535" << "" << v4 << true;
        // From here on the owner and the port alone would let the connection count; the listener
        // decides. One that could have accepted the connection on this local address and port
        // makes it doubtful who opened it, so it does not count.
        QTest::newRow("an IPv4 listener on every address, that port") << true << 40000 << "32768 60999"
                                                                       << "v4 0.0.0.0 40000" << v4 << false;
        QTest::newRow("an IPv4 listener on its address") << true << 40000 << "32768 60999"
                                                         << "v4 127.19.0.2 40000" << v4 << false;
        QTest::newRow("an IPv4 listener on another address") << true << 40000 << "32768 60999"
                                                             << "v4 127.19.0.3 40000" << v4 << true;
        QTest::newRow("an IPv4 listener on another port") << true << 40000 << "32768 60999"
                                                          << "v4 0.0.0.0 40001" << v4 << true;
        // A listener on :: without IPV6_V6ONLY accepts IPv4 connections too, so it covers an IPv4
        // local address. The next row differs only in that option and gets the opposite answer.
        QTest::newRow("a dual-stack listener, an IPv4 connection") << true << 40000 << "32768 60999"
                                                                   << "v6 :: 40000" << v4 << false;
        QTest::newRow("an IPv6-only listener, an IPv4 connection") << true << 40000 << "32768 60999"
                                                                   << "v6only :: 40000" << v4 << true;
        QTest::newRow("an IPv6-only listener, an IPv6 connection") << true << 40000 << "32768 60999"
                                                                   << "v6only :: 40000" << "fd00::2" << false;
        // Only the wildcard :: reaches over to IPv4. A listener bound to one IPv6 address cannot
        // have accepted an IPv4 connection, even on the same port and without IPV6_V6ONLY.
        QTest::newRow("an IPv6 listener on one address, an IPv4 connection")
            << true << 40000 << "32768 60999" << "v6 fd00::1 40000" << v4 << true;
        QTest::newRow("an IPv4 listener, an IPv6 connection") << true << 40000 << "32768 60999"
                                                              << "v4 0.0.0.0 40000" << "fd00::2" << true;
    }
    void ruleOfWhoOpenedIt()
    {
        QFETCH(bool, ours);
        QFETCH(int, port);
        QFETCH(QString, range);
        QFETCH(QString, listener);
        QFETCH(QString, address);
        QFETCH(bool, counts);
        OutboundRule rule;
        // An arbitrary user id, compared only with the 1000 or 1001 passed to mayCount below; no
        // real user or socket is involved.
        rule.user = 1000;
        rule.firstEphemeral = std::uint16_t(range.section(' ', 0, 0).toInt());
        rule.lastEphemeral = std::uint16_t(range.section(' ', 1, 1).toInt());
        OutboundRule::Listeners listeners;
        // An empty column means no listeners at all. Otherwise "v6only :: 40000" splits into three
        // words and becomes an AF_INET6 listener on ::, marked IPv6-only and filed under port
        // 40000.
        if (!listener.isEmpty()) {
            const QStringList words = listener.split(' ');
            const int family = words[0] == "v4" ? AF_INET : AF_INET6;
            listeners.emplace(std::uint16_t(words[2].toInt()),
                              OutboundRule::Listener::of(family, Address(qPrintable(words[1])), words[0] == "v6only"));
        }
        const auto local = std::uint16_t(port);
        QCOMPARE(rule.mayCount(ours ? 1000 : 1001, local)
                     && !OutboundRule::listened(listeners, Address(qPrintable(address)), local),
                 counts);
    }

    // The exact lookup and the walk apply one rule to the kernel's own
    // sockets: a connection from Client to Server, or the end that Server
    // accepted, asked of both.
    void exactLookupAndWalkAgree_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<bool>("counts");

        QTest::newRow("out from an ephemeral port") << "out" << true;
        QTest::newRow("out, the socket another user's") << "other user" << false;
        QTest::newRow("out from a fixed port outside the ephemeral range") << "fixed port" << false;
        // An IPv6-only listener does not occupy the IPv4 side of its port, so the client can bind
        // there without SO_REUSEPORT, and the listener cannot have accepted an IPv4 connection.
        QTest::newRow("out from an ephemeral port that an IPv6-only listener holds") << "v6only listener" << true;
        QTest::newRow("out from a port that a dual-stack listener holds too") << "dual-stack listener" << false;
        QTest::newRow("out from a port that an IPv4 listener holds too") << "v4 listener" << false;
        // With the listener gone, no socket shows that the port was ever listened on. Here the
        // port lies outside the ephemeral range, which is enough to rule the connection out.
        QTest::newRow("accepted on a fixed port, the listener since closed") << "one-shot fixed" << false;
        // Neither the range nor the present sockets give this end away. The answer must rest on
        // the listener that an earlier walk of the same lookup saw.
        QTest::newRow("accepted on an ephemeral port that a walk saw, the listener since closed")
            << "one-shot seen" << false;
    }
    void exactLookupAndWalkAgree()
    {
        QFETCH(QString, made);
        QFETCH(bool, counts);
        HeldDescriptors held;
        // Made before the sockets, because the "one-shot seen" row needs the object that walked
        // while the listener was open to be the one that is asked after it closed.
        ConnectionLookup lookup(m_reactor, 1);
        QVERIFY2(lookup.open(), qPrintable(lookup.refusal()));
        ConnectionLookup::Endpoint ours;
        ConnectionLookup::Endpoint theirs;
        if (made.startsWith("one-shot")) {
            // The fixed row listens on 8093, one above the port that the "fixed port" client
            // binds; the other passes 0 and gets an ephemeral port. Neither shares its port, since
            // no second socket binds it.
            const int listener =
                boundSocket(held, AF_INET, Server, made == "one-shot fixed" ? FixedPort + 1 : 0, false, true);
            QVERIFY(listener >= 0);
            const Connection connection = connectTo(held, listener);
            QVERIFY(connection.server >= 0);
            // The accepted end is the one asked about, so the roles are swapped: Server is local.
            // An accepted socket has its listener's port, which must be read here, before the
            // listener is closed.
            ours = {Address(Server), LocalPort(listener)};
            theirs = {Address(Client), LocalPort(connection.client)};
            // The walk has to end before the close below, or the lookup would never have seen the
            // listener.
            if (made == "one-shot seen")
                QVERIFY(walk(lookup).has_value());
            ::close(listener);
        } else {
            const int listener = listenOn(held);
            QVERIFY(listener >= 0);
            // Port 0 leaves the choice to the kernel. Whatever is asked for, `port` is overwritten
            // with the client's real one after connect(), since the endpoint asked about needs the
            // actual number.
            std::uint16_t port = 0;
            bool shared = false;
            if (made == "fixed port") {
                port = FixedPort;
            } else if (made.endsWith("listener")) {
                const int family = made == "v4 listener" ? AF_INET : AF_INET6;
                // An IPv4 or dual-stack listener overlaps the client's IPv4 bind, so both sockets
                // need SO_REUSEPORT. The IPv6-only one is left without it, as the two do not
                // conflict.
                shared = made != "v6only listener";
                // Bound to the wildcard address and port 0: the kernel picks an ephemeral port,
                // which getsockname() reports and the client then binds too. The range therefore
                // passes, and only the listener can change the answer.
                const int other = boundSocket(held, family, family == AF_INET ? "0.0.0.0" : "::", 0, shared, true,
                                              made == "v6only listener");
                QVERIFY(other >= 0);
                // The larger of the two address types, so that it has room for the name of either
                // family's socket.
                sockaddr_in6 bound{};
                socklen_t size = sizeof bound;
                QCOMPARE(::getsockname(other, reinterpret_cast<sockaddr *>(&bound), &size), 0);
                port = ntohs(bound.sin6_port); // sin_port lies at the same place
            }
            if (made == "other user") {
                ::setfsuid(OtherUser);
                // setfsuid() reports no failure; it returns the previous id either way. A second
                // call with the invalid id -1 changes nothing and so tells whether the first took
                // effect.
                const bool changed = uid_t(::setfsuid(uid_t(-1))) == OtherUser;
                // The kernel records the file-system user id as a socket's owner when it is
                // created, so only socket() has to run under the other id. It is restored straight
                // after, before the test can be skipped or fail.
                const int client = changed ? held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) : -1;
                ::setfsuid(::geteuid());
                if (!changed)
                    QSKIP("no other user's socket can be made here (not root in the test's namespace)");
                const sockaddr_in source = socketAddress(Client, 0);
                const sockaddr_in target = socketAddress(Server, LocalPort(listener));
                QCOMPARE(::bind(client, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
                QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
                port = LocalPort(client);
            } else {
                // One call serves four rows: port 0 for an ephemeral port, 8092 for the fixed one,
                // or the other listener's port, shared where the two overlap.
                const int client = boundSocket(held, AF_INET, Client, port, shared, false);
                QVERIFY(client >= 0);
                const sockaddr_in target = socketAddress(Server, LocalPort(listener));
                QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
                port = LocalPort(client);
            }
            QVERIFY(held.keep(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0);
            ours = {Address(Client), port};
            theirs = {Address(Server), LocalPort(listener)};
        }

        // Asked before the walk below, so that the exact lookup cannot lean on listeners which
        // that walk would show it. Only the "one-shot seen" row has walked already.
        QCOMPARE(lookup.holdsOutbound(ours, theirs), counts ? Answer::Held : Answer::NotHeld);
        const std::optional<ConnectionLookup::Walk> found = walk(lookup);
        QVERIFY(found);
        QVERIFY2(!found->refused, qPrintable(lookup.refusal()));
        // The walk yields addresses without ports, so this holds only while no other connection to
        // the same remote address exists; a second one could hide that the first was left out.
        QCOMPARE(found->peers.count(theirs.address) == 1, counts);
    }

    // A walk over many connections is read a piece per turn of the loop:
    // between the pieces, other lookups are answered; it reads to its end,
    // and the next walk hears only its own reply.
    void longWalkReadAcrossTurns()
    {
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        Connection first;
        for (int i = 0; i < 1000; ++i) {
            const Connection connection = connectTo(held, listener);
            QVERIFY(connection.server >= 0);
            // One client is enough for the questions asked during the walk; it stays established
            // throughout, so each must be answered Held.
            if (i == 0)
                first = connection;
        }
        const ConnectionLookup::Endpoint server{Address(Server), LocalPort(listener)};
        const ConnectionLookup::Endpoint client{Address(Client), LocalPort(first.client)};

        ConnectionLookup lookup(m_reactor, 1);
        std::optional<ConnectionLookup::Walk> found;
        lookup.beginWalk([&](ConnectionLookup::Walk walk) { found = std::move(walk); });
        int turns = 0;
        int answeredMeanwhile = 0;
        QDeadlineTimer deadline(5000);
        while (!found && !deadline.hasExpired()) {
            QCoreApplication::processEvents();
            ++turns;
            // Asks only while the walk is unfinished, so an answer counted here was given between
            // two of its pieces. An exact lookup that disturbed the walk's replies would show up
            // in the checks below.
            if (!found && lookup.holdsOutbound(client, server) == Answer::Held)
                ++answeredMeanwhile;
        }
        QVERIFY(found);
        QVERIFY2(!found->refused, qPrintable(lookup.refusal()));
        // A walk read in one go would finish within the first turns and leave nothing to count, so
        // this fails if the reading is no longer split.
        QVERIFY2(turns > 2 && answeredMeanwhile > 1, qPrintable(QStringLiteral("%1 turns").arg(turns)));
        // All 1000 connections go to one address, which is listed once. Their accepted ends are in
        // the same listing and must not add Client.
        QCOMPARE(found->peers.count(Address(Server)), std::size_t(1));
        QCOMPARE(found->peers.count(Address(Client)), std::size_t(0));
        QVERIFY(found->busy > std::chrono::nanoseconds(0));

        // Reuses the same lookup while the connections are unchanged. Leftovers of the first reply
        // would make the second set of peers differ or end it too soon.
        const std::optional<ConnectionLookup::Walk> again = walk(lookup);
        QVERIFY(again && !again->refused);
        QCOMPARE(again->peers, found->peers);
    }

    // The one connection named by its four values counts only while it is
    // established, and only from the end that connected out.
    void namedConnection_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<Answer>("answer");

        QTest::newRow("established, from the end that connected") << "established" << Answer::Held;
        QTest::newRow("established, from the end that accepted") << "accepted" << Answer::NotHeld;
        QTest::newRow("in the listener's queue, from its end") << "queued" << Answer::NotHeld;
        QTest::newRow("another remote port") << "other port" << Answer::NotHeld;
        QTest::newRow("closed by the peer, in CLOSE-WAIT") << "peer closed" << Answer::NotHeld;
        QTest::newRow("closed, in TIME-WAIT") << "closed" << Answer::NotHeld;
        QTest::newRow("on the ignored port") << "ignored" << Answer::NotHeld;
    }
    void namedConnection()
    {
        QFETCH(QString, named);
        QFETCH(Answer, answer);
        HeldDescriptors held;
        const int listener = listenOn(held);
        QVERIFY(listener >= 0);
        Connection connection;
        // The same unaccepted connection as in the walk's test. There is no descriptor for the
        // server's end, so `connection.server` is not used in this row.
        if (named == "queued") {
            connection.client = held.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in source = socketAddress(Client, 0);
            const sockaddr_in target = socketAddress(Server, LocalPort(listener));
            QCOMPARE(::bind(connection.client, reinterpret_cast<const sockaddr *>(&source), sizeof source), 0);
            QCOMPARE(::connect(connection.client, reinterpret_cast<const sockaddr *>(&target), sizeof target), 0);
        } else {
            connection = connectTo(held, listener);
            QVERIFY(connection.server >= 0);
        }

        // Both ports are read while the connection is intact, before any row shuts an end down.
        const std::uint16_t serverPort = LocalPort(listener);
        std::uint16_t clientPort = LocalPort(connection.client);
        ConnectionLookup::Endpoint ours{Address(Client), clientPort};
        ConnectionLookup::Endpoint theirs{Address(Server), serverPort};
        // These rows ask from the server's side: its endpoint becomes the local one and the
        // client's the remote one.
        if (named == "accepted" || named == "queued")
            std::swap(ours, theirs);
        // Only the remote port differs from the real connection, which shows that all four values
        // are compared. 40000 becomes 40001; 65535 has no successor and becomes 1024.
        if (named == "other port")
            theirs.port = std::uint16_t(serverPort == 65535 ? 1024 : serverPort + 1);
        // Shutting down only the sending side sends a FIN and leaves the client's socket open,
        // which puts its end in CLOSE-WAIT.
        if (named == "peer closed")
            ::shutdown(connection.server, SHUT_WR);
        if (named == "closed") {
            // The client closes first, so its end waits in TIME-WAIT.
            ::shutdown(connection.client, SHUT_RDWR);
            char byte;
            // A result of 0 means that the client's FIN has arrived. Without waiting for it, both
            // ends could close at once, and it would not be certain which of them ends in
            // TIME-WAIT.
            QCOMPARE(::recv(connection.server, &byte, 1, 0), ssize_t(0));
            ::shutdown(connection.server, SHUT_RDWR);
        }
        if (named == "peer closed" || named == "closed")
            QTest::qWait(100); // the FIN crosses loopback
        // Made after the connection has reached its state. In the "ignored" row the port is that
        // of the remote end, and the connection is otherwise one that would be Held.
        ConnectionLookup lookup(m_reactor, named == "ignored" ? serverPort : 1);
        QCOMPARE(lookup.holdsOutbound(ours, theirs), answer);
        // Most rows expect NotHeld, so this makes sure that the answer came from a lookup that
        // worked and not from one the kernel refused.
        QVERIFY2(lookup.refusal().isEmpty(), qPrintable(lookup.refusal()));
    }
};

TOLVANE_TEST_CLASS(ConnectionLookupTest)

} // namespace tolvane::test
#include "test_connection_lookup.moc"
