// The message when port 113 cannot be listened on: the one remedy that fits
// the error, and its command on a line of its own that the dialog shows
// whole, however long the program's path.

#include "test_main.h"

#include "app/listen_failure.h"

#include <QFontMetrics>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cerrno>

using namespace app;

namespace tolvane::test {

// The first test checks the words that describeListenFailure picks; the other two build the dialog
// from such a result and find its labels by object name.
class ListenFailureTest : public QObject {
    Q_OBJECT

private slots:
    void remedyFitsTheError_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("binary");
        QTest::addColumn<QString>("remedyWord"); // empty: no remedy at all
        QTest::addColumn<QString>("command");
        // A word from the remedy for the other kind of error. It must not occur in the row's own
        // message, which also holds the path of the binary, so a new row needs a path without it.
        QTest::addColumn<QString>("otherRemedyWord");
        QTest::newRow("port held") << EADDRINUSE << "/usr/bin/tolvane" << "Another server"
                                   << "sudo ss -ltnp 'sport = :113'" << "setcap";
        QTest::newRow("no privilege") << EACCES << "/usr/bin/tolvane" << "below 1024"
                                      << "sudo setcap cap_net_bind_service=+ep /usr/bin/tolvane" << "stop";
        // EPERM gets the same remedy as EACCES.
        QTest::newRow("not permitted") << EPERM << "/opt/t/tolvane" << "below 1024"
                                       << "sudo setcap cap_net_bind_service=+ep /opt/t/tolvane" << "Another";
        // The command is meant to be pasted into a shell, which would split this path at the
        // space, so the path is expected in single quotes.
        QTest::newRow("a path the shell would split") << EACCES << "/home/me/my build/tolvane" << "below 1024"
                                                       << "sudo setcap cap_net_bind_service=+ep '/home/me/my build/tolvane'"
                                                       << "stop";
        // A single quote cannot stand inside single quotes. The expected text closes the quotes,
        // adds an escaped quote and opens them again: '/tmp/it'\''s/tolvane' is read by the shell
        // as /tmp/it's/tolvane.
        QTest::newRow("a quote in the path") << EACCES << "/tmp/it's/tolvane" << "below 1024"
                                             << "sudo setcap cap_net_bind_service=+ep '/tmp/it'\\''s/tolvane'"
                                             << "stop";
        // Error 0 means that no error number is at hand. The message then gives the reason alone,
        // with neither remedy nor command, as it does for an error that no remedy fits.
        QTest::newRow("listen failed after the bind") << 0 << "/usr/bin/tolvane" << "" << "" << "setcap";
        QTest::newRow("another error") << EADDRNOTAVAIL << "/usr/bin/tolvane" << "" << "" << "stop";
    }
    void remedyFitsTheError()
    {
        QFETCH(int, error);
        QFETCH(QString, binary);
        QFETCH(QString, remedyWord);
        QFETCH(QString, command);
        QFETCH(QString, otherRemedyWord);
        const ListenFailure failure = describeListenFailure(113, error, QStringLiteral("the reason"), binary);
        QCOMPARE(failure.problem, QStringLiteral("cannot listen on TCP port 113: the reason."));
        QCOMPARE(failure.command, command);
        // This comparison is what checks the rows without a remedy, because contains() in the next
        // check is true for an empty word.
        QCOMPARE(failure.remedy.isEmpty(), remedyWord.isEmpty());
        QVERIFY2(failure.remedy.contains(remedyWord), qPrintable(failure.remedy));
        const QString text = failure.text();
        // Compared without regard to case, so that the wrong remedy is also found where its word
        // starts a sentence.
        QVERIFY2(!text.contains(otherRemedyWord, Qt::CaseInsensitive), qPrintable(text));
        // On stderr the command stands alone on its line.
        if (!command.isEmpty())
            QVERIFY2(text.split(QLatin1Char('\n')).contains(QStringLiteral("    ") + command), qPrintable(text));
    }

    // However long the command, its line is shown whole, on one line.
    void dialogShowsTheCommandWhole_data()
    {
        QTest::addColumn<QString>("binary");
        QTest::newRow("short") << "/usr/bin/tolvane";
        QTest::newRow("deep") << "/home/someone/src/tolvane/build-sanitize/src/app/with/a/long/path/tolvane";
    }
    void dialogShowsTheCommandWhole()
    {
        QFETCH(QString, binary);
        const ListenFailure failure = describeListenFailure(113, EACCES, QStringLiteral("Permission denied"), binary);
        ListenFailureDialog dialog(failure);
        dialog.show();
        // The labels get their final geometry from the layout when the dialog is shown, so the
        // sizes are read only after this.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto *command = dialog.findChild<QLabel *>(QStringLiteral("command"));
        QVERIFY(command);
        QCOMPARE(command->text(), failure.command);
        QVERIFY(!command->wordWrap());
        // The contents rectangle is used rather than the width, as a frame or margin takes room
        // that the text cannot use. Without word wrap a label narrower than its text would cut it
        // off.
        QVERIFY2(command->contentsRect().width() >= command->fontMetrics().horizontalAdvance(failure.command),
                 qPrintable(QString::number(command->width())));
        // A label wide enough for its text could still reach past the edge of the dialog, so its
        // place is checked as well. The geometry is relative to the label's parent, which the
        // comparison takes to be the dialog.
        QVERIFY(dialog.rect().contains(command->geometry()));
        // Permission was denied, so advice to stop another server would be wrong here.
        QVERIFY(!dialog.findChild<QLabel *>(QStringLiteral("remedy"))->text().contains(QStringLiteral("stop")));
    }

    // Tab and Shift+Tab reach the command, so that it can be selected and
    // copied from the keyboard, and come back to OK.
    void tabReachesTheCommand_data()
    {
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::newRow("Tab") << Qt::KeyboardModifiers(Qt::NoModifier);
        QTest::newRow("Shift+Tab") << Qt::KeyboardModifiers(Qt::ShiftModifier);
    }
    void tabReachesTheCommand()
    {
        QFETCH(Qt::KeyboardModifiers, modifiers);
        const ListenFailure failure =
            describeListenFailure(113, EADDRINUSE, QStringLiteral("Address already in use"), "/usr/bin/tolvane");
        ListenFailureDialog dialog(failure);
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto *ok = dialog.findChild<QPushButton *>();
        auto *command = dialog.findChild<QLabel *>(QStringLiteral("command"));
        QVERIFY(ok && command);
        // Focus can arrive a little after activation, so this retries instead of comparing once.
        QTRY_COMPARE(QApplication::focusWidget(), ok);
        // The dialog is expected to have two focus stops, OK and the command, so one step in
        // either direction leads from OK to the command and a second one leads back. A third stop
        // would break at least one of the rows.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
        QCOMPARE(QApplication::focusWidget(), command);
        // Selected and copied from the keyboard.
        QTest::keyClick(command, Qt::Key_Home);
        // Home has put the cursor before the first character, so Shift+End selects the whole
        // command. This works only while the label's text can be selected by keyboard.
        QTest::keyClick(command, Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(command->selectedText(), failure.command);
        // Tab has to leave the label even while it holds a selection, or the keyboard user would
        // be stuck there.
        QTest::keyClick(command, Qt::Key_Tab, modifiers);
        QCOMPARE(QApplication::focusWidget(), ok);
    }
};

TOLVANE_TEST_CLASS(ListenFailureTest)

} // namespace tolvane::test

#include "test_listen_failure.moc"
