// The faces the layout names are drawn in installed faces of the same
// metrics, so that the widest values each field shows, and every fixed
// caption, fit their labels whole.

#include "app/font_faces.h"
#include "app/form1.h"
#include "app/form2.h"
#include "test_main.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QTest>

#include <memory>

using namespace app;

namespace tolvane::test {

class FontsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form1;
    std::unique_ptr<Form2> form2;

private slots:
    void init()
    {
        form1 = std::make_unique<Form1>();
        form2 = std::make_unique<Form2>();
    }
    void cleanup()
    {
        form1.reset();
        form2.reset();
    }

    // The layout's widths were drawn at 96 DPI; the offscreen platform the
    // tests run on reports just that, and a run elsewhere would not prove
    // the same fit.
    void measuredAt96Dpi()
    {
        QCOMPARE(form1->logicalDpiX(), 96);
        QCOMPARE(form1->logicalDpiY(), 96);
    }

    void namedFacesDrawnInInstalledOnes_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("installed");
        QTest::newRow("MS Sans Serif") << "MS Sans Serif"
                                       << "Liberation Sans";
        QTest::newRow("Times New Roman") << "Times New Roman"
                                         << "Liberation Serif";
        QTest::newRow("the default, Arial") << "Arial"
                                            << "Liberation Sans";
    }
    void namedFacesDrawnInInstalledOnes()
    {
        QFETCH(QString, named);
        QFETCH(QString, installed);
        QFont font = app::fontForFace(qPrintable(named));
        font.setBold(true);
        // What the font database draws with, not just what was asked for.
        QCOMPARE(QFontInfo(font).family(), installed);
    }

    void widestValuesFitTheirLabels_data()
    {
        QTest::addColumn<int>("window");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        // The widest each display field is written with.
        QTest::newRow("address") << 1 << "Text5"
                                 << "255.255.255.255";
        QTest::newRow("our port") << 1 << "Text2"
                                  << "65535";
        QTest::newRow("their port") << 1 << "Text3"
                                    << "65535";
        QTest::newRow("from address") << 1 << "Text4"
                                      << "Coming Soon";
        QTest::newRow("16-character name") << 1 << "Text1"
                                           << "administrator016";
        // Fixed captions, in the default face and in Times New Roman.
        QTest::newRow("User Name:") << 1 << "Label1"
                                    << "User Name:";
        QTest::newRow("program's name") << 1 << "Label2"
                                        << "Tolvane";
        QTest::newRow("Last Connect") << 1 << "Label3"
                                      << "Last Connect";
        QTest::newRow("Our Port:") << 1 << "Label4"
                                   << "Our Port:";
        QTest::newRow("Their Port:") << 1 << "Label5"
                                     << "Their Port:";
        QTest::newRow("From IP:") << 1 << "Label6"
                                  << "From IP:";
        QTest::newRow("Our IP:") << 1 << "Label7"
                                 << "Our IP:";
        QTest::newRow("Hits:") << 1 << "Label8"
                               << "Hits:";
        QTest::newRow("About window's name") << 2 << "Label1"
                                             << "Tolvane";
    }
    void widestValuesFitTheirLabels()
    {
        QFETCH(int, window);
        QFETCH(QString, label);
        QFETCH(QString, text);
        QWidget *parent = window == 1 ? static_cast<QWidget *>(form1.get()) : form2.get();
        auto *field = parent->findChild<QLabel *>(label);
        QVERIFY(field);
        const QFontMetrics metrics(field->font());
        // Advance and ink alike: a bold glyph may reach past its advance.
        const int width = qMax(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1);
        QVERIFY2(width <= field->contentsRect().width(),
                 qPrintable(QStringLiteral("\"%1\" is %2 px wide in %3, its label %4 px")
                                .arg(text)
                                .arg(width)
                                .arg(QFontInfo(field->font()).family())
                                .arg(field->contentsRect().width())));
        // Its ink, hung from the top of the label, is not cut at the bottom.
        QVERIFY(metrics.ascent() + metrics.tightBoundingRect(text).bottom() < field->contentsRect().height());
    }
};

TOLVANE_TEST_CLASS(FontsTest)

} // namespace tolvane::test

#include "test_fonts.moc"
