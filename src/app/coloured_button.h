#pragma once
// A push button drawn in its own colours, whatever the style: the face
// filled with the back colour, the classic raised edge (white above and to
// the left, black and a darker shade of the face below and to the right;
// sunken while pressed), the caption centred in the fore colour, and, while
// the button holds the keyboard focus, a dotted focus mark in the fore
// colour inside the edge. A style draws a face of its own (Fusion's is a
// gradient lighter than the colour asked for) and a caption in black, which
// does not read on a dark face.
//
// It is clicked as any QPushButton is: by the mouse, or by the space bar
// while it holds the focus.

#include "app/colours.h"

#include <QPushButton>

namespace app {

class ColouredButton : public QPushButton {
    Q_OBJECT

public:
    ColouredButton(const QString &caption, colours::Stored back, colours::Stored fore, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace app
