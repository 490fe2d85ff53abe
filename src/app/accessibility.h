#pragma once
// What a screen reader meets in the two windows, through Qt's
// accessibility: each window's children in the order its rows read, with
// what only draws (divider lines, frames, the icon) and the captions that
// the values already carry left out; the question-mark picture as a button
// whose press action clicks it; and the status row named and described by
// the texts it sets, with no second copy from its tool tip, and its notice
// (status_row.h) as an object of role Notification outside the reading
// order.
//
// Call install() before the first window is made; calling it again does
// nothing.

#include <QList>

class QWidget;

namespace app::accessibility {

// A window that says which of its controls a screen reader reads, in order.
class ReadingOrder {
public:
    virtual QList<QWidget *> accessibleChildren() const = 0;

protected:
    ~ReadingOrder() = default;
};

void install();

} // namespace app::accessibility
