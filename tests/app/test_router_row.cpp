// The Router row that port mapping adds to the main window: one row pitch
// taller, the label and the field in the lower row's fonts and colours,
// across the width; the rest of the window where it was.

#include "test_main.h"

#include "app/form1.h"
#include "app/twips.h"

#include <QLabel>
#include <QTest>

using namespace app;

namespace {

QLabel *label(const QWidget &window, const char *name)
{
    return window.findChild<QLabel *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

} // namespace

namespace tolvane::test {

class RouterRowTest : public QObject {
    Q_OBJECT
private slots:
    void withoutItTheWindowHasNoRouterRow()
    {
        Form1 form;
        QVERIFY(!label(form, "Label9"));
        QVERIFY(!label(form, "Text7"));
        form.setRouterStatus(QStringLiteral("ignored"));
        QCOMPARE(form.routerStatus(), QString());
    }

    void oneRowTallerInTheLowerRowsLook()
    {
        Form1 plain;
        Form1 form;
        form.showRouterRow();
        const int dpiY = form.logicalDpiY();
        QCOMPARE(form.width(), plain.width());
        QCOMPARE(form.height(), twips::toPixels(1968 + 360, dpiY));
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.pos(), plain.pos());

        QLabel *caption = label(form, "Label9");
        QLabel *field = label(form, "Text7");
        QVERIFY(caption && field);
        QCOMPARE(caption->text(), QStringLiteral("Router:"));
        // Below the last query's row, a row pitch down, and as tall.
        const QLabel *ourPortLabel = label(form, "Label4");
        const QLabel *ourPort = label(form, "Text2");
        const QLabel *fromAddress = label(form, "Text4");
        QCOMPARE(caption->x(), ourPortLabel->x());
        QCOMPARE(caption->y(), twips::toPixels(1920, dpiY));
        QCOMPARE(caption->height(), ourPortLabel->height());
        QCOMPARE(field->y(), caption->y());
        QCOMPARE(field->x(), ourPort->x());
        QCOMPARE(field->geometry().right(), fromAddress->geometry().right());
        QVERIFY(form.rect().contains(field->geometry()));
        QCOMPARE(caption->font(), ourPortLabel->font());
        QCOMPARE(field->font(), ourPort->font());
        QCOMPARE(caption->palette().color(QPalette::WindowText), ourPortLabel->palette().color(QPalette::WindowText));
        QCOMPARE(caption->palette().color(QPalette::Window), ourPortLabel->palette().color(QPalette::Window));
        QCOMPARE(field->palette().color(QPalette::WindowText), ourPort->palette().color(QPalette::WindowText));
        QCOMPARE(field->palette().color(QPalette::Window), ourPort->palette().color(QPalette::Window));

        // The rest of the window is where it was.
        for (const char *name : {"Text1", "Text5", "Text6", "Label3", "Command1", "Picture1"}) {
            const QWidget *before = plain.findChild<QWidget *>(QString::fromLatin1(name));
            const QWidget *after = form.findChild<QWidget *>(QString::fromLatin1(name));
            QCOMPARE(after->geometry(), before->geometry());
        }
    }

    void theFieldShowsTheWholeStatusInItsTip()
    {
        Form1 form;
        form.showRouterRow();
        const QString status = QStringLiteral("IPv4: port 113 forwarded by PCP, external address 11.0.113.1, "
                                              "renews at 12:30:00; IPv6 2001:db8:77::2: pinhole open by PCP");
        form.setRouterStatus(status);
        QCOMPARE(form.routerStatus(), status);
        QCOMPARE(label(form, "Text7")->toolTip(), status);
        QCOMPARE(label(form, "Text7")->size(), QSize(twips::toPixels(4812, form.logicalDpiX()),
                                                     twips::toPixels(252, form.logicalDpiY())));
    }
};

TOLVANE_TEST_CLASS(RouterRowTest)

} // namespace tolvane::test
#include "test_router_row.moc"
