// The main window: its frame and size, the display fields, the focus order,
// the leave button, closing, and the question-mark picture that shows the
// About window.

#include "test_main.h"

#include "app/form1.h"
#include "app/form2.h"
#include "app/icons.h"
#include "app/twips.h"
#include "ident/query_answer.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace app;

using ident::DisplayField;

Q_DECLARE_METATYPE(DisplayField)

namespace {

const QColor Blue(0, 0, 192);

// How far apart two colours read, as WCAG counts it: 1 for the same
// luminance, 21 for black on white; text wants 4.5 or more.
double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &colour) {
        const auto linear = [](double channel) {
            return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

// The pixels of `area` in `image` that read against the face as text does.
int legiblePixels(const QImage &image, const QRect &area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += contrast(image.pixelColor(x, y), Blue) >= 4.5 ? 1 : 0;
    return count;
}

int aboutWindowCount()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    return int(std::count_if(windows.begin(), windows.end(),
                             [](const QWidget *window) { return qobject_cast<const Form2 *>(window); }));
}

template <typename Control = QWidget>
Control *control(const QWidget &window, const char *name)
{
    return window.findChild<Control *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

// What the event loop does once the handler that set captions returns,
// before it draws a frame: no timer runs meanwhile.
void handlerReturned()
{
    QCoreApplication::sendPostedEvents();
}

} // namespace

namespace tolvane::test {

class Form1Test : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form;

    void showActive()
    {
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

private slots:
    void init() { form = std::make_unique<Form1>(); }
    void cleanup() { form.reset(); }

    void clientAreaInTwips()
    {
        const int dpiX = form->logicalDpiX();
        const int dpiY = form->logicalDpiY();
        const QRect expected(twips::toPixels(948, dpiX), twips::toPixels(1188, dpiY),
                             twips::toPixels(5784, dpiX), twips::toPixels(1968, dpiY));
        QCOMPARE(form->geometry(), expected);
        QCOMPARE(form->minimumSize(), expected.size());
        QCOMPARE(form->maximumSize(), expected.size());
        form->resize(expected.size() * 2);
        QCOMPARE(form->size(), expected.size());
    }

    void windowFrame()
    {
        const Qt::WindowFlags flags = form->windowFlags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window);
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint)); // only the buttons asked for
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::FramelessWindowHint));
        QCOMPARE(form->windowTitle(), QStringLiteral("Tolvane"));
        QVERIFY(form->windowIcon().availableSizes().contains(QSize(32, 32)));
    }

    void controlsInsideClientArea()
    {
        const QRect client = form->rect();
        const QList<QWidget *> controls = form->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        QCOMPARE(controls.size(), 19); // 14 labels, 2 lines, the image, the picture, the button
        for (const QWidget *control : controls) {
            QVERIFY2(!control->objectName().isEmpty(), control->metaObject()->className());
            QVERIFY2(client.contains(control->geometry()), qPrintable(control->objectName()));
        }
    }

    void displayFieldsAtStart_data()
    {
        QTest::addColumn<DisplayField>("field");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QColor>("fore");
        QTest::newRow("user name") << DisplayField::UserName << "Text1" << "" << QColor(0, 255, 0);
        QTest::newRow("our port") << DisplayField::OurPort << "Text2" << "" << QColor(0, 255, 255);
        QTest::newRow("their port") << DisplayField::TheirPort << "Text3" << "" << QColor(0, 255, 255);
        QTest::newRow("from address") << DisplayField::FromAddress << "Text4" << "" << QColor(255, 0, 0);
        QTest::newRow("local address") << DisplayField::LocalAddress << "Text5" << "" << QColor(255, 255, 0);
        QTest::newRow("hits") << DisplayField::Hits << "Text6" << "0" << QColor(255, 255, 255);
    }
    void displayFieldsAtStart()
    {
        QFETCH(DisplayField, field);
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QColor, fore);
        auto *label = control<QLabel>(*form, qPrintable(name));
        QVERIFY(label);
        QCOMPARE(form->caption(field), caption);
        QCOMPARE(label->text(), caption);
        QCOMPARE(label->palette().color(QPalette::WindowText), fore);
        QCOMPARE(label->palette().color(QPalette::Window), Blue);
        QCOMPARE(label->textInteractionFlags(), Qt::NoTextInteraction);
        // Opaque: its own blue is painted, whatever lies beneath.
        QCOMPARE(label->grab().toImage().pixelColor(0, 0), Blue);
    }

    void setCaptionReplacesOneField_data()
    {
        QTest::addColumn<DisplayField>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("user name") << DisplayField::UserName << "guest";
        QTest::newRow("our port") << DisplayField::OurPort << "6191";
        QTest::newRow("their port") << DisplayField::TheirPort << "23";
        QTest::newRow("from address") << DisplayField::FromAddress << "Coming Soon";
        QTest::newRow("local address") << DisplayField::LocalAddress << "192.168.1.10";
        QTest::newRow("hits") << DisplayField::Hits << "12345";
        QTest::newRow("emptied") << DisplayField::Hits << "";
        QTest::newRow("wider than the label") << DisplayField::OurPort << QString(200, QLatin1Char('9'));
    }
    void setCaptionReplacesOneField()
    {
        QFETCH(DisplayField, field);
        QFETCH(QString, text);
        const QList<DisplayField> all{DisplayField::UserName,     DisplayField::OurPort,
                                      DisplayField::TheirPort,    DisplayField::FromAddress,
                                      DisplayField::LocalAddress, DisplayField::Hits};
        QStringList before;
        for (DisplayField each : all)
            before << form->caption(each);
        const QSize labelSize = control(*form, qPrintable(QStringLiteral("Text%1").arg(int(field))))->size();

        form->setCaption(field, text);
        handlerReturned();

        const auto *label = control<QLabel>(*form, qPrintable(QStringLiteral("Text%1").arg(int(field))));
        QCOMPARE(label->text(), text);
        QCOMPARE(label->size(), labelSize); // keeps its size, whatever the text
        for (int i = 0; i < all.size(); ++i)
            QCOMPARE(form->caption(all[i]), all[i] == field ? text : before[i]);
    }

    // A name's bytes go out in the reply as they are; the label shows them as
    // the user wrote them: UTF-8 decoded where they are valid UTF-8, Latin-1
    // where they are not.
    void userNameShownAsWrittenAndSentAsItsBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        const QString jose = QString::fromUtf8("Jos\u00E9");
        QTest::newRow("Jos\u00E9 in UTF-8") << QByteArray("Jos\xC3\xA9") << jose;
        QTest::newRow("Jos\u00E9 in Latin-1") << QByteArray("Jos\xE9") << jose;
        QTest::newRow("not UTF-8 after a valid start")
            << QByteArray("\xC3\xA9\xE9") << QString::fromUtf8("\u00C3\u00A9\u00E9");
    }
    void userNameShownAsWrittenAndSentAsItsBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        form->setCaption(DisplayField::UserName, QString::fromLatin1(bytes));
        handlerReturned();
        QCOMPARE(control<QLabel>(*form, "Text1")->text(), shown);
        // The reply reads the caption back, one byte a character.
        ident::AnswerRoom room;
        QCOMPARE(ident::answerQuery(QStringLiteral("6191, 23"), *form, room).value().toLatin1(),
                 "6191, 23 : USERID : WIN95 : " + bytes + "\r\n");
    }

    // A burst of captions: each reads back at once; the label shows the
    // last of the burst once its handler returns, and the next burst, so
    // soon after, only after the refresh interval.
    void burstOfCaptionsEndsShowingTheLast()
    {
        const auto *hits = control<QLabel>(*form, "Text6");
        for (int count = 1; count <= 500; ++count) {
            form->setCaption(DisplayField::Hits, QString::number(count));
            QCOMPARE(form->caption(DisplayField::Hits), QString::number(count));
        }
        handlerReturned();
        QCOMPARE(hits->text(), QStringLiteral("500"));
        for (int count = 501; count <= 600; ++count)
            form->setCaption(DisplayField::Hits, QString::number(count));
        handlerReturned();
        QCOMPARE(hits->text(), QStringLiteral("500"));
        QTRY_COMPARE(hits->text(), QStringLiteral("600"));
        form->setCaption(DisplayField::OurPort, QStringLiteral("6191"));
        QTRY_COMPARE(control<QLabel>(*form, "Text2")->text(), QStringLiteral("6191"));
    }

    // After a quiet spell, the captions one query sets appear together:
    // once its handler returns, every field it changed is drawn new, in the
    // first frame after, and named new for a screen reader.
    void oneQuerysCaptionsAppearTogether()
    {
        showActive();
        QTest::qWait(int(2 * DisplayRefreshInterval.count())); // quiet, as a second is
        ident::AnswerRoom room;
        const QString reply = ident::answerQuery(QStringLiteral("7777, 8888"), *form, room).value();
        QVERIFY(reply.startsWith(QStringLiteral("7777, 8888 : USERID")));
        handlerReturned();

        Form1 expected;
        expected.setCaption(DisplayField::OurPort, QStringLiteral("7777"));
        expected.setCaption(DisplayField::TheirPort, QStringLiteral("8888"));
        expected.setCaption(DisplayField::Hits, QStringLiteral("1"));
        expected.setCaption(DisplayField::FromAddress, form->caption(DisplayField::FromAddress));
        handlerReturned();
        const QImage drawn = form->grab().toImage();
        const QImage wanted = expected.grab().toImage();
        for (const char *name : {"Text2", "Text3", "Text6"}) {
            const QRect area = control(*form, name)->geometry();
            QVERIFY2(drawn.copy(area) == wanted.copy(area), name);
        }
        QCOMPARE(control(*form, "Text2")->accessibleName(), QStringLiteral("Our Port: 7777"));
        QCOMPARE(control(*form, "Text3")->accessibleName(), QStringLiteral("Their Port: 8888"));
        QCOMPARE(control(*form, "Text6")->accessibleName(), QStringLiteral("Hits: 1"));
    }

    void fieldOutsideTheSixIsHarmless()
    {
        const auto unknown = static_cast<DisplayField>(7);
        form->setCaption(unknown, QStringLiteral("x"));
        QCOMPARE(form->caption(unknown), QString());
        QCOMPARE(form->caption(DisplayField::Hits), QStringLiteral("0"));
    }

    void onlyPictureAndButtonTakeFocus()
    {
        QStringList focusable;
        for (const QWidget *child : form->findChildren<QWidget *>()) {
            if (child->focusPolicy() != Qt::NoFocus)
                focusable << child->objectName();
        }
        focusable.sort();
        QCOMPARE(focusable, (QStringList{"Command1", "Picture1"}));
    }

    void tabOrderPictureFirst()
    {
        showActive();
        QCOMPARE(QApplication::focusWidget(), control(*form, "Picture1"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control(*form, "Command1"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), control(*form, "Picture1"));
    }

    void leaveIsNeitherDefaultNorCancel()
    {
        const auto *leave = control<QPushButton>(*form, "Command1");
        QVERIFY(!leave->isDefault());
        QVERIFY(!leave->autoDefault());
        showActive();
        QSignalSpy leaves(form.get(), &Form1::leaveClicked);
        QTest::keyClick(form.get(), Qt::Key_Return);
        QTest::keyClick(form.get(), Qt::Key_Enter);
        QTest::keyClick(form.get(), Qt::Key_Escape);
        QCOMPARE(leaves.count(), 0);
    }

    void leaveButton_data()
    {
        QTest::addColumn<bool>("byKeyboard");
        QTest::newRow("mouse") << false;
        QTest::newRow("space bar") << true;
    }
    void leaveButton()
    {
        QFETCH(bool, byKeyboard);
        auto *leave = control<QPushButton>(*form, "Command1");
        QCOMPARE(leave->text(), QStringLiteral("Leave Tolvane"));
        QSignalSpy leaves(form.get(), &Form1::leaveClicked);
        QSignalSpy unloads(form.get(), &Form1::unloaded);
        if (byKeyboard)
            QTest::keyClick(leave, Qt::Key_Space);
        else
            QTest::mouseClick(leave, Qt::LeftButton);
        QCOMPARE(leaves.count(), 1);
        QCOMPARE(unloads.count(), 0);
    }

    // Points of the window where one colour must be seen: the leave
    // button's face is its back colour, blue (a style's gradient is
    // lighter), and its edge stands out from the face around it.
    void pixelTable_data()
    {
        QTest::addColumn<bool>("captioned");
        QTest::addColumn<QPoint>("where"); // in Command1, negative from the right or bottom
        QTest::addColumn<QColor>("colour");
        QTest::newRow("face, centre, caption cleared") << false << QPoint(0, 0) << Blue;
        QTest::newRow("face, left of the caption") << true << QPoint(6, 0) << Blue;
        QTest::newRow("face, under the caption") << true << QPoint(0, -4) << Blue;
        QTest::newRow("edge, top left") << true << QPoint(1, 1) << QColor(Qt::white);
        QTest::newRow("edge, bottom right") << true << QPoint(-1, -1) << QColor(Qt::black);
    }
    void pixelTable()
    {
        QFETCH(bool, captioned);
        QFETCH(QPoint, where);
        QFETCH(QColor, colour);
        auto *leave = control<QPushButton>(*form, "Command1");
        if (!captioned)
            leave->setText(QString());
        const QRect button = leave->geometry();
        // 0 is the centre; a positive offset counts from the left or top
        // (1 the first pixel), a negative one from the right or bottom.
        const auto at = [](int offset, int start, int size) {
            return offset == 0 ? start + size / 2 : offset > 0 ? start + offset - 1 : start + size + offset;
        };
        const QPoint pixel(at(where.x(), button.x(), button.width()), at(where.y(), button.y(), button.height()));
        QCOMPARE(form->grab().toImage().pixelColor(pixel), colour);
    }

    // The caption reads on the blue face, and the focus mark shows while the
    // button holds the keyboard focus, only then.
    void leaveButtonCaptionAndFocusMark()
    {
        showActive();
        auto *leave = control<QPushButton>(*form, "Command1");
        const QRect inside = leave->rect().adjusted(5, 5, -6, -6); // clear of the edge and the mark
        const QRect markRow(3, 3, leave->width() - 6, 1);          // the mark's top line
        const QImage unfocused = leave->grab().toImage();
        QVERIFY2(legiblePixels(unfocused, inside) >= 40, "the caption is drawn in a colour that reads on blue");
        QCOMPARE(legiblePixels(unfocused, markRow), 0);

        leave->setFocus(Qt::TabFocusReason);
        QVERIFY(leave->hasFocus());
        const QImage focused = leave->grab().toImage();
        QVERIFY2(legiblePixels(focused, markRow) >= markRow.width() / 3, "a dotted mark that reads on blue");
    }

    // The question mark shows the keyboard focus as clearly as the button
    // does: without the focus its pixels are the picture's, exactly; with
    // it, a ring of them stands out from what was there.
    void questionMarkFocusMark()
    {
        showActive();
        auto *leave = control(*form, "Command1");
        auto *picture = control(*form, "Picture1");
        leave->setFocus(Qt::TabFocusReason);
        const QImage unfocused = picture->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The picture as drawn on the window's blue, where its corners let
        // the blue through.
        QImage drawn(picture->size(), QImage::Format_RGB32);
        drawn.fill(Blue);
        QPainter(&drawn).drawPixmap(0, 0, stretchIconImage(QPixmap(questionIconPath(32)), picture->size()));
        QCOMPARE(unfocused, drawn);

        QTest::keyClick(leave, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), picture);
        const QImage focused = picture->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int standingOut = 0;
        for (int y = 0; y < focused.height(); ++y)
            for (int x = 0; x < focused.width(); ++x)
                standingOut += contrast(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= 3.0 ? 1 : 0;
        // A ring inside the edge, dotted as the button's is: a dot every
        // third pixel.
        const int ring = 2 * (picture->width() - 5) + 2 * (picture->height() - 5);
        QVERIFY2(standingOut >= ring / 3 - 2, qPrintable(QString::number(standingOut)));

        QTest::keyClick(picture, Qt::Key_Tab);
        QCOMPARE(picture->grab().toImage().convertToFormat(QImage::Format_RGB32), drawn);
    }

    void closingIsReportedAndNeverRefused_data()
    {
        QTest::addColumn<bool>("aboutShown");
        QTest::newRow("About window never opened") << false;
        QTest::newRow("About window shown") << true;
    }
    void closingIsReportedAndNeverRefused()
    {
        QFETCH(bool, aboutShown);
        showActive();
        if (aboutShown)
            QTest::mouseClick(control(*form, "Picture1"), Qt::LeftButton);
        QSignalSpy unloads(form.get(), &Form1::unloaded);
        QSignalSpy leaves(form.get(), &Form1::leaveClicked);
        QVERIFY(form->close());
        QCOMPARE(unloads.count(), 1);
        QCOMPARE(leaves.count(), 0);
        QVERIFY(!form->isVisible());
    }

    void pictureShowsTheOneAboutWindow_data()
    {
        QTest::addColumn<bool>("byKeyboard");
        QTest::newRow("mouse") << false;
        QTest::newRow("space bar") << true;
    }
    void pictureShowsTheOneAboutWindow()
    {
        QFETCH(bool, byKeyboard);
        showActive();
        QWidget *picture = control(*form, "Picture1");
        const auto clickPicture = [&] {
            if (byKeyboard)
                QTest::keyClick(picture, Qt::Key_Space);
            else
                QTest::mouseClick(picture, Qt::LeftButton);
        };
        QVERIFY(!form->aboutWindow());

        clickPicture();
        Form2 *about = form->aboutWindow();
        QVERIFY(about);
        QVERIFY(about->isVisible());
        QVERIFY(about->isWindow());
        QCOMPARE(about->windowModality(), Qt::NonModal);
        const auto *text = about->findChild<QTextEdit *>(QStringLiteral("Text1"));
        const QString shownText = text->toPlainText();

        // Hidden by a click on it, then shown again: the same window, as it was.
        QTest::mouseClick(text->viewport(), Qt::LeftButton);
        QVERIFY(!about->isVisible());
        clickPicture();
        QCOMPARE(form->aboutWindow(), about);
        QVERIFY(about->isVisible());
        QCOMPARE(text->toPlainText(), shownText);
        QCOMPARE(aboutWindowCount(), 1);

        // Showing it again while it is shown makes no second one either.
        clickPicture();
        QCOMPARE(aboutWindowCount(), 1);
    }

    void mainWindowUsableWhileAboutShown()
    {
        showActive();
        QTest::mouseClick(control(*form, "Picture1"), Qt::LeftButton);
        QVERIFY(form->aboutWindow()->isVisible());
        QSignalSpy leaves(form.get(), &Form1::leaveClicked);
        QTest::mouseClick(control(*form, "Command1"), Qt::LeftButton);
        QCOMPARE(leaves.count(), 1);
    }

    void clickElsewhereDoesNothing_data()
    {
        QTest::addColumn<QString>("name"); // empty: the window's background
        QTest::newRow("label") << "Label1";
        QTest::newRow("title label") << "Label2";
        QTest::newRow("display field") << "Text6";
        QTest::newRow("program's icon") << "Image1";
        QTest::newRow("background") << "";
    }
    void clickElsewhereDoesNothing()
    {
        QFETCH(QString, name);
        showActive();
        QSignalSpy leaves(form.get(), &Form1::leaveClicked);
        QSignalSpy unloads(form.get(), &Form1::unloaded);
        if (name.isEmpty()) {
            // Between the title and the user name, clear of every control.
            const QPoint spot(twips::toPixels(2200, form->logicalDpiX()),
                              twips::toPixels(650, form->logicalDpiY()));
            QCOMPARE(form->childAt(spot), nullptr);
            QTest::mouseClick(form.get(), Qt::LeftButton, {}, spot);
        } else {
            QTest::mouseClick(control(*form, qPrintable(name)), Qt::LeftButton);
        }
        QVERIFY(!form->aboutWindow());
        QCOMPARE(leaves.count(), 0);
        QCOMPARE(unloads.count(), 0);
        QVERIFY(form->isVisible());
        QCOMPARE(form->caption(DisplayField::Hits), QStringLiteral("0"));
    }
};

TOLVANE_TEST_CLASS(Form1Test)

} // namespace tolvane::test

#include "test_form1.moc"
