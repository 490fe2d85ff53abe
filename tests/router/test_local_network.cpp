// The default gateways from the kernel's route tables, and which addresses
// are private, global or outside the machine's networks.

#include "router/local_network.h"
#include "test_main.h"

#include <QTest>

#include <arpa/inet.h>

using namespace router;

namespace {

// The family follows from whether the text has a colon. The result of inet_pton is not checked, so
// the text has to be a valid address.
net::PeerAddress Address(const char *text)
{
    net::PeerAddress address;
    address.family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
    ::inet_pton(address.family, text, address.bytes.data());
    return address;
}

// The heading line of Linux's /proc/net/route. The parser has to pass over it, and each row of the
// table is tab-separated in this order.
const QByteArray RouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

} // namespace

namespace tolvane::test {

class LocalNetworkTest : public QObject {
    Q_OBJECT
private slots:
    void ipv4DefaultGateway_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QString>("gateway");
        // The kernel prints the address as a 32-bit word, here from a little-endian machine:
        // 014DA8C0 read from its last byte is C0 A8 4D 01, or 192.168.77.1. Flags 0003 mean up and
        // via a gateway. The second line is the subnet's own route and has no gateway.
        QTest::newRow("one default route") << RouteHeader +
                                                  "lan0\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                                                  "lan0\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                           << "192.168.77.1";
        // Metric 100 beats 600. The better route is listed second, so taking the first default
        // route found would fail.
        QTest::newRow("the lower metric wins, in either order")
            << RouteHeader +
                   "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
            << "10.0.0.1";
        // Flags 0002 keep the gateway bit but lack the bit for up.
        QTest::newRow("a default route that is down")
            << RouteHeader + "lan0\t00000000\t014DA8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
            << "";
        QTest::newRow("only the subnet") << RouteHeader + "lan0\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                         << "";
        // The first line has a destination one digit short and a gateway that is not hexadecimal,
        // the second has only tabs. The good line ends without a line break and must still be
        // read.
        QTest::newRow("garbled lines are passed over")
            << RouteHeader + "lan0\t0000000\tZZZZ\n\t\t\nlan0\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0"
            << "192.168.77.1";
        QTest::newRow("empty") << QByteArray() << "";
    }
    void ipv4DefaultGateway()
    {
        QFETCH(QByteArray, table);
        QFETCH(QString, gateway);
        const std::optional<Gateway> found = defaultGatewayFromRouteTable(table);
        // No gateway becomes an empty string, which is how the rows write it.
        QCOMPARE(found ? found->address.toString() : QString(), gateway);
    }

    void ipv6DefaultGateway_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<bool>("scoped");
        // 32 hexadecimal digits, one all-zero IPv6 address. With the prefix length 00 after it, it
        // is the default destination; as a next hop it means none.
        const QByteArray zero(32, '0');
        QTest::newRow("via a unique-local router")
            << zero + " 00 " + zero + " 00 fd770077000000000000000000000001 00000400 00000001 00000000 00000003 lan0\n"
            << "fd77:77::1" << false;
        // A link-local address is usable only together with its interface. The row names lo
        // because that exists on a Linux machine, so the name can be turned into an index.
        QTest::newRow("via a link-local router, scoped to its interface")
            << zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 00000003 lo\n"
            << "fe80::1" << true;
        // It has the default destination, but no next hop, and its flags lack the up and gateway
        // bits that the rows above have in 00000003.
        QTest::newRow("the unreachable default on lo")
            << zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n"
            << "" << false;
        // It goes through a router, but its destination is a /64 (40 in hexadecimal), so having a
        // gateway does not make a route the default.
        QTest::newRow("a prefix route is no default") << "20010db8007700000000000000000000 40 " + zero +
                                                             " 00 fd770077000000000000000000000001 00000100 "
                                                             "00000001 00000000 00000003 lan0\n"
                                                      << "" << false;
    }
    void ipv6DefaultGateway()
    {
        QFETCH(QByteArray, table);
        QFETCH(QString, gateway);
        QFETCH(bool, scoped);
        const std::optional<Gateway> found = defaultGatewayFromIpv6RouteTable(table);
        QCOMPARE(found ? found->address.toString() : QString(), gateway);
        // The interface's index differs between machines, so only whether there is one is
        // compared.
        if (found)
            QCOMPARE(found->scopeId != 0, scoped);
    }

    void addressKinds_data()
    {
        // Both checks run on every address, so each also has to turn down the other family.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("privateIpv4");
        QTest::addColumn<bool>("globalIpv6");
        QTest::newRow("10/8") << "10.1.2.3" << true << false;
        QTest::newRow("172.16/12 low") << "172.16.0.1" << true << false;
        // A /12 fixes the top four bits of the second number, so 16 to 31 are inside and 32 is the
        // first outside.
        QTest::newRow("172.31 is still inside") << "172.31.255.1" << true << false;
        QTest::newRow("172.32 is outside") << "172.32.0.1" << false << false;
        QTest::newRow("192.168/16") << "192.168.77.1" << true << false;
        // Not one of the RFC 1918 ranges, but no more reachable from the internet than they are. A
        // /10 from 64 runs to 127, which is why the next row tries 128.
        QTest::newRow("carrier NAT 100.64/10") << "100.64.0.1" << true << false;
        QTest::newRow("100.128 is past it") << "100.128.0.1" << false << false;
        QTest::newRow("link-local 169.254/16") << "169.254.1.1" << true << false;
        QTest::newRow("public") << "11.0.113.1" << false << false;
        QTest::newRow("global IPv6") << "2001:db8:77::2" << false << true;
        // fc00::/7 covers both fc and fd, so this row and the next try each half.
        QTest::newRow("unique-local fd") << "fd77:77::2" << false << false;
        QTest::newRow("unique-local fc") << "fc00::1" << false << false;
        QTest::newRow("link-local IPv6") << "fe80::1" << false << false;
        QTest::newRow("loopback IPv6") << "::1" << false << false;
        QTest::newRow("multicast IPv6") << "ff02::1" << false << false;
    }
    void addressKinds()
    {
        QFETCH(QString, address);
        QFETCH(bool, privateIpv4);
        QFETCH(bool, globalIpv6);
        const net::PeerAddress parsed = Address(address.toLatin1().constData());
        QCOMPARE(isPrivateIpv4(parsed), privateIpv4);
        QCOMPARE(isGlobalIpv6(parsed), globalIpv6);
    }

    void outsideTheMachinesNetworks_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("outside");
        // Loopback is in neither of the machine's two networks below, so it has to be recognised
        // by itself.
        QTest::newRow("loopback") << "127.0.0.5" << false;
        QTest::newRow("IPv6 loopback") << "::1" << false;
        QTest::newRow("a LAN neighbour") << "192.168.77.3" << false;
        // A private address can still be outside: what counts is the prefix of the machine's own
        // networks, not the kind of address.
        QTest::newRow("just past the LAN's /24") << "192.168.78.1" << true;
        QTest::newRow("the internet") << "11.0.113.50" << true;
        QTest::newRow("in the machine's IPv6 /64") << "2001:db8:77::99" << false;
        QTest::newRow("another IPv6 network") << "2001:db8:113::50" << true;
    }
    void outsideTheMachinesNetworks()
    {
        QFETCH(QString, peer);
        QFETCH(bool, outside);
        // One network of each family, so a peer must be compared only with prefixes of its own
        // family.
        const std::vector<InterfaceAddress> machine = {{Address("192.168.77.2"), 24}, {Address("2001:db8:77::2"), 64}};
        QCOMPARE(isOutside(Address(peer.toLatin1().constData()), machine), outside);
    }
};

TOLVANE_TEST_CLASS(LocalNetworkTest)

} // namespace tolvane::test
#include "test_local_network.moc"
