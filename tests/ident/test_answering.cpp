// Query answering end to end through the service, over real loopback
// connections: what a client sends, what it reads back, and what the
// display fields show afterwards.

#include "locale_scope.h"
#include "loopback_client.h"
#include "service_fixture.h"
#include "test_main.h"

#include "ident/ident_service.h"

#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

using namespace ident;
using namespace tolvane::test;

namespace {

// The inherited constructor lets a test choose the user name. Each instance starts a service of
// its own on a fresh ephemeral port, so hit counts and slots never carry over between tests or
// rows.
struct Service : ServiceFixture {
    using ServiceFixture::ServiceFixture;

    // Wait leaves the write side open, so the service has to find the line end or reach its length
    // limit by itself. HalfClose ends the input instead.
    enum class Then { Wait, HalfClose };

    // Sends each chunk as its own arrival, then, when told to, shuts down
    // its write side, and reads until the server closes.
    ReadResult exchange(const QList<QByteArray> &chunks, Then then = Then::Wait)
    {
        const int client = connectLoopback(port);
        for (const QByteArray &chunk : chunks) {
            // The result is ignored because the service may answer and close while later bytes are
            // still on their way, as with the 100000 bytes of one row.
            sendAll(client, chunk);
            processEventsFor(30); // let each chunk arrive on its own
        }
        // Only the write side goes down, and only after the last chunk, so the reply can still be
        // read on the same socket.
        if (then == Then::HalfClose)
            ::shutdown(client, SHUT_WR);
        ReadResult result = readUntilClosed(client, 3000);
        ::close(client);
        return result;
    }

    // Puts the four captions in one string to compare: after "6191, 23" it is "6191|23|Coming
    // Soon|1", and on a fresh service "|||0", three empty texts and the count.
    QString shown()
    {
        return QStringList{fields.caption(DisplayField::OurPort), fields.caption(DisplayField::TheirPort),
                           fields.caption(DisplayField::FromAddress), fields.caption(DisplayField::Hits)}
            .join('|');
    }
};

// Follows the echoed query, whose line end is dropped. It fits only a service made with the
// default user name, "guest".
const QByteArray Ok = " : USERID : WIN95 : guest\r\n";
const QByteArray Refused = " : ERROR : INVALID-PORT\r\n";

} // namespace

namespace tolvane::test {

class AnsweringTest : public QObject {
    Q_OBJECT

    // Port texts below are written with '.' as the decimal point.
    DefaultLocaleScope m_pointLocale{pointLocale()};

    // One exchange of the arrival tables: the exact reply, the fields after
    // it, and the slot released.
    void checkExchange(Service::Then then)
    {
        // The names and types must match the columns of both _data functions that feed this check.
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QByteArray, reply);
        QFETCH(QString, shown);
        // A new service for each row, so a hit count of 1 can only come from that row's own query.
        Service service;
        const ReadResult result = service.exchange(chunks, then);
        QVERIFY(result.closed);
        // Closing a TCP socket that still holds unread bytes can reset the connection and lose the
        // reply, which matters for rows that send more than one line.
        QVERIFY(!result.reset);
        QCOMPARE(result.data, reply);
        QCOMPARE(service.shown(), shown);
        QCOMPARE(service.ident.ConnectionCount(), 0); // released after the reply
    }

private slots:
    void arrivals_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("shown"); // our port | their port | from | hits
        // What a refused query leaves behind: no port, no address, and no hit counted.
        const QString untouched = "|||0";
        QTest::newRow("plain") << QList<QByteArray>{"6191, 23\r\n"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("blanks kept in the echo")
            << QList<QByteArray>{"6191 , 23\r\n"} << "6191 , 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("LF alone ends the line")
            << QList<QByteArray>{"6191, 23\n"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        // An answer given after the first arrival would show their port as 2, so the text must be
        // held until its line end comes.
        QTest::newRow("split over two arrivals")
            << QList<QByteArray>{"6191, 2", "3\r\n"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("split inside the line end")
            << QList<QByteArray>{"6191, 23\r", "\n"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("two lines in one arrival")
            << QList<QByteArray>{"6191, 23\r\n6192, 24\r\n"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("more bytes after the line")
            << QList<QByteArray>{"6191, 23\r\n" + QByteArray(100000, 'y')} << "6191, 23" + Ok
            << "6191|23|Coming Soon|1";
        // Ports are not held to 1..65535; a side is refused when it reads as 0.
        QTest::newRow("large and negative ports")
            << QList<QByteArray>{"70000, -5\r\n"} << "70000, -5" + Ok << "70000|-5|Coming Soon|1";
        QTest::newRow("fractions") << QList<QByteArray>{"1.5, 2\r\n"} << "1.5, 2" + Ok << "1.5|2|Coming Soon|1";
        QTest::newRow("our port 0") << QList<QByteArray>{"0, 23\r\n"} << "0, 23" + Refused << untouched;
        QTest::newRow("their port 0") << QList<QByteArray>{"23, 0\r\n"} << "23, 0" + Refused << untouched;
        QTest::newRow("not a number") << QList<QByteArray>{"abc, 23\r\n"} << "abc, 23" + Refused << untouched;
        // Each side is read up to the first character that does not fit, while the echo keeps the
        // text as it was sent.
        QTest::newRow("trailing letters")
            << QList<QByteArray>{"12ab, 23x\r\n"} << "12ab, 23x" + Ok << "12|23|Coming Soon|1";
        QTest::newRow("further commas") << QList<QByteArray>{"1,2,3\r\n"} << "1,2,3" + Ok << "1|2|Coming Soon|1";
        QTest::newRow("empty side") << QList<QByteArray>{", 23\r\n"} << ", 23" + Refused << untouched;
        QTest::newRow("blank inside digits")
            << QList<QByteArray>{"61 91, 23\r\n"} << "61 91, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("hexadecimal") << QList<QByteArray>{"&H10, 23\r\n"} << "&H10, 23" + Ok << "16|23|Coming Soon|1";
        // Without a comma there is no second side, so the query is refused although digits are
        // there.
        QTest::newRow("no comma") << QList<QByteArray>{"6191 23\r\n"} << "6191 23" + Refused << untouched;
        QTest::newRow("empty line") << QList<QByteArray>{"\r\n"} << Refused << untouched;
        // No line end is sent: the service stops at 1000 characters, and the echo is cut there
        // too.
        QTest::newRow("over-long line")
            << QList<QByteArray>{QByteArray(1500, '7')} << QByteArray(1000, '7') + Refused << untouched;
        // Lines that would read as queries, had the length rule not cut them.
        const QByteArray blanks996 = "1, 2" + QByteArray(996, ' ');
        // "1, 2" is 4 characters and the blanks make it 1000, so the line is refused although its
        // LF follows at once.
        QTest::newRow("1000 characters, then LF") << QList<QByteArray>{blanks996 + "\n"} << blanks996 + Refused
                                                  << untouched;
        const QByteArray letters992 = "6191, 23" + QByteArray(992, 'z');
        QTest::newRow("1000 characters, no line end")
            << QList<QByteArray>{letters992} << letters992 + Refused << untouched;
        // 8 + 991 = 999 characters, but the CR counts as the 1000th, so the line is refused. The
        // echo still leaves the CR out.
        const QByteArray blanks991 = "6191, 23" + QByteArray(991, ' ');
        QTest::newRow("999 characters, then CR LF")
            << QList<QByteArray>{blanks991 + "\r\n"} << blanks991 + Refused << untouched;
        // The longest line that is accepted: 999 characters with the LF right after them.
        QTest::newRow("999 characters, then LF")
            << QList<QByteArray>{blanks991 + "\n"} << blanks991 + Ok << "6191|23|Coming Soon|1";
    }
    void arrivals() { checkExchange(Service::Then::Wait); }

    // A peer that shuts its write side down has ended its line: what it sent
    // is answered as if its line end had come, and the reply reaches it.
    void arrivalsThenHalfClose_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("shown"); // our port | their port | from | hits
        QTest::newRow("6191, 23") << QList<QByteArray>{"6191, 23"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("6191, 2 + 3") << QList<QByteArray>{"6191, 2", "3"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("a CR without its LF")
            << QList<QByteArray>{"6191, 23\r"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
        QTest::newRow("no comma") << QList<QByteArray>{"6191"} << "6191" + Refused << "|||0";
        // The end of input that follows must not be taken for a second, empty line, which would
        // add a refusal to the reply.
        QTest::newRow("a whole line is answered once")
            << QList<QByteArray>{"6191, 23\r\n"} << "6191, 23" + Ok << "6191|23|Coming Soon|1";
    }
    void arrivalsThenHalfClose() { checkExchange(Service::Then::HalfClose); }

    // A peer that leaves having sent nothing asked nothing: no reply, and
    // its slot is kept free.
    void peerClosingWithNothingSentGetsNoReply()
    {
        Service service;
        const int client = connectLoopback(service.port);
        processEventsFor(100);
        QCOMPARE(service.ident.ConnectionCount(), 1);
        ::shutdown(client, SHUT_WR);
        const ReadResult result = readUntilClosed(client);
        QVERIFY(result.closed);
        QVERIFY(result.data.isEmpty());
        // Unlike after a reply, where the count falls to 0, the slot stays in the count but is no
        // longer connected, as the next check shows.
        QCOMPARE(service.ident.ConnectionCount(), 1);
        // Index 0 is the listener, whose port the fixture reads, so the first client is at index
        // 1.
        QVERIFY(!service.ident.Socket2()[1].member(net::Member::Connected).toBool());
        QCOMPARE(service.fields.caption(DisplayField::Hits), QString("0"));
        ::close(client);
    }

    void hitsCountAcceptedQueriesOnly()
    {
        Service service;
        // "0, 2" and "x, 4" are refused, which leaves three hits, and "5, 6" is the last to set
        // the ports.
        for (const QByteArray query : {"1, 2\r\n", "0, 2\r\n", "3, 4\r\n", "x, 4\r\n", "5, 6\r\n"})
            service.exchange({query});
        QCOMPARE(service.fields.caption(DisplayField::Hits), QString("3"));
        QCOMPARE(service.fields.caption(DisplayField::OurPort), QString("5"));
    }

    void emptyUserNameEndsTheReplyAfterTheWords()
    {
        Service service{QString()};
        QCOMPARE(service.exchange({"6191, 23\r\n"}).data, QByteArray("6191, 23 : USERID : WIN95 : \r\n"));
    }

    void secondQueryOnTheConnectionGetsNoAnswer()
    {
        Service service;
        const int client = connectLoopback(service.port);
        QVERIFY(sendAll(client, "1, 2\r\n"));
        // Lets the first query be answered before the second is sent, unlike the arrivals row
        // where both lines come together.
        processEventsFor(100);
        sendAll(client, "3, 4\r\n");
        const ReadResult result = readUntilClosed(client);
        QCOMPARE(result.data, "1, 2" + Ok);
        QCOMPARE(service.fields.caption(DisplayField::Hits), QString("1"));
        ::close(client);
    }
};

TOLVANE_TEST_CLASS(AnsweringTest)

} // namespace tolvane::test
#include "test_answering.moc"
