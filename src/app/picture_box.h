#pragma once
// A picture that takes part in the tab order and is clicked like a button:
// by a left-button press and release inside it, or by the space bar while
// it holds the keyboard focus. The picture, an icon's image, is stretched to
// the box; the style's focus rectangle shows the focus.

#include <QPixmap>
#include <QWidget>

namespace app {

class PictureBox : public QWidget {
    Q_OBJECT

public:
    PictureBox(const QPixmap &picture, QWidget *parent);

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
