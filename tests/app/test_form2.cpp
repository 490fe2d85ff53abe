// The About window: what hides it and what does not, its frame, and a text
// that no input can change.

#include "app/form2.h"
#include "app/twips.h"
#include "test_main.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLabel>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>

#include <memory>

using namespace app;

namespace {

// Names the widget that gets the input. The data rows carry this value instead of a pointer
// because they are built before init has made a window; widgetOf turns it into the widget of the
// current one.
enum class Target { Window, Frame, Title, Text };
enum class Action { Click, Key };

} // namespace

// QTest::addColumn and QFETCH need a metatype for their type, and the macro must stand at global
// scope, outside both namespaces.
Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Action)

namespace tolvane::test {

// Each test function, and each data row of one, runs on a Form2 of its own: init makes it, cleanup
// destroys it. A window that one row hides therefore cannot affect the next. Tests that send input
// or look at focus call showActive first, as init leaves the window unshown.
class Form2Test : public QObject {
    Q_OBJECT

    std::unique_ptr<Form2> about;
    // Borrowed from the window, which owns the widget, so it is valid only between init and
    // cleanup.
    QTextEdit *text = nullptr;
    QString originalText;

    // Finds the frame and the title by object name, so renaming them in the window makes this
    // return null. The return after the switch is reached by none of the listed targets.
    QWidget *widgetOf(Target target) const
    {
        switch (target) {
        case Target::Window:
            return about.get();
        case Target::Frame:
            return about->findChild<QWidget *>(QStringLiteral("Frame1"));
        case Target::Title:
            return about->findChild<QLabel *>(QStringLiteral("Label1"));
        case Target::Text:
            return text;
        }
        return nullptr;
    }

    void showActive()
    {
        // Showing alone is not enough: QApplication::focusWidget() reports a widget only once its
        // window is active, and activation arrives through the event loop, so the helper waits for
        // it.
        about->show();
        about->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(about.get()));
    }

private slots:
    void init()
    {
        about = std::make_unique<Form2>();
        text = about->findChild<QTextEdit *>(QStringLiteral("Text1"));
        // A failure in init makes Qt Test skip the test function, so the tests can use the pointer
        // without checking it again.
        QVERIFY(text);
        originalText = text->toPlainText();
    }
    void cleanup()
    {
        // Dropped before the window that owns it goes, so that it does not dangle between two
        // tests.
        text = nullptr;
        about.reset();
    }

    void windowFrame()
    {
        const int dpiX = about->logicalDpiX();
        const int dpiY = about->logicalDpiY();
        // A twip is 1/1440 inch, so at 96 DPI fifteen make a pixel: 5676 by 3684 twips is 378.4 by
        // 245.6 before toPixels gives whole pixels. Each axis uses its own DPI, as the expected
        // values must hold at whatever resolution the platform reports.
        QCOMPARE(about->geometry(), QRect(twips::toPixels(912, dpiX), twips::toPixels(1236, dpiY),
                                          twips::toPixels(5676, dpiX), twips::toPixels(3684, dpiY)));
        QCOMPARE(about->windowTitle(), QStringLiteral("About Tolvane"));
        QVERIFY(about->windowFlags().testFlag(Qt::FramelessWindowHint));
        // An ordinary window of its own, tied to no other, without an icon.
        QCOMPARE(about->windowType(), Qt::Window);
        QCOMPARE(about->parentWidget(), nullptr);
        QVERIFY(about->windowIcon().isNull());
        QVERIFY(!about->isModal());
    }

    void aboutText()
    {
        QVERIFY(originalText.contains(QLatin1String("ident")));
        QVERIFY(originalText.contains(QLatin1String("IRC")));
        QVERIFY(originalText.contains(QLatin1String("FTP")));
        QVERIFY(originalText.contains(QLatin1String("The Tolvane developers")));
        QVERIFY(!originalText.contains(QLatin1Char('\r'))); // CR LF ends a line, shows nothing
    }

    void textCentredAndInView()
    {
        showActive();
        int lines = 0;
        // A block is one paragraph. Empty ones only make space and have nothing to measure; of the
        // others the first line is measured. The window has to be shown before this, since the
        // line widths come from the laid-out view.
        for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
            if (block.text().isEmpty())
                continue;
            const QTextLine line = block.layout()->lineAt(0);
            const QRectF inked = line.naturalTextRect();
            const qreal leftGap = inked.left() - line.x();
            const qreal rightGap = line.x() + line.width() - inked.right();
            // The gap must exceed one pixel because a line that fills its width would have equal
            // gaps of nearly zero whatever its alignment. The difference of up to one pixel allows
            // for rounding.
            QVERIFY2(leftGap > 1 && qAbs(leftGap - rightGap) <= 1, qPrintable(block.text()));
            ++lines;
        }
        // Keeps the test from passing with an empty document, where the loop would check nothing.
        QVERIFY(lines >= 3);
        // No scroll bars: nothing of the text may lie out of sight.
        QCOMPARE(text->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(text->document()->size().height() <= text->viewport()->height());
    }

    void onlyTheTextTakesFocus()
    {
        QList<QWidget *> focusable;
        // The search is recursive, so it also goes through the inner widgets of the text, such as
        // its viewport. The list must hold exactly one entry.
        for (QWidget *child : about->findChildren<QWidget *>()) {
            if (child->focusPolicy() != Qt::NoFocus)
                focusable << child;
        }
        QCOMPARE(focusable, QList<QWidget *>{text});
        showActive();
        // Nothing was clicked, so the text must have the focus as soon as the window is active.
        QCOMPARE(QApplication::focusWidget(), text);
    }

    void hiddenBy_data()
    {
        QTest::addColumn<Target>("target");
        QTest::addColumn<Action>("action");
        // Read by the action: for a key row it is a Qt::Key, for a click row a mouse button, with
        // 0 standing for the left one.
        QTest::addColumn<int>("key");
        QTest::newRow("click on the strip outside the frame") << Target::Window << Action::Click << 0;
        QTest::newRow("click on the frame") << Target::Frame << Action::Click << 0;
        QTest::newRow("click on the name") << Target::Title << Action::Click << 0;
        QTest::newRow("click on the text") << Target::Text << Action::Click << 0;
        QTest::newRow("right click on the text") << Target::Text << Action::Click << int(Qt::RightButton);
        QTest::newRow("letter in the window") << Target::Window << Action::Key << int(Qt::Key_A);
        QTest::newRow("Enter in the window") << Target::Window << Action::Key << int(Qt::Key_Return);
        QTest::newRow("Escape in the window") << Target::Window << Action::Key << int(Qt::Key_Escape);
        QTest::newRow("letter in the text") << Target::Text << Action::Key << int(Qt::Key_Q);
        QTest::newRow("digit in the text") << Target::Text << Action::Key << int(Qt::Key_7);
        QTest::newRow("space in the text") << Target::Text << Action::Key << int(Qt::Key_Space);
        QTest::newRow("Enter in the text") << Target::Text << Action::Key << int(Qt::Key_Return);
        QTest::newRow("Escape in the text") << Target::Text << Action::Key << int(Qt::Key_Escape);
    }
    void hiddenBy()
    {
        QFETCH(Target, target);
        QFETCH(Action, action);
        QFETCH(int, key);
        showActive();
        QWidget *widget = widgetOf(target);
        if (action == Action::Click) {
            const auto button = key ? Qt::MouseButton(key) : Qt::LeftButton;
            if (target == Target::Window) {
                // A point 120 twips from the left edge, 8 pixels at 96 DPI, and halfway down. The
                // null from childAt proves that no child covers it, so the click below lands on
                // the window itself.
                const QPoint strip(twips::toPixels(120, about->logicalDpiX()), about->height() / 2);
                QCOMPARE(about->childAt(strip), nullptr);
                QTest::mouseClick(about.get(), button, {}, strip);
            } else {
                // A QTextEdit is a scroll area and gets its mouse events through the viewport, so
                // a click sent to the edit itself would not follow the path of a real one.
                QTest::mouseClick(target == Target::Text ? text->viewport() : widget, button);
            }
        } else {
            // QTest sends the key straight to the given widget, whichever has the focus. In the
            // window rows it therefore reaches the window without passing through the text.
            QTest::keyClick(widget, Qt::Key(key));
        }
        QVERIFY(!about->isVisible());
        QVERIFY(about->isHidden()); // hidden, and still there to show again
        QCOMPARE(text->toPlainText(), originalText);
    }

    // The counterpart of hiddenBy_data: keys that give no printable character, sent to the same
    // two receivers. Enter and Escape are not here, since they do hide the window.
    void keyThatTypesNothingLeavesItShown_data()
    {
        QTest::addColumn<Target>("target");
        QTest::addColumn<int>("key");
        QTest::newRow("left arrow in the text") << Target::Text << int(Qt::Key_Left);
        QTest::newRow("down arrow in the text") << Target::Text << int(Qt::Key_Down);
        QTest::newRow("F1 in the text") << Target::Text << int(Qt::Key_F1);
        QTest::newRow("Shift in the text") << Target::Text << int(Qt::Key_Shift);
        QTest::newRow("right arrow in the window") << Target::Window << int(Qt::Key_Right);
        QTest::newRow("F1 in the window") << Target::Window << int(Qt::Key_F1);
    }
    void keyThatTypesNothingLeavesItShown()
    {
        QFETCH(Target, target);
        QFETCH(int, key);
        showActive();
        QTest::keyClick(widgetOf(target), Qt::Key(key));
        QVERIFY(about->isVisible());
        QCOMPARE(text->toPlainText(), originalText);
    }

    void selectionByKeyboardKeepsItShown()
    {
        showActive();
        // The cursor starts before the first character, so two steps with Shift select the first
        // two. The comparison needs them on the first line, because selectedText() gives a
        // paragraph separator where toPlainText() has a line feed.
        text->moveCursor(QTextCursor::Start);
        QTest::keyClick(text, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(text, Qt::Key_Right, Qt::ShiftModifier);
        QVERIFY(about->isVisible());
        QCOMPARE(text->textCursor().selectedText(), originalText.left(2));
    }

    void textCannotBeChanged_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("typing") << "typing";
        QTest::newRow("Backspace") << "backspace";
        QTest::newRow("Delete") << "delete";
        QTest::newRow("paste") << "paste";
        QTest::newRow("cut") << "cut";
        QTest::newRow("input method") << "input method";
    }
    void textCannotBeChanged()
    {
        QFETCH(QString, input);
        showActive();
        // With all the text selected each edit would have a visible effect if it were let through:
        // Backspace, Delete and cut would empty the text, typing and pasting would replace it.
        text->selectAll();
        // Gives paste something to insert; with an empty clipboard that row would pass without
        // proving anything.
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        if (input == QLatin1String("typing")) {
            // A typed letter also hides the window, as hiddenBy checks, so this test compares only
            // the text and not whether the window is visible.
            QTest::keyClicks(text, QStringLiteral("xyz"));
        } else if (input == QLatin1String("backspace")) {
            QTest::keyClick(text, Qt::Key_Backspace);
        } else if (input == QLatin1String("delete")) {
            QTest::keyClick(text, Qt::Key_Delete);
        } else if (input == QLatin1String("paste")) {
            QTest::keyClick(text, Qt::Key_V, Qt::ControlModifier);
            text->paste(); // as if from the menu it does not have
        } else if (input == QLatin1String("cut")) {
            // The shortcut and the slot are two ways to the same edit, and both have to leave the
            // text alone.
            QTest::keyClick(text, Qt::Key_X, Qt::ControlModifier);
            text->cut();
        } else {
            // Composed text arrives as a commit string in an event of its own, not as key presses,
            // so refusing keys would not stop it.
            QInputMethodEvent commit;
            commit.setCommitString(QStringLiteral("composed"));
            QApplication::sendEvent(text, &commit);
        }
        QCOMPARE(text->toPlainText(), originalText);
    }
};

TOLVANE_TEST_CLASS(Form2Test)

} // namespace tolvane::test

#include "test_form2.moc"
