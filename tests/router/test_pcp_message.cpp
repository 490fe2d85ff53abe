// PCP MAP messages: the request byte for byte as RFC 6887 lays it out, and
// which replies are believed; which announcements are, and when an epoch
// shows that the router lost its state.

#include "bytes.h"
#include "router/pcp_message.h"
#include "test_main.h"

#include <QTest>

using namespace router;
using tolvane::test::bytesOf;

namespace {

// The one request that the whole file works with: requestLayout() checks its bytes, and
// parseReply() checks replies against it.
pcp::MapRequest mapRequest()
{
    pcp::MapRequest request;
    // An IPv4 address is carried in 16 bytes as ::ffff:a.b.c.d, so only the last four are set
    // here, to 192.168.77.2.
    request.client = pcp::mappedAnyIpv4();
    request.client[12] = 192;
    request.client[13] = 168;
    request.client[14] = 77;
    request.client[15] = 2;
    // The nonce is a0 to ab, a different value in each byte, so a shifted or swapped copy shows.
    for (int i = 0; i < 12; ++i)
        request.nonce[std::size_t(i)] = std::uint8_t(0xa0 + i);
    request.lifetime = 3600;
    request.internalPort = 113;
    request.suggestedExternalPort = 113;
    request.suggestedExternalAddress = pcp::mappedAnyIpv4();
    return request;
}

// A MAP response as a server sends it, to be bent by each row.
QByteArray mapResponse(std::uint8_t result, std::uint16_t externalPort)
{
    // Version 2, then 0x81, which is the response bit with opcode 1 (MAP). The result is the
    // fourth byte, 0x0e10 is a lifetime of 3600 s, and the epoch is 0x1234.
    QByteArray reply = bytesOf({2, 0x81, 0, result, 0, 0, 0x0e, 0x10, 0, 0, 0x12, 0x34});
    reply += QByteArray(12, '\0');
    for (int i = 0; i < 12; ++i)
        reply += char(0xa0 + i);
    // Protocol 6 (TCP), three reserved bytes, then both ports with the high byte first: an
    // external port of 1113 becomes 4 and 0x59.
    reply += bytesOf({6, 0, 0, 0, 0, 113, externalPort >> 8, externalPort & 0xff});
    reply += bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 11, 0, 113, 1});
    return reply;
}

// A reply is believed only if it fits mapRequest(), so the nonce, protocol and internal port in
// mapResponse() must be kept equal to the ones there.
std::optional<pcp::MapReply> parseReply(const QByteArray &bytes)
{
    return pcp::parseMapReply(reinterpret_cast<const std::uint8_t *>(bytes.constData()), std::size_t(bytes.size()),
                              mapRequest());
}

} // namespace

namespace tolvane::test {

class PcpMessageTest : public QObject {
    Q_OBJECT
private slots:
    void requestLayout()
    {
        const auto message = pcp::buildMapRequest(mapRequest());
        // 60 bytes: a header of 24 with the lifetime at 4 and the client's address at 8, then the
        // nonce at 24, the protocol at 36, the ports at 40 and 42 and the suggested address at 44.
        const QByteArray expected =
            bytesOf({2,    1,    0,    0,    0,    0,    0x0e, 0x10, 0, 0,    0,    0,    0,    0,    0,
                     0,    0,    0,    0xff, 0xff, 192,  168,  77,   2, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                     0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 6,    0,    0, 0,    0,    113,  0,    113,  0,
                     0,    0,    0,    0,    0,    0,    0,    0,    0, 0xff, 0xff, 0,    0,    0,    0});
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(message.data()), int(message.size())), expected);
    }

    void repliesBelievedOrDiscarded_data()
    {
        QTest::addColumn<QByteArray>("reply");
        // Believed means that the reply answers our request, not that the mapping was granted:
        // result 8 is a refusal and is believed.
        QTest::addColumn<bool>("believed");
        QTest::addColumn<bool>("unsupportedVersion");
        QTest::addColumn<int>("result");

        const QByteArray good = mapResponse(0, 113);
        QTest::newRow("success") << good << true << false << 0;
        QTest::newRow("no resources, still ours") << mapResponse(8, 113) << true << false << 8;
        QTest::newRow("with an option after the body") << good + QByteArray(8, '\0') << true << false << 0;
        QByteArray otherNonce = good;
        // Bytes 24 to 35 are the nonce; this one was 0xa6.
        otherNonce[30] = char(0);
        QTest::newRow("another nonce") << otherNonce << false << false << 0;
        QByteArray otherPort = good;
        // The low byte of the internal port, 113 in the request.
        otherPort[41] = char(114);
        QTest::newRow("another internal port") << otherPort << false << false << 0;
        QByteArray udp = good;
        udp[36] = char(17);
        QTest::newRow("another protocol") << udp << false << false << 0;
        QByteArray request = good;
        // The opcode stays MAP and only the response bit is cleared, as in a request reflected
        // back.
        request[1] = char(1);
        QTest::newRow("a request, not a response") << request << false << false << 0;
        QByteArray announce = good;
        announce[1] = char(0x80);
        QTest::newRow("another opcode") << announce << false << false << 0;
        // 56 is a multiple of 4, so only the missing end of the body can be the reason to discard
        // it.
        QTest::newRow("body cut short") << good.left(56) << false << false << 0;
        QTest::newRow("not a multiple of 4") << good + QByteArray(2, '\0') << false << false << 0;
        // 60 + 1044 = 1104, still a multiple of 4, so that only the limit on the size can reject
        // it. The next row lands on 1100 and passes.
        QTest::newRow("longer than 1100") << good + QByteArray(1044, '\0') << false << false << 0;
        QTest::newRow("1100 exactly") << good + QByteArray(1040, '\0') << true << false << 0;
        QTest::newRow("header only, success") << good.left(24) << false << false << 0;
        // A server that does not know version 2 may answer with a bare header. There is no nonce
        // to compare, so such a reply is believed for this one error only; the success below is
        // discarded, though its body is complete.
        QByteArray versionOne = good.left(24);
        versionOne[0] = char(1);
        versionOne[3] = char(1);
        QTest::newRow("older PCP server: unsupported version") << versionOne << true << true << 1;
        QByteArray versionOneSuccess = good;
        versionOneSuccess[0] = char(1);
        QTest::newRow("older PCP server claiming success") << versionOneSuccess << false << false << 0;
        // NAT-PMP answers with version 0 and 8 bytes: a result of 16 bits, here 1, and the epoch.
        // It tells the client that the gateway speaks the other protocol.
        QTest::newRow("NAT-PMP gateway: unsupported version")
            << bytesOf({0, 0x81, 0, 1, 0, 0, 0x12, 0x34}) << true << true << 1;
        QTest::newRow("NAT-PMP gateway: other result")
            << bytesOf({0, 0x81, 0, 3, 0, 0, 0x12, 0x34}) << false << false << 0;
        QTest::newRow("NAT-PMP gateway: too short") << bytesOf({0, 0x81, 0, 1}) << false << false << 0;
    }

    void repliesBelievedOrDiscarded()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, believed);
        QFETCH(bool, unsupportedVersion);
        QFETCH(int, result);
        const std::optional<pcp::MapReply> parsed = parseReply(reply);
        QCOMPARE(parsed.has_value(), believed);
        if (!parsed)
            return;
        QCOMPARE(parsed->unsupportedVersion, unsupportedVersion);
        QCOMPARE(int(parsed->result), result);
    }

    void grantedFieldsRead()
    {
        // The external port differs from the internal 113, so reading the wrong field would show.
        const std::optional<pcp::MapReply> parsed = parseReply(mapResponse(0, 1113));
        QVERIFY(parsed);
        QCOMPARE(parsed->lifetime, 3600u);
        QCOMPARE(parsed->epoch, 0x1234u);
        QCOMPARE(parsed->externalPort, 1113);
        // Byte 13 is already 0 in the mapped address, so three assignments give 11.0.113.1.
        pcp::Address external = pcp::mappedAnyIpv4();
        external[12] = 11;
        external[14] = 113;
        external[15] = 1;
        QCOMPARE(parsed->externalAddress, external);
    }

    void announcements_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("believed");
        QTest::addColumn<bool>("natPmp");
        QTest::addColumn<quint32>("epoch");
        // A bare header of 24 bytes: 0x80 is a response with opcode 0, and the last of the four
        // epoch bytes make 0x102 = 258.
        const QByteArray announce = bytesOf({2, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}) + QByteArray(12, '\0');
        QTest::newRow("PCP ANNOUNCE") << announce << true << false << quint32(0x102);
        QTest::newRow("PCP ANNOUNCE with an option")
            << announce + QByteArray(4, '\0') << true << false << quint32(0x102);
        QTest::newRow("PCP ANNOUNCE request") << bytesOf({2, 0}) + announce.mid(2) << false << false << quint32(0);
        QTest::newRow("PCP ANNOUNCE with an error")
            << bytesOf({2, 0x80, 0, 8}) + announce.mid(4) << false << false << quint32(0);
        // A good reply to a request, but not an announcement: the opcode must be 0.
        QTest::newRow("PCP MAP response") << mapResponse(0, 113) << false << false << quint32(0);
        QTest::newRow("PCP ANNOUNCE cut short") << announce.left(20) << false << false << quint32(0);
        QTest::newRow("PCP ANNOUNCE not a multiple of 4")
            << announce + QByteArray(2, '\0') << false << false << quint32(0);
        // 12 bytes: version 0, opcode 128, a 16-bit result, the epoch 9 and the public address
        // 11.0.113.1.
        QTest::newRow("NAT-PMP public address")
            << bytesOf({0, 128, 0, 0, 0, 0, 0, 9, 11, 0, 113, 1}) << true << true << quint32(9);
        QTest::newRow("NAT-PMP public address with an error")
            << bytesOf({0, 128, 0, 3, 0, 0, 0, 9, 11, 0, 113, 1}) << false << false << quint32(0);
        // 130 answers a TCP mapping request, so it says nothing about a restart, although it
        // carries an epoch too.
        QTest::newRow("NAT-PMP mapping response")
            << bytesOf({0, 130, 0, 0, 0, 0, 0, 9, 0, 113, 0, 113, 0, 0, 14, 16}) << false << false << quint32(0);
        QTest::newRow("NAT-PMP public address cut short")
            << bytesOf({0, 128, 0, 0, 0, 0, 0, 9, 11, 0, 113}) << false << false << quint32(0);
    }
    void announcements()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, believed);
        QFETCH(bool, natPmp);
        QFETCH(quint32, epoch);
        const auto heard = pcp::parseAnnouncement(reinterpret_cast<const std::uint8_t *>(datagram.constData()),
                                                  std::size_t(datagram.size()));
        QCOMPARE(heard.has_value(), believed);
        // A discarded datagram has no fields, so the last two columns of those rows are only
        // placeholders.
        if (!heard)
            return;
        QCOMPARE(heard->natPmp, natPmp);
        QCOMPARE(heard->epoch, epoch);
    }

    // RFC 6887 section 8.5: times in seconds, previous answer then this one.
    void epochCheck_data()
    {
        QTest::addColumn<quint32>("previousEpoch");
        QTest::addColumn<qint64>("previousClient");
        QTest::addColumn<quint32>("epoch");
        QTest::addColumn<qint64>("client");
        QTest::addColumn<bool>("lost");
        QTest::newRow("in step") << 1000u << qint64(50) << 2800u << qint64(1850) << false;
        QTest::newRow("the same second") << 1000u << qint64(50) << 1000u << qint64(50) << false;
        // Both clocks count whole seconds, so a step back by one can come from rounding.
        QTest::newRow("a second behind is allowed") << 1000u << qint64(50) << 999u << qint64(50) << false;
        QTest::newRow("ran backwards: restarted") << 1000u << qint64(50) << 30u << qint64(1850) << true;
        // The epoch is higher than before, but it gained 10 s while the client's clock gained 1800
        // s. Comparing the epochs alone would miss this restart.
        QTest::newRow("fell behind the client: restarted") << 100000u << qint64(50) << 100010u << qint64(1850) << true;
        QTest::newRow("ran ahead of the client") << 1000u << qint64(50) << 9000u << qint64(1850) << true;
        // A sixteenth of the 1800 s that passed is about 112 s, which leaves 1688; the gateway
        // counted 1690.
        QTest::newRow("a sixteenth slow is allowed") << 1000u << qint64(0) << 2690u << qint64(1800) << false;
        // Here the gateway counted 1910 s. A sixteenth off that is about 1791, which is not more
        // than the client's 1800.
        QTest::newRow("a sixteenth fast is allowed") << 1000u << qint64(0) << 2910u << qint64(1800) << false;
    }
    void epochCheck()
    {
        QFETCH(quint32, previousEpoch);
        QFETCH(qint64, previousClient);
        QFETCH(quint32, epoch);
        QFETCH(qint64, client);
        QFETCH(bool, lost);
        QCOMPARE(pcp::epochShowsLostState({previousEpoch, previousClient}, {epoch, client}), lost);
    }
};

TOLVANE_TEST_CLASS(PcpMessageTest)

} // namespace tolvane::test
#include "test_pcp_message.moc"
