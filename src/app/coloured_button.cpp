#include "app/coloured_button.h"

#include "app/controls.h"

#include <QPainter>
#include <qdrawutil.h>

namespace app {

namespace {

// The focus mark lies this far inside the button's outline, clear of the
// two-pixel edge.
constexpr int FocusMarkInset = 3;

} // namespace

ColouredButton::ColouredButton(const QString &caption, colours::Stored back, colours::Stored fore, QWidget *parent)
    : QPushButton(caption, parent)
{
    const QColor face = colours::fromStored(back);
    QPalette colours = palette();
    // The roles the classic edge is drawn with (qDrawWinButton).
    colours.setColor(QPalette::Button, face);
    colours.setColor(QPalette::Light, Qt::white);
    colours.setColor(QPalette::Shadow, Qt::black);
    colours.setColor(QPalette::Dark, face.darker());
    colours.setColor(QPalette::ButtonText, colours::fromStored(fore));
    setPalette(colours);
}

void ColouredButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool sunken = isDown();
    qDrawWinButton(&painter, rect(), palette(), sunken, &palette().brush(QPalette::Button));

    const QColor fore = palette().color(QPalette::ButtonText);
    painter.setPen(fore);
    // A pressed button's caption moves with its face, down and to the right.
    const QRect captionArea = sunken ? rect().translated(1, 1) : rect();
    painter.drawText(captionArea, Qt::AlignCenter | Qt::TextShowMnemonic, text());

    if (hasFocus())
        controls::drawFocusMark(painter, rect(), FocusMarkInset, fore);
}

} // namespace app
