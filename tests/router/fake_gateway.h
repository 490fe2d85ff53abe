#pragma once
// A home router's PCP and NAT-PMP server on loopback UDP, scripted by the
// test: how it answers each protocol, and every request it received.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QSocketNotifier>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>

namespace tolvane::test {

class FakeGateway {
public:
    enum class Pcp { Grant, Result, Silent, NatPmpOnly, StrangerGrants };
    // Closed: the port is closed once PCP was answered, as on a gateway
    // that serves neither (ICMP port unreachable).
    enum class NatPmp { Grant, Result, Silent, ShortGrant, Closed };

    FakeGateway();
    ~FakeGateway();

    std::uint16_t port() const { return m_port; }

    Pcp pcp = Pcp::Grant;
    NatPmp natPmp = NatPmp::Grant;
    std::uint8_t result = 0;      // for Pcp::Result and NatPmp::Result
    std::uint16_t grantedPort = 113;
    std::uint32_t lifetime = 3600;
    std::uint32_t epoch = 0x1234;
    std::array<std::uint8_t, 4> external{11, 0, 113, 1};
    void setExternal(const QString &dotted);

    QList<QByteArray> pcpRequests;
    QList<QByteArray> natPmpRequests;

    // The router's word that it restarted, as it multicasts it, sent to
    // this loopback port from the gateway's address or another.
    static QByteArray pcpAnnouncement(std::uint32_t epoch);
    static QByteArray natPmpAnnouncement(std::uint32_t epoch);
    // A loopback UDP port free a moment ago.
    static std::uint16_t freeUdpPort();
    // The last PCP answer once more, to whoever it went to, as a router that
    // resends might; sent when the caller says, so that a test can pick the
    // moment.
    void repeatLastPcpAnswer();
    static void sendTo(std::uint16_t port, const QByteArray &datagram, const char *fromAddress = "127.0.0.1");

private:
    void onReadable();
    void reply(const QByteArray &message, const void *to, unsigned toSize, bool fromStranger = false);
    QByteArray pcpReply(const QByteArray &request) const;
    QByteArray natPmpReply(const QByteArray &request) const;

    int m_fd = -1;
    int m_stranger = -1;
    std::uint16_t m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_lastPcpAnswer;
    sockaddr_in m_lastPcpAsker{};
};

} // namespace tolvane::test
