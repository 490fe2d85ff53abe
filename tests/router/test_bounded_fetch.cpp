// The bounded read of a UPnP description: which HTTP answers give a body,
// and that a device sending too much, or too slowly, is left in time.

#include "test_main.h"

#include "router/bounded_fetch.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace router;
using Outcome = FetchResult::Outcome;

// Lets the outcome be stored in a test table and fetched from it. The macro specializes a Qt
// template, so it has to stand outside the namespaces.
Q_DECLARE_METATYPE(router::FetchResult::Outcome)

namespace {

// A device on loopback that answers one GET as scripted, on a thread of its
// own (the fetch blocks).
class Device {
public:
    // Whole behaves well; the two Huge styles send 2 MiB with and without announcing it, Trickle
    // sends one byte at a time, and CloseEarly hangs up in the middle of the body.
    enum class Style { Whole, Huge, HugeWithoutLength, Trickle, CloseEarly };

    // The socket is listening before the constructor returns, so the fetch can connect at once,
    // even if the thread has not reached accept() yet.
    explicit Device(Style style) : m_style(style)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Started last, because serve() reads m_listener as soon as it runs.
        m_thread = std::thread([this] { serve(); });
    }
    ~Device()
    {
        // The order matters: the flag ends a sending loop, the shutdown wakes a thread still
        // waiting in accept(), and the listener is closed only after the join, when nobody uses it
        // any more.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml"; }
    std::size_t bytesSent() const { return m_sent; }

private:
    void send(int fd, const std::string &text)
    {
        // The fetch hangs up on the oversized answers while this side is still sending. Without
        // MSG_NOSIGNAL that would raise SIGPIPE and end the whole test program.
        const ssize_t wrote = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (wrote > 0)
            m_sent += std::size_t(wrote);
    }
    void serve()
    {
        // Fails when the destructor shuts the listener down before anyone has connected.
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        char request[1024];
        // What was asked doesn't matter, but it is read: closing a TCP socket with unread input
        // can reset the connection and lose the answer.
        [[maybe_unused]] const ssize_t got = ::recv(fd, request, sizeof request, 0);
        const std::string body = "<root><device>gateway</device></root>";
        const std::string chunk(64 * 1024, 'x');
        switch (m_style) {
        case Style::Whole:
            send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            break;
        case Style::Huge:
        case Style::HugeWithoutLength:
            send(fd, m_style == Style::Huge ? "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\n\r\n");
            // 32 chunks of 64 KiB make 2097152 bytes, the length announced for Huge.
            for (int i = 0; i < 32 && !m_stop; ++i)
                send(fd, chunk);
            break;
        case Style::Trickle:
            send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            // 100 bytes at 50 ms each take about 5 seconds, well past the 1.5 second deadline of
            // the test. Since bytes keep arriving, a timeout on silence alone would not catch
            // this.
            for (int i = 0; i < 100 && !m_stop; ++i) {
                send(fd, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            break;
        // Promises 100 bytes and sends 6.
        case Style::CloseEarly: send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<root>"); break;
        }
        ::close(fd);
    }

    Style m_style;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Set by the thread that destroys the device and read by the serving thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

} // namespace

Q_DECLARE_METATYPE(Device::Style)

namespace tolvane::test {

// bodies() checks the parsing of answers held in memory, with no network; fetches() runs the
// blocking fetch against a live Device.
class BoundedFetchTest : public QObject {
    Q_OBJECT
private slots:
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("response");
        // complete says that the connection has ended, so no more bytes will come. given and
        // tooLarge are the expected results: a row with both false is either a bad answer or one
        // that needs more data.
        QTest::addColumn<bool>("complete");
        QTest::addColumn<bool>("given");
        QTest::addColumn<bool>("tooLarge");
        QTest::addColumn<QByteArray>("body");
        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        QTest::newRow("with a length") << ok + "Content-Length: 4\r\n\r\nabcd" << false << true << false
                                       << QByteArray("abcd");
        QTest::newRow("with a length, not all here") << ok + "Content-Length: 8\r\n\r\nabcd" << true << false << false
                                                     << QByteArray();
        // Chunk sizes are hexadecimal and may carry an extension such as ";x=1", which is ignored:
        // "ab" and "cde" join to "abcde". The zero chunk ends the body, so it is given while the
        // connection is still open.
        QTest::newRow("chunked") << ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3;x=1\r\ncde\r\n0\r\n\r\n" << false
                                 << true << false << QByteArray("abcde");
        QTest::newRow("chunked, not all here") << ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n" << true << false
                                               << false << QByteArray();
        // With neither a length nor chunks only the close marks the end. This row and the next
        // have the same bytes and differ in complete alone.
        QTest::newRow("to the close") << ok + "\r\nabc" << true << true << false << QByteArray("abc");
        QTest::newRow("to the close, still open") << ok + "\r\nabc" << false << false << false << QByteArray();
        // One above the bound of 16 that bodies() passes. The header is enough for a refusal,
        // before any of the body has come.
        QTest::newRow("a length above the bound") << ok + "Content-Length: 17\r\n\r\n" << false << false << true
                                                  << QByteArray();
        // 11 is hexadecimal for 17, so it also exceeds the bound by one; read as decimal it would
        // pass.
        QTest::newRow("chunks above the bound") << ok + "Transfer-Encoding: chunked\r\n\r\n11\r\n" << false << false
                                                << true << QByteArray();
        QTest::newRow("not found") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << true << false
                                   << false << QByteArray();
        // The leading space must make the answer invalid, not be skipped.
        QTest::newRow("a status line not at the start") << " " + ok + "Content-Length: 4\r\n\r\nabcd" << true << false
                                                        << false << QByteArray();
        QTest::newRow("headers not ended") << ok + "Content-Length: 4\r\n" << true << false << false << QByteArray();
        QTest::newRow("a bad length") << ok + "Content-Length: four\r\n\r\nabcd" << true << false << false
                                      << QByteArray();
    }
    void bodies()
    {
        QFETCH(QByteArray, response);
        QFETCH(bool, complete);
        QFETCH(bool, given);
        QFETCH(bool, tooLarge);
        QFETCH(QByteArray, body);
        // Starts false, so rows that expect no overflow hold whether httpBody() writes false or
        // leaves it alone.
        bool overBound = false;
        const std::optional<QByteArray> read = httpBody(response, 16, complete, &overBound);
        QCOMPARE(read.has_value(), given);
        QCOMPARE(overBound, tooLarge);
        if (read)
            QCOMPARE(*read, body);
    }

    void fetches_data()
    {
        QTest::addColumn<Device::Style>("style");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("a description") << Device::Style::Whole << Outcome::Fetched;
        QTest::newRow("2 MiB said") << Device::Style::Huge << Outcome::TooLarge;
        QTest::newRow("2 MiB unsaid") << Device::Style::HugeWithoutLength << Outcome::TooLarge;
        QTest::newRow("trickled") << Device::Style::Trickle << Outcome::TimedOut;
        QTest::newRow("closed early") << Device::Style::CloseEarly << Outcome::Failed;
    }
    void fetches()
    {
        QFETCH(Device::Style, style);
        QFETCH(Outcome, outcome);
        // Lives on the stack so that its thread is stopped and joined even when a check below
        // returns early.
        Device device(style);
        const auto started = std::chrono::steady_clock::now();
        const FetchResult result =
            fetchBounded(device.url(), MaxDescriptionSize, started + std::chrono::milliseconds(1500));
        QCOMPARE(result.outcome, outcome);
        // The deadline holds, whatever the device does (with the slack of a
        // loaded machine).
        QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(4));
        // Holds for each outcome: a fetch that was given up must not hand back an oversized body
        // either.
        QVERIFY(std::size_t(result.body.size()) <= MaxDescriptionSize);
        if (outcome == Outcome::Fetched) {
            QCOMPARE(result.body, QByteArray("<root><device>gateway</device></root>"));
            QCOMPARE(result.localAddress, std::string("127.0.0.1"));
        }
    }
};

TOLVANE_TEST_CLASS(BoundedFetchTest)

} // namespace tolvane::test
#include "test_bounded_fetch.moc"
