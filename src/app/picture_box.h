#pragma once
// A picture that takes part in the tab order and is clicked like a button:
// by a left-button press and release inside it, or by the space bar while
// it holds the keyboard focus. The picture, an icon's image, is stretched to
// the box. While it holds the keyboard focus, and only then, a dotted white
// mark lies just inside its edge, over the picture's blue ground, as the
// leave button's lies inside its own.

#include <QPixmap>
#include <QWidget>

namespace app {

class PictureBox : public QWidget {
    Q_OBJECT

public:
    PictureBox(const QPixmap &picture, QWidget *parent);

    // As a click does; for a press from the keyboard or a screen reader.
    void click();

signals:
    void clicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QPixmap m_picture;
    QPixmap m_stretched; // m_picture at the box's size
};

} // namespace app
