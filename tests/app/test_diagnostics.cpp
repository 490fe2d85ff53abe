// The reporter that every layer's messages go through: one prefix, once
// per message, and each message handed on whole.

#include "app/diagnostics.h"
#include "test_main.h"

#include <QTest>

#include <sstream>

namespace tolvane::test {

class DiagnosticsTest : public QObject {
    Q_OBJECT

private slots:
    void eachMessageIsPrefixedOnce_data()
    {
        QTest::addColumn<QStringList>("messages"); // each one flushed after it is written
        QTest::addColumn<QString>("unended");      // written last, with no flush before the end
        QTest::addColumn<QString>("reported");
        QTest::newRow("one line") << QStringList{"answering\n"} << ""
                                  << "tolvane: answering\n";
        QTest::newRow("two messages") << QStringList{"one\n", "two\n"} << ""
                                      << "tolvane: one\ntolvane: two\n";
        QTest::newRow("a complaint and its usage text")
            << QStringList{"unknown argument \"-x\"\nUsage: tolvane\n  --help  print this\n"} << ""
            << "tolvane: unknown argument \"-x\"\nUsage: tolvane\n  --help  print this\n";
        QTest::newRow("a remedy after a blank line") << QStringList{"cannot listen\n\n    sudo setcap\n"} << ""
                                                     << "tolvane: cannot listen\n\n    sudo setcap\n";
        QTest::newRow("a flush with nothing written") << QStringList{"", "late\n"} << ""
                                                      << "tolvane: late\n";
        QTest::newRow("a message never ended") << QStringList{"first\n"} << "last words"
                                               << "tolvane: first\ntolvane: last words";
    }
    void eachMessageIsPrefixedOnce()
    {
        QFETCH(QStringList, messages);
        QFETCH(QString, unended);
        QFETCH(QString, reported);
        std::ostringstream sink;
        {
            app::Diagnostics diagnostics(sink);
            for (const QString &message : messages)
                diagnostics << message.toStdString() << std::flush;
            diagnostics << unended.toStdString();
        }
        QCOMPARE(QString::fromStdString(sink.str()), reported);
    }

    // Pieces written one by one reach the sink together, when the message
    // ends, so another writer of stderr cannot land inside one.
    void aMessageReachesTheSinkWhole()
    {
        std::ostringstream sink;
        app::Diagnostics diagnostics(sink);
        diagnostics << "a text of " << 6 << " characters";
        QCOMPARE(QString::fromStdString(sink.str()), QString());
        diagnostics << '!' << std::endl;
        QCOMPARE(QString::fromStdString(sink.str()), QStringLiteral("tolvane: a text of 6 characters!\n"));
    }
};

TOLVANE_TEST_CLASS(DiagnosticsTest)

} // namespace tolvane::test
#include "test_diagnostics.moc"
