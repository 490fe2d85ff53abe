#include "app/icons.h"

#include <algorithm>
#include <cmath>
#include <iterator>

// The resource lives in this static library; naming its initialiser here
// makes the linker keep it, and registers it before the first path is used.
// Q_INIT_RESOURCE declares the initialiser where it stands, so this must stay
// outside every namespace.
static void registerIconResource()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    Q_UNUSED(registered);
}

namespace app {

namespace {

QString iconPath(const char *name, int pixels)
{
    if (std::find(std::begin(IconSizes), std::end(IconSizes), pixels) == std::end(IconSizes))
        return {};
    registerIconResource();
    return QStringLiteral(":/icons/%1-%2.xpm").arg(QLatin1String(name)).arg(pixels);
}

QIcon iconInAllSizes(QString (*path)(int))
{
    QIcon icon;
    for (int pixels : IconSizes)
        icon.addFile(path(pixels), QSize(pixels, pixels));
    return icon;
}

} // namespace

QString programIconPath(int pixels)
{
    return iconPath("program", pixels);
}

QString questionIconPath(int pixels)
{
    return iconPath("question", pixels);
}

QIcon programIcon()
{
    return iconInAllSizes(programIconPath);
}

QIcon questionIcon()
{
    return iconInAllSizes(questionIconPath);
}

QPixmap stretchIconImage(const QPixmap &image, const QSize &size)
{
    if (image.isNull() || size.isEmpty())
        return {};
    const int factor = std::max(
        1, int(std::ceil(std::max(double(size.width()) / image.width(), double(size.height()) / image.height()))));
    return image.scaled(image.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace app
