#pragma once
// Form2, the About window: the program's name in large type over a short
// text about what the program is for and who makes it.
//
// It has no border, no title bar and no task-bar button, and where the main
// window first stands it lies over that window's controls. Any click on it
// (the name, the text, the frame or the strip around the frame) and any key
// that types a character (a letter, a digit, space, Enter, Escape) hide it
// and do nothing else; keys that type nothing (arrows, function keys, Shift
// alone) leave it shown. It is hidden, never destroyed, and what it shows
// never changes: the text can be read and selected from the keyboard but
// not edited. The text is the only control that takes the keyboard focus.
//
// It is a window of its own, not a tool window of the main window: raising
// the main window brings that one to the front, and the About window has
// no icon. The window manager is allowed no function on it, so it cannot
// be moved, resized or minimized from a window menu or a key.
//
// A screen reader reads the name and then the text box, named "About
// Tolvane", and its text once; the frame is not read.
//
// The main window makes one on the first click on its question-mark
// picture, owns it, and shows that same window on every later click. It is
// not modal: the main window stays usable while it is shown.

#include "app/accessibility.h"

#include <QWidget>

class QTextEdit;

namespace app {

class Form2 : public QWidget, public accessibility::ReadingOrder {
    Q_OBJECT

public:
    Form2();

    QList<QWidget *> accessibleChildren() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *m_title;
    QTextEdit *m_text;
};

} // namespace app
