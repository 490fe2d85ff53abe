#pragma once
// What the two windows and their controls have in common: a place and a
// fixed size given in twips, opaque colours given as stored, the fonts named
// by the layout, and labels built from all three.
//
// Sizes are converted at the widget's logical DPI when the control is made;
// nothing here lays anything out afterwards, so a label's text can change
// at any rate without moving or resizing anything.

#include "app/colours.h"
#include "app/twips.h"

#include <QFont>

class QLabel;
class QPainter;
class QRect;
class QWidget;

namespace app::controls {

// A font named as the layout names it, always bold and upright, drawn in
// the installed face of the same metrics (app/font_faces.h).
struct BoldFont {
    const char *family;
    qreal pointSize;
};

QFont fontFor(const BoldFont &font);

// The font of every control for which none is named. The layout was drawn
// for Arial at 7.8 points; a desktop's default (often a 9 or 10 point
// DejaVu) would run past the labels' fixed widths.
QFont defaultFont();

// Makes a top-level window's client area the given rectangle of the screen,
// fixed in size, opaque in the back colour and with the default font.
void setUpWindow(QWidget *window, const twips::Rect &clientArea, colours::Stored back);

// Moves a control to its place in its parent and fixes its size there.
void place(QWidget *control, const twips::Rect &where);

// An opaque back colour.
void setBackColour(QWidget *widget, colours::Stored back);
void setForeColour(QWidget *widget, colours::Stored fore);

// One label as the layout lists it. Labels are opaque, have no border, keep
// their size (a longer text is cut off) and their text can be neither edited
// nor selected.
struct LabelLayout {
    const char *name;
    twips::Rect where;
    const char *caption;
    colours::Stored back;
    colours::Stored fore;
    bool centred;
    const BoldFont *font; // nullptr: the default font
};

QLabel *addLabel(QWidget *parent, const LabelLayout &entry);
// The same for a label made elsewhere (a kind of QLabel of its own).
void setUpLabel(QLabel *label, const LabelLayout &entry);

// The keyboard focus mark of a control that draws itself: a dotted
// one-pixel rectangle `inset` pixels inside its outline.
void drawFocusMark(QPainter &painter, const QRect &outline, int inset, const QColor &colour);

} // namespace app::controls
