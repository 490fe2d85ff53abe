// The bounded read of a UPnP description and of a control call's answer:
// which HTTP answers give a body, that a device sending too much, or too
// slowly, is left in time, and that a call goes from the source asked.

#include "router/bounded_fetch.h"
#include "test_main.h"

#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace router;
using Outcome = FetchResult::Outcome;

// The metatype macro must stand at global scope, outside every namespace. Without it,
// addColumn<Outcome> and QFETCH could not carry the enum through a data row.
Q_DECLARE_METATYPE(router::FetchResult::Outcome)

namespace {

// A device on loopback that answers one GET as scripted, on a thread of its
// own (the fetch blocks).
class Device {
public:
    // Whole and Fault send their full body. Both Huge styles send 2 MiB, with and without a
    // Content-Length. Trickle sends one byte at a time, and CloseEarly hangs up before the length
    // it promised.
    enum class Style { Whole, Huge, HugeWithoutLength, Trickle, CloseEarly, Fault };

    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back for url().
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; until accept runs, the connection waits in the backlog.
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
        m_thread = std::thread([this] { serve(); });
    }
    ~Device()
    {
        // The order matters. The flag ends the send loops, and the shutdown wakes an accept that
        // nobody connected to. Only then can the join return, and the descriptor is closed last,
        // when serve() can no longer be using its number.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml"; }
    std::size_t bytesSent() const { return m_sent; }
    // What it was asked, and from where; read once the fetch has returned.
    std::string request() const { return m_request; }
    std::string peer() const { return m_peer; }

private:
    void send(int fd, const std::string &text)
    {
        // A fetch that gives up early closes its end while the device is still sending.
        // MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that would kill the test
        // process.
        const ssize_t wrote = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (wrote > 0)
            m_sent += std::size_t(wrote);
    }
    void serve()
    {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const int fd = ::accept(m_listener, reinterpret_cast<sockaddr *>(&from), &fromSize);
        // With no caller, accept fails once the destructor shuts the listener down, and the thread
        // ends without touching m_peer or m_request.
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = {};
        // The source and the request are both stored before the first byte of the answer goes out,
        // so they are filled in by the time a fetch has received any answer.
        m_peer = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        char request[2048];
        const ssize_t got = ::recv(fd, request, sizeof request, 0);
        // A failed read gives -1, which as a size would be enormous, so it is stored as an empty
        // request.
        m_request.assign(request, got > 0 ? std::size_t(got) : 0);
        const std::string body = "<root><device>gateway</device></root>";
        const std::string chunk(64 * 1024, 'x');
        switch (m_style) {
        case Style::Whole:
            send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            break;
        // The two styles differ only in the header. 32 chunks of 64 KiB make 2097152 bytes,
        // exactly the length that Huge declares. One can be refused on its header, the other only
        // by counting what arrives.
        case Style::Huge:
        case Style::HugeWithoutLength:
            send(fd, m_style == Style::Huge ? "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n"
                                            : "HTTP/1.1 200 OK\r\n\r\n");
            for (int i = 0; i < 32 && !m_stop; ++i)
                send(fd, chunk);
            break;
        case Style::Trickle:
            send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            // 100 bytes at 50 ms apart take about 5 s, well past the 1.5 s deadline in fetches(),
            // and are still short of the 1000 promised. Since data keeps arriving, a timeout on
            // each read alone would not end the fetch. The flag is checked every round, so the
            // destructor waits for about one pause at most.
            for (int i = 0; i < 100 && !m_stop; ++i) {
                send(fd, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            break;
        case Style::CloseEarly:
            // Six bytes of the promised 100, then the close below.
            send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<root>");
            break;
        case Style::Fault:
            // The body is the same as for Whole, so fetches() can compare one text for both a 200
            // and a 500.
            send(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
            break;
        }
        ::close(fd);
    }

    Style m_style;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    // Atomic because the destructor sets it on the test's thread while serve() polls it on its
    // own.
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::string m_request;
    std::string m_peer;
    std::thread m_thread;
};

} // namespace

// Device sits in the unnamed namespace, but the macro still has to be at global scope, hence its
// place between the two namespaces.
Q_DECLARE_METATYPE(Device::Style)

namespace tolvane::test {

// bodies() feeds bytes straight to the parser, without a socket; fetches() goes through real
// connections to a Device.
class BoundedFetchTest : public QObject {
    Q_OBJECT
private slots:
    void bodies_data()
    {
        QTest::addColumn<QByteArray>("response");
        // Whether the sender has closed the connection, so that no more bytes can come.
        QTest::addColumn<bool>("complete");
        // False both when more bytes are needed and when the answer is refused; only tooLarge
        // tells one of those cases apart.
        QTest::addColumn<bool>("given");
        QTest::addColumn<bool>("tooLarge");
        QTest::addColumn<QByteArray>("body");
        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        QTest::newRow("with a length") << ok + "Content-Length: 4\r\n\r\nabcd" << false << true << false
                                       << QByteArray("abcd");
        // The close does not make up for missing bytes: 4 of 8 is no body even with complete set.
        QTest::newRow("with a length, not all here")
            << ok + "Content-Length: 8\r\n\r\nabcd" << true << false << false << QByteArray();
        // The chunks of 2 and 3 bytes join to "abcde", and the extension ";x=1" is skipped. The
        // zero chunk ends the body, so no close is needed.
        QTest::newRow("chunked") << ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3;x=1\r\ncde\r\n0\r\n\r\n"
                                 << false << true << false << QByteArray("abcde");
        QTest::newRow("chunked, not all here") << ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"
                                               << true << false << false << QByteArray();
        // The same bytes as in the next row. With neither a length nor chunks, only the close says
        // that the body is whole.
        QTest::newRow("to the close") << ok + "\r\nabc" << true << true << false << QByteArray("abc");
        QTest::newRow("to the close, still open") << ok + "\r\nabc" << false << false << false << QByteArray();
        // One more than the bound of 16 that bodies() passes. It is refused on the header alone,
        // before any byte of the body.
        QTest::newRow("a length above the bound") << ok + "Content-Length: 17\r\n\r\n"
                                                  << false << false << true << QByteArray();
        // Chunk sizes are hexadecimal, so 11 means 17 bytes, again one over the bound.
        QTest::newRow("chunks above the bound") << ok + "Transfer-Encoding: chunked\r\n\r\n11\r\n"
                                                << false << false << true << QByteArray();
        QTest::newRow("not found") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") << true << false
                                   << false << QByteArray();
        QTest::newRow("a status line not at the start")
            << " " + ok + "Content-Length: 4\r\n\r\nabcd" << true << false << false << QByteArray();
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
        bool overBound = false;
        const std::optional<QByteArray> read = httpBody(response, 16, complete, &overBound);
        QCOMPARE(read.has_value(), given);
        QCOMPARE(overBound, tooLarge);
        if (read)
            QCOMPARE(*read, body);
    }

    // A description by GET (1 MiB at most), or a control call by SOAP POST
    // (64 KiB, as the UPnP worker reads them), from the kernel's source or
    // one of ours.
    void fetches_data()
    {
        QTest::addColumn<Device::Style>("style");
        QTest::addColumn<bool>("soap");
        QTest::addColumn<QString>("source");
        QTest::addColumn<Outcome>("outcome");
        // Compared only in rows that end in Fetched.
        QTest::addColumn<int>("status");
        QTest::newRow("a description") << Device::Style::Whole << false << "" << Outcome::Fetched << 200;
        QTest::newRow("2 MiB said") << Device::Style::Huge << false << "" << Outcome::TooLarge << 200;
        QTest::newRow("2 MiB unsaid") << Device::Style::HugeWithoutLength << false << "" << Outcome::TooLarge << 200;
        QTest::newRow("trickled") << Device::Style::Trickle << false << "" << Outcome::TimedOut << 200;
        QTest::newRow("closed early") << Device::Style::CloseEarly << false << "" << Outcome::Failed << 200;
        QTest::newRow("a description refused") << Device::Style::Fault << false << "" << Outcome::Failed << 500;
        QTest::newRow("a control answer") << Device::Style::Whole << true << "" << Outcome::Fetched << 200;
        // A refused control call still counts as fetched, because its body is the answer to the
        // call; the same 500 to a description is a failure.
        QTest::newRow("a control call refused") << Device::Style::Fault << true << "" << Outcome::Fetched << 500;
        QTest::newRow("a control answer of 2 MiB") << Device::Style::Huge << true << "" << Outcome::TooLarge << 200;
        QTest::newRow("a control answer trickled") << Device::Style::Trickle << true << "" << Outcome::TimedOut << 200;
        QTest::newRow("a control call from a source of ours")
            << Device::Style::Whole << true << "127.0.0.2" << Outcome::Fetched << 200;
        // An address from a range reserved for documentation, which no interface should have. No
        // HTTP exchange takes place, hence the status 0.
        QTest::newRow("a control call from an address not ours")
            << Device::Style::Whole << true << "192.0.2.9" << Outcome::Failed << 0;
    }
    void fetches()
    {
        QFETCH(Device::Style, style);
        QFETCH(bool, soap);
        QFETCH(QString, source);
        QFETCH(Outcome, outcome);
        QFETCH(int, status);
        Device device(style);
        const std::size_t bound = soap ? 64 * 1024 : MaxDescriptionSize;
        // The action and the body are filled in for a control call and left empty for a
        // description; with them the request goes out as a POST.
        const HttpRequest request{device.url(),
                                  soap ? "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" : "",
                                  soap ? QByteArray("<envelope/>") : QByteArray(), source.toStdString()};
        const auto started = std::chrono::steady_clock::now();
        const FetchResult result = fetchBounded(request, bound, started + std::chrono::milliseconds(1500));
        QCOMPARE(result.outcome, outcome);
        // The deadline holds, whatever the device does (with the slack of a
        // loaded machine).
        QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(4));
        // Checked for every outcome, so a fetch that is refused or cut off may not hand back more
        // than the bound either.
        QVERIFY(std::size_t(result.body.size()) <= bound);
        if (outcome == Outcome::Fetched) {
            QCOMPARE(result.status, status);
            QCOMPARE(result.body, QByteArray("<root><device>gateway</device></root>"));
            const std::string from = source.isEmpty() ? std::string("127.0.0.1") : source.toStdString();
            QCOMPARE(result.localAddress, from);
            QCOMPARE(device.peer(), from);
        }
        // The row that fails never reaches the device, so there is no request to look at.
        if (soap && outcome != Outcome::Failed) {
            const std::string asked = device.request();
            // rfind with position 0 can match only at the start, so this tests the prefix.
            QVERIFY2(asked.rfind("POST /rootDesc.xml HTTP/1.1\r\n", 0) == 0, asked.c_str());
            QVERIFY2(
                asked.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n") !=
                    std::string::npos,
                asked.c_str());
            // "<envelope/>" is 11 bytes long. Searching for length, blank line and body as one
            // string also pins Content-Length as the last header.
            QVERIFY2(asked.find("\r\nContent-Length: 11\r\n\r\n<envelope/>") != std::string::npos, asked.c_str());
        }
    }
};

TOLVANE_TEST_CLASS(BoundedFetchTest)

} // namespace tolvane::test
#include "test_bounded_fetch.moc"
