// What a screen reader is sent over AT-SPI, read as one reads it: on a
// D-Bus session and an accessibility bus of the test's own, listening to
// the events a screen reader registers for, from the main window driven by
// status_window (the window with a stand-in for the service and router).

#include "loopback_client.h"
#include "test_main.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace tolvane::test {

namespace {

// An event as it came: its kind ("showing", "accessible-name"), its first
// detail, and the object it is about, as bus name and path.
struct Event {
    QString member; // StateChanged, PropertyChange
    QString kind;
    int detail1 = 0;
    QString sender;
    QString path;
};

class EventLog : public QObject {
    Q_OBJECT
public:
    QList<Event> events;

public slots:
    void take(const QDBusMessage &message)
    {
        const QVariantList arguments = message.arguments();
        events << Event{message.member(), arguments.value(0).toString(), arguments.value(1).toInt(),
                        message.service(), message.path()};
    }
};

} // namespace

class ScreenReaderTest : public QObject {
    Q_OBJECT

    QProcess m_sessionBus;
    std::unique_ptr<QDBusConnection> m_a11y;
    EventLog m_log;
    QProcess m_window;

    QDBusConnection &a11y() { return *m_a11y; }

    QString property(const Event &event, const QString &name)
    {
        QDBusMessage get = QDBusMessage::createMethodCall(event.sender, event.path,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.a11y.atspi.Accessible") << name;
        const QDBusMessage reply = a11y().call(get, QDBus::Block, 5000);
        return reply.arguments().value(0).value<QDBusVariant>().variant().toString();
    }

    QString call(const Event &event, const QString &method)
    {
        const QDBusMessage reply = a11y().call(
            QDBusMessage::createMethodCall(event.sender, event.path, QStringLiteral("org.a11y.atspi.Accessible"),
                                           method),
            QDBus::Block, 5000);
        return reply.arguments().value(0).toString();
    }

    bool send(const QByteArray &command)
    {
        m_window.write(command + '\n');
        return waitFor([&] { return m_window.canReadLine() && m_window.readLine().trimmed() == "done"; });
    }

private slots:
    void initTestCase()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !QFileInfo::exists(QStringLiteral("/usr/libexec/at-spi-bus-launcher")))
            QSKIP("needs dbus-daemon and at-spi2-core (at-spi-bus-launcher)");
        // A session bus of the test's own: the accessibility bus it starts
        // is this run's alone.
        m_sessionBus.start(daemon, {"--session", "--nofork", "--print-address=1"});
        QVERIFY(m_sessionBus.waitForStarted());
        QVERIFY(waitFor([&] { return m_sessionBus.canReadLine(); }));
        const QByteArray sessionAddress = m_sessionBus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress);
        QDBusConnection session = QDBusConnection::connectToBus(QString::fromLatin1(sessionAddress),
                                                                QStringLiteral("session"));
        QVERIFY(session.isConnected());
        const QDBusReply<QString> address = session.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
            QStringLiteral("GetAddress")));
        QVERIFY2(address.isValid(), qPrintable(address.error().message()));
        m_a11y = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address.value(), QStringLiteral("a11y")));
        QVERIFY(a11y().isConnected());

        // The events a screen reader asks for; only then does Qt send them.
        for (const char *event : {"object:state-changed:showing", "object:property-change:accessible-name"}) {
            QDBusMessage registration = QDBusMessage::createMethodCall(
                QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
                QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
            registration << QString::fromLatin1(event);
            const QDBusMessage reply = a11y().call(registration, QDBus::Block, 5000);
            QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        }
        for (const char *member : {"StateChanged", "PropertyChange"})
            QVERIFY(a11y().connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                                   QString::fromLatin1(member), &m_log, SLOT(take(QDBusMessage))));
    }

    void init()
    {
        m_log.events.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // As when a screen reader runs.
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        m_window.setProcessEnvironment(environment);
        m_window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_window.start(QStringLiteral(TOLVANE_STATUS_WINDOW), QStringList{});
        QVERIFY(m_window.waitForStarted());
        // The window is up once it answers.
        QVERIFY(send("noop"));
    }

    void cleanup()
    {
        m_window.closeWriteChannel();
        if (!m_window.waitForFinished(5000))
            m_window.kill();
        m_window.waitForFinished();
    }

    void cleanupTestCase()
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        m_a11y.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("a11y"));
        QDBusConnection::disconnectFromBus(QStringLiteral("session"));
        if (m_sessionBus.state() != QProcess::NotRunning) {
            m_sessionBus.terminate();
            m_sessionBus.waitForFinished();
        }
    }

    // A new verdict's colour is shown as an object of role notification,
    // named by the verdict: what a screen reader speaks from a window
    // without the focus. A new time of the same verdict is not.
    void verdictChangeShowsANotification_data()
    {
        QTest::addColumn<QByteArrayList>("commands");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("not reachable") << QByteArrayList{"held"}
                                       << "Router: Not reachable: port 113 held by another device";
        QTest::newRow("reachable after a new time")
            << QByteArrayList{"later 10:41", "later 10:42", "reachable"} << "Router: Reachable: IPv4 by PCP";
    }
    void verdictChangeShowsANotification()
    {
        QFETCH(QByteArrayList, commands);
        QFETCH(QString, spoken);
        for (const QByteArray &command : commands)
            QVERIFY(send(command));
        const auto shown = [&] {
            QList<Event> notices;
            for (const Event &event : m_log.events)
                if (event.member == QLatin1String("StateChanged") && event.kind == QLatin1String("showing")
                    && event.detail1 == 1 && call(event, QStringLiteral("GetRoleName")) == QLatin1String("notification"))
                    notices << event;
            return notices;
        };
        // Once, for the change it is about: "later" after the first yellow
        // is no news, nor is its new time, and what they would have sent
        // comes before the last command's notice.
        QList<Event> notices;
        QVERIFY(waitFor([&] { return !(notices = shown()).isEmpty(); }));
        QCOMPARE(notices.size(), 1);
        QCOMPARE(property(notices.first(), QStringLiteral("Name")), spoken);
    }

    // After a quiet spell, one query's captions reach a screen reader in one
    // batch: each name the query changed comes before anything the next
    // turn of the window's loop sends.
    void oneQuerysCaptionsInOneBatch()
    {
        QTest::qWait(1000); // quiet, as between queries
        m_log.events.clear();
        QVERIFY(send("query"));
        const auto named = [&](const QString &name) {
            for (int i = 0; i < m_log.events.size(); ++i) {
                const Event &event = m_log.events[i];
                if (event.kind == QLatin1String("accessible-name") && property(event, QStringLiteral("Name")) == name)
                    return i;
            }
            return -1;
        };
        const QString nextTurn = QStringLiteral("Router: Reachable: IPv4 by PCP");
        QVERIFY(waitFor([&] { return named(nextTurn) >= 0; }));
        QVERIFY(waitFor([&] { return named(QStringLiteral("Hits: 1")) >= 0; }));
        const int turn = named(nextTurn);
        for (const char *caption : {"Our Port: 7777", "Their Port: 8888", "Hits: 1"}) {
            const int at = named(QString::fromLatin1(caption));
            QVERIFY2(at >= 0 && at < turn, caption);
        }
    }
};

TOLVANE_TEST_CLASS(ScreenReaderTest)

} // namespace tolvane::test
#include "test_screen_reader.moc"
