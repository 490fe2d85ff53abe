/*
 * Scaling happens on resize and painting only draws the stored result, so a repaint costs no
 * stretching. The mouse and the space bar both end in click(), the one place that emits clicked().
 */
#include "app/picture_box.h"

#include "app/controls.h"
#include "app/icons.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace app {

namespace {

// Clear of the picture's dark outline, on its blue ground.
constexpr int FocusMarkInset = 2;

} // namespace

PictureBox::PictureBox(const QPixmap &picture, QWidget *parent) : QWidget(parent), m_picture(picture)
{
    setFocusPolicy(Qt::StrongFocus);
}

void PictureBox::resizeEvent(QResizeEvent *)
{
    m_stretched = stretchIconImage(m_picture, size());
}

void PictureBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_stretched);
    if (hasFocus())
        controls::drawFocusMark(painter, rect(), FocusMarkInset, Qt::white);
}

void PictureBox::click()
{
    emit clicked();
}

void PictureBox::mousePressEvent(QMouseEvent *event)
{
    // Accepted, so that the release comes back here.
    event->setAccepted(event->button() == Qt::LeftButton);
}

void PictureBox::mouseReleaseEvent(QMouseEvent *event)
{
    // A press inside the box can still be called off by moving out before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        click();
}

void PictureBox::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        // A held space bar sends repeats; they are swallowed here without a click, so one press
        // gives one click.
        if (!event->isAutoRepeat())
            click();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace app
