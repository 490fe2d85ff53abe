// The icons as the windows load them: both sizes present, each image of its
// size and within the classic 16-colour palette.

#include "app/icons.h"
#include "test_main.h"

#include <QHash>
#include <QImage>
#include <QSet>
#include <QTest>

using namespace app;

namespace {

// The colours are built by qRgb, which sets alpha to 255, so they equal the pixels of an image
// only where those are fully opaque. The set is made once, on the first call.
const QSet<QRgb> &classicPalette()
{
    static const QSet<QRgb> palette{
        qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
        qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
        qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
        qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255),
    };
    return palette;
}

} // namespace

namespace tolvane::test {

class IconsTest : public QObject {
    Q_OBJECT

private slots:
    void images_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("pixels");
        // Both icons are tested at each size in IconSizes, so a size added there is covered
        // without a change here.
        for (int pixels : IconSizes) {
            QTest::addRow("program %d", pixels) << programIconPath(pixels) << pixels;
            QTest::addRow("question %d", pixels) << questionIconPath(pixels) << pixels;
        }
    }
    void images()
    {
        QFETCH(QString, path);
        QFETCH(int, pixels);
        const QImage image(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), QSize(pixels, pixels));
        QSet<QRgb> used;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // QImage::pixel() gives the colour as ARGB whatever the format of the file, so an
                // indexed image and a true-colour one are compared alike.
                const QRgb pixel = image.pixel(x, y);
                // Only opaque pixels count as used colours. The colour stored under a fully
                // transparent pixel is not seen and is left out of the palette check.
                if (qAlpha(pixel) == 255)
                    used.insert(pixel);
                else
                    QCOMPARE(qAlpha(pixel), 0); // transparent, never blended
            }
        }
        QVERIFY2(used.size() > 2, "an icon should show a picture");
        // QSet::contains() with a set asks whether all of its members are present, so a single
        // colour outside the sixteen fails the icon.
        QVERIFY(classicPalette().contains(used));
    }

    void questionMarkIsWhiteOnBlue_data()
    {
        QTest::addColumn<int>("pixels");
        for (int pixels : IconSizes)
            QTest::addRow("%d", pixels) << pixels;
    }
    void questionMarkIsWhiteOnBlue()
    {
        QFETCH(int, pixels);
        const QImage image(questionIconPath(pixels));
        // Transparent pixels are counted as well, under a key of their own, so blue has to
        // outnumber them too.
        QHash<QRgb, int> count;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                ++count[image.pixel(x, y)];
        }
        const QRgb blue = qRgb(0, 0, 255);
        const QRgb white = qRgb(255, 255, 255);
        // An image that did not load has no pixels and fails here, before the loop below could
        // pass over an empty table.
        QVERIFY(count.value(white) > 0);
        // Blue needs strictly more pixels than each other colour, not half of the icon: with 400
        // blue pixels among the 1024 of a 32 by 32 image, another colour may have 399 at most.
        for (auto it = count.cbegin(); it != count.cend(); ++it)
            QVERIFY2(it.key() == blue || it.value() < count.value(blue), "blue should fill the icon");
    }

    void iconsOfferBothSizes()
    {
        for (const QIcon &icon : {programIcon(), questionIcon()}) {
            const QList<QSize> sizes = icon.availableSizes();
            QVERIFY(sizes.contains(QSize(16, 16)));
            QVERIFY(sizes.contains(QSize(32, 32)));
        }
    }

    void sizeNotDrawnHasNoPath()
    {
        // An unsupported size is answered with an empty path, not with that of the nearest size.
        QVERIFY(programIconPath(48).isEmpty());
        QVERIFY(questionIconPath(0).isEmpty());
    }
};

TOLVANE_TEST_CLASS(IconsTest)

} // namespace tolvane::test

#include "test_icons.moc"
