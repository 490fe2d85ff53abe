#pragma once
// The program's two icons, drawn for Tolvane in the classic 16-colour
// palette at 16 x 16 and 32 x 32 pixels (icons/draw_icons.py draws them):
//  - the program's icon, two hands shaking under the lettering "IDENT": the
//    main window's icon and its picture in the top left corner;
//  - the question icon, a white question mark on blue: the picture that
//    opens the About window.
// They are compiled in as a Qt resource; the paths below can be opened as
// soon as they are returned, by anyone who needs a file rather than a QIcon.

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace app {

// The pixel sizes each icon is drawn at, smallest first.
inline constexpr int IconSizes[] = {16, 32};

// ":/icons/program-16.xpm" and so on; empty for a size not drawn.
QString programIconPath(int pixels);
QString questionIconPath(int pixels);

// Both sizes of each, for windows and widgets to pick from.
QIcon programIcon();
QIcon questionIcon();

// An icon's image stretched to any size, for a picture control: each pixel
// repeated to the next whole multiple at least as large, then smoothed down
// to the size. Edges stay nearly as crisp as the drawing, and every pixel of
// it keeps an even width, which neither plain repetition nor plain smoothing
// gives at a size that is no multiple of the drawing's.
QPixmap stretchIconImage(const QPixmap &image, const QSize &size);

} // namespace app
