// tolvane_icon_export: turns one of the program's pixel-drawn icons into the
// files a desktop icon theme holds, at build time.
//
//   tolvane_icon_export SOURCE OUTPUT.png [SIZE]   a PNG, SIZE pixels square
//   tolvane_icon_export SOURCE OUTPUT.svg          the pixel grid as SVG
//
// SOURCE is any image Qt reads (the icons are XPM). Only QImage is used, so
// no platform plugin or display is needed.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QString>
#include <QTextStream>

#include <cstdio>
#include <numeric>
#include <optional>

namespace {

void complain(const QString &message)
{
    std::fprintf(stderr, "tolvane_icon_export: %s\n", qPrintable(message));
}

// Pixel art scaled by a whole factor keeps every pixel a crisp block. For
// any other factor (32 to 48) it is first blown up by a whole factor to a
// common multiple of both sizes, then averaged down by a whole factor, so
// each target pixel is the exact area-weighted mean of the source pixels
// it covers: edges get one soft step instead of uneven blocks or a blur.
QImage scaledPixelArt(const QImage &source, int size)
{
    const QImage premultiplied = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int common = std::lcm(source.width(), size);
    const QImage enlarged = premultiplied.scaled(common, common, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (common == size)
        return enlarged;
    return enlarged.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// One rectangle per horizontal run of a colour; crispEdges keeps the
// blocks sharp at every size a desktop draws the icon at. The icons are
// XPM, whose pixels are either transparent or opaque.
QString pixelGridSvg(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    QString svg;
    QTextStream out(&svg);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << image.width() << "\" height=\""
        << image.height() << "\" viewBox=\"0 0 " << image.width() << ' ' << image.height()
        << "\" shape-rendering=\"crispEdges\">\n";
    for (int y = 0; y < image.height(); ++y) {
        int x = 0;
        while (x < image.width()) {
            const QRgb colour = image.pixel(x, y);
            int end = x + 1;
            while (end < image.width() && image.pixel(end, y) == colour)
                ++end;
            if (qAlpha(colour) != 0) {
                out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << end - x
                    << "\" height=\"1\" fill=\"" << QColor(colour).name() << "\"/>\n";
            }
            x = end;
        }
    }
    out << "</svg>\n";
    return svg;
}

bool writeSvg(const QImage &source, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        complain(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    const QByteArray svg = pixelGridSvg(source).toUtf8();
    if (file.write(svg) != svg.size()) {
        complain(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

std::optional<int> pixelSize(const QString &text)
{
    bool ok = false;
    const int size = text.toInt(&ok);
    if (!ok || size < 1 || size > 1024)
        return std::nullopt;
    return size;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        complain(QStringLiteral("usage: tolvane_icon_export SOURCE OUTPUT.png [SIZE] | SOURCE OUTPUT.svg"));
        return 2;
    }
    const QString sourcePath = QString::fromLocal8Bit(argv[1]);
    const QString outputPath = QString::fromLocal8Bit(argv[2]);

    const QImage source(sourcePath);
    if (source.isNull()) {
        complain(QStringLiteral("cannot read an image from %1").arg(sourcePath));
        return 1;
    }
    if (source.width() != source.height()) {
        complain(QStringLiteral("%1 is %2 x %3 pixels; theme icons are square")
                     .arg(sourcePath)
                     .arg(source.width())
                     .arg(source.height()));
        return 1;
    }

    if (outputPath.endsWith(QLatin1String(".svg"))) {
        if (argc == 4) {
            complain(QStringLiteral("an SVG has no pixel size; leave SIZE out"));
            return 2;
        }
        return writeSvg(source, outputPath) ? 0 : 1;
    }
    if (!outputPath.endsWith(QLatin1String(".png"))) {
        complain(QStringLiteral("%1: the output must be a .png or .svg file").arg(outputPath));
        return 2;
    }

    const std::optional<int> size = argc == 4 ? pixelSize(QString::fromLocal8Bit(argv[3])) : source.width();
    if (!size) {
        complain(QStringLiteral("%1 is not a pixel size from 1 to 1024").arg(QString::fromLocal8Bit(argv[3])));
        return 2;
    }
    if (!scaledPixelArt(source, *size).save(outputPath, "PNG")) {
        complain(QStringLiteral("cannot write %1").arg(outputPath));
        return 1;
    }
    return 0;
}
