// The display fields that pass captions on to the window at most once a
// frame: the service reads back its latest texts at once, the window gets
// few writes, and after a burst it shows what every change would have.

#include "loopback_client.h"
#include "string_fields.h"
#include "test_main.h"

#include "ident/coalesced_fields.h"

#include <QElapsedTimer>
#include <QTest>

#include <iostream>
#include <vector>

using namespace ident;
using namespace tolvane::test;

namespace {

// The window: its captions, and when each write came.
class RecordedWindow : public StringFields {
public:
    RecordedWindow() { m_clock.start(); }
    void setCaption(DisplayField field, const QString &text) override
    {
        StringFields::setCaption(field, text);
        writes.push_back(m_clock.elapsed());
    }
    std::vector<qint64> writes; // milliseconds since made

private:
    QElapsedTimer m_clock;
};

// What one answered query writes, numbered so that each burst's last is known.
void answerOne(DisplayFields &fields, int n)
{
    fields.setCaption(DisplayField::OurPort, QString::number(n));
    fields.setCaption(DisplayField::TheirPort, QString::number(n + 1));
    fields.setCaption(DisplayField::FromAddress, QStringLiteral("Coming Soon"));
    fields.setCaption(DisplayField::Hits, QString::number(n));
}

const DisplayField AllFields[] = {DisplayField::UserName,    DisplayField::OurPort,      DisplayField::TheirPort,
                                  DisplayField::FromAddress, DisplayField::LocalAddress, DisplayField::Hits};

bool sameCaptions(const DisplayFields &a, const DisplayFields &b)
{
    for (DisplayField field : AllFields)
        if (a.caption(field) != b.caption(field))
            return false;
    return true;
}

} // namespace

namespace tolvane::test {

class CoalescedFieldsTest : public QObject {
    Q_OBJECT
private slots:
    // Queries answered in one turn of the loop: each read sees the latest
    // text at once, and the window gets one write a field, the last text.
    void burstInOneTurnIsOneWriteAField_data()
    {
        QTest::addColumn<int>("queries");
        QTest::newRow("one query") << 1;
        QTest::newRow("a hundred") << 100;
    }
    void burstInOneTurnIsOneWriteAField()
    {
        QFETCH(int, queries);
        net::Reactor reactor(std::cerr);
        RecordedWindow window;
        CoalescedFields fields(reactor, window);
        for (int n = 1; n <= queries; ++n) {
            answerOne(fields, n);
            QCOMPARE(fields.caption(DisplayField::Hits), QString::number(n));
        }
        QVERIFY(waitFor([&] { return window.caption(DisplayField::Hits) == QString::number(queries); }));
        processEventsFor(2 * int(FrameInterval.count()));
        QCOMPARE(int(window.writes.size()), 4);
        QVERIFY(sameCaptions(window, fields));
    }

    // Captions changing every millisecond for a while reach the window no
    // more than once a frame, and the last of them is the one it shows.
    void steadyChangesReachTheWindowOnceAFrame()
    {
        net::Reactor reactor(std::cerr);
        RecordedWindow window;
        CoalescedFields fields(reactor, window);
        QElapsedTimer clock;
        clock.start();
        int n = 0;
        while (clock.elapsed() < 200) {
            answerOne(fields, ++n);
            QTest::qWait(1);
        }
        QVERIFY(waitFor([&] { return window.caption(DisplayField::Hits) == QString::number(n); }));
        processEventsFor(2 * int(FrameInterval.count()));
        QVERIFY(sameCaptions(window, fields));
        // Writes come four at a time, each group at least a frame after the one before.
        QVERIFY(window.writes.size() % 4 == 0);
        for (std::size_t i = 4; i < window.writes.size(); i += 4)
            QVERIFY2(window.writes[i] - window.writes[i - 4] >= FrameInterval.count() - 1,
                     qPrintable(QStringLiteral("%1 ms apart").arg(window.writes[i] - window.writes[i - 4])));
        QVERIFY(window.writes.size() < std::size_t(4 * n));
    }

    // Before the window is first shown, what is held goes at once, and
    // nothing follows it.
    void passOnWritesAtOnce()
    {
        net::Reactor reactor(std::cerr);
        RecordedWindow window;
        CoalescedFields fields(reactor, window);
        fields.setCaption(DisplayField::UserName, QStringLiteral("ann"));
        fields.setCaption(DisplayField::LocalAddress, QStringLiteral("192.0.2.7"));
        fields.passOn();
        QCOMPARE(window.caption(DisplayField::UserName), QStringLiteral("ann"));
        QCOMPARE(window.caption(DisplayField::LocalAddress), QStringLiteral("192.0.2.7"));
        processEventsFor(2 * int(FrameInterval.count()));
        QCOMPARE(int(window.writes.size()), 2);
    }
};

TOLVANE_TEST_CLASS(CoalescedFieldsTest)

} // namespace tolvane::test
#include "test_coalesced_fields.moc"
