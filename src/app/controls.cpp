/*
 * Turns layout entries in twips, stored colours and named fonts into the state of real widgets.
 * The window's font passes down to children that are given none, which is what a label entry
 * without a font relies on. setUpLabel takes a label through text, font, colours and place;
 * addLabel only adds the making of it.
 */
#include "app/controls.h"

#include "app/font_faces.h"

#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace app::controls {

QFont fontFor(const BoldFont &font)
{
    QFont result = app::fontForFace(font.family);
    result.setPointSizeF(font.pointSize);
    result.setBold(true);
    return result;
}

QFont defaultFont()
{
    QFont result = app::fontForFace("Arial");
    result.setPointSizeF(7.8);
    return result;
}

void setUpWindow(QWidget *window, const twips::Rect &clientArea, colours::Stored back)
{
    const QRect pixels = twips::toPixels(clientArea, *window);
    // Replaces any earlier fixed size before setGeometry, which Qt clamps to it: Form1 calls this
    // a second time with a taller area for its router row.
    window->setFixedSize(pixels.size());
    // setGeometry, unlike move, places the client area rather than the frame.
    window->setGeometry(pixels);
    window->setFont(defaultFont());
    setBackColour(window, back);
}

void place(QWidget *control, const twips::Rect &where)
{
    const QRect pixels = twips::toPixels(where, *control);
    // A fixed size also keeps a label's text changes from asking the parent
    // for a new layout.
    control->setFixedSize(pixels.size());
    control->move(pixels.topLeft());
}

void setBackColour(QWidget *widget, colours::Stored back)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colours::fromStored(back));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void setForeColour(QWidget *widget, colours::Stored fore)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colours::fromStored(fore));
    widget->setPalette(palette);
}

QLabel *addLabel(QWidget *parent, const LabelLayout &entry)
{
    auto *label = new QLabel(parent);
    setUpLabel(label, entry);
    return label;
}

void setUpLabel(QLabel *label, const LabelLayout &entry)
{
    label->setObjectName(QString::fromLatin1(entry.name));
    // Otherwise QLabel would guess the format, and a text that looks like markup would be rendered
    // rather than shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAlignment((entry.centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
    label->setText(QString::fromLatin1(entry.caption));
    if (entry.font)
        label->setFont(fontFor(*entry.font));
    setBackColour(label, entry.back);
    setForeColour(label, entry.fore);
    place(label, entry.where);
}

void drawFocusMark(QPainter &painter, const QRect &outline, int inset, const QColor &colour)
{
    painter.setPen(QPen(colour, 0, Qt::DotLine));
    // drawRect paints one pixel beyond the rectangle's width and height, hence the extra 1. In an
    // outline 100 pixels wide with inset 3, the sides fall on columns 3 and 96, leaving three free
    // at either edge.
    painter.drawRect(outline.adjusted(inset, inset, -inset - 1, -inset - 1));
}

} // namespace app::controls
