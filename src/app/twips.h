#pragma once
// Window geometry is given in twips, a twentieth of a printer's point:
// 1440 to the inch, so 15 to a pixel at 96 dots per inch.
//
// Each value is rounded to the nearest pixel on its own, left and width
// alike, so a control keeps the width it was drawn with wherever it stands.

#include <QPaintDevice>
#include <QRect>
#include <QtGlobal>

namespace app::twips {

inline constexpr double PerInch = 1440.0;

// A rectangle in twips, as a control's position and size are written.
struct Rect {
    int left;
    int top;
    int width;
    int height;
};

inline int toPixels(int twips, qreal logicalDpi)
{
    return qRound(twips * logicalDpi / PerInch);
}

inline QRect toPixels(const Rect &rect, qreal logicalDpiX, qreal logicalDpiY)
{
    return QRect(toPixels(rect.left, logicalDpiX), toPixels(rect.top, logicalDpiY), toPixels(rect.width, logicalDpiX),
                 toPixels(rect.height, logicalDpiY));
}

// At the device's own logical DPI; a widget's is that of its screen.
inline QRect toPixels(const Rect &rect, const QPaintDevice &device)
{
    return toPixels(rect, device.logicalDpiX(), device.logicalDpiY());
}

} // namespace app::twips
