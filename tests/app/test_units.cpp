// Twips to pixels and stored colours to QColor: every size and colour of
// both windows goes through these two conversions.

#include "app/colours.h"
#include "app/twips.h"
#include "test_main.h"

#include <QTest>

using namespace app;

namespace tolvane::test {

class UnitsTest : public QObject {
    Q_OBJECT

private slots:
    void twipsToPixels_data()
    {
        QTest::addColumn<int>("twips");
        QTest::addColumn<double>("dpi");
        QTest::addColumn<int>("pixels");
        QTest::newRow("an inch") << 1440 << 96.0 << 96;
        QTest::newRow("one pixel at 96 dpi") << 15 << 96.0 << 1;
        QTest::newRow("main window width") << 5784 << 96.0 << 386;  // 385.6
        QTest::newRow("main window height") << 1968 << 96.0 << 131; // 131.2
        QTest::newRow("just under half") << 7 << 96.0 << 0;         // 0.47
        QTest::newRow("just over half") << 8 << 96.0 << 1;          // 0.53
        QTest::newRow("at 120 dpi") << 5784 << 120.0 << 482;
        QTest::newRow("at 144 dpi") << 1968 << 144.0 << 197; // 196.8
        QTest::newRow("zero") << 0 << 96.0 << 0;
    }
    void twipsToPixels()
    {
        QFETCH(int, twips);
        QFETCH(double, dpi);
        QFETCH(int, pixels);
        QCOMPARE(twips::toPixels(twips, dpi), pixels);
    }

    void rectUsesEachAxisOwnDpi()
    {
        // Left and width use 96 DPI, top and height 192: 63.2, 158.4, 385.6 and 262.4 round to 63,
        // 158, 386 and 262. Swapped axes would change all four.
        const QRect pixels = twips::toPixels(twips::Rect{948, 1188, 5784, 1968}, 96.0, 192.0);
        QCOMPARE(pixels, QRect(63, 158, 386, 262));
    }

    void storedColour_data()
    {
        QTest::addColumn<quint32>("stored");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("blue") << quint32(colours::Blue) << QColor(0, 0, 192);
        QTest::newRow("white") << quint32(colours::White) << QColor(255, 255, 255);
        QTest::newRow("green") << quint32(colours::Green) << QColor(0, 255, 0);
        QTest::newRow("cyan") << quint32(colours::Cyan) << QColor(0, 255, 255);
        QTest::newRow("red") << quint32(colours::Red) << QColor(255, 0, 0);
        QTest::newRow("yellow") << quint32(colours::Yellow) << QColor(255, 255, 0);
        // Red is the lowest byte: 0x56 is red, 0x34 green and 0x12 blue. Three different values
        // expose any swap, which white or green could not.
        QTest::newRow("every byte apart") << quint32(0x00123456) << QColor(0x56, 0x34, 0x12);
        // The highest byte must affect neither the channels nor the alpha.
        QTest::newRow("top byte ignored") << quint32(0x80000001) << QColor(1, 0, 0);
    }
    void storedColour()
    {
        QFETCH(quint32, stored);
        QFETCH(QColor, colour);
        QCOMPARE(colours::fromStored(stored), colour);
    }
};

TOLVANE_TEST_CLASS(UnitsTest)

} // namespace tolvane::test

#include "test_units.moc"
