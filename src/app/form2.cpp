#include "app/form2.h"

#include "app/controls.h"
#include "app/taskbar.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTextEdit>

namespace {

// A few centred lines, each ending with CR LF.
const char AboutText[] =
    "Tolvane is an ident server (RFC 1413)\r\n"
    "for IRC users whose IRC program\r\n"
    "has no ident server of its own.\r\n"
    "It works with FTP servers too.\r\n"
    "\r\n"
    "Contact: The Tolvane developers\r\n";

constexpr controls::BoldFont TitleFont{"Times New Roman", 18, QFont::Serif};

bool isClickOn(const QWidget *widget, const QMouseEvent *release)
{
    return widget->rect().contains(release->position().toPoint());
}

// A key that types a character, control characters such as Enter and
// Escape included; arrows, function keys and modifiers alone type nothing.
bool typesCharacter(const QKeyEvent *press)
{
    return !press->text().isEmpty();
}

} // namespace

Form2::Form2(QWidget *parent)
    // A tool window stays over its main window and has no task-bar button.
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("About Tolvane"));
    controls::setUpWindow(this, {912, 1236, 5676, 3684}, colours::Blue);

    auto *frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setFrameShape(QFrame::Box);
    frame->setFrameShadow(QFrame::Plain);
    controls::setBackColour(frame, colours::Blue);
    controls::setForeColour(frame, colours::White);
    controls::place(frame, {240, 0, 5172, 3612});

    constexpr bool Centred = true;
    QLabel *title = controls::addLabel(frame, {"Label1", {1920, 240, 1452, 372}, "Tolvane",
                                               colours::Blue, colours::White, Centred, &TitleFont});

    text_ = new QTextEdit(frame);
    text_->setObjectName(QStringLiteral("Text1"));
    controls::place(text_, {240, 720, 4692, 2772});
    text_->setReadOnly(true);
    // Read and selected from the keyboard only: any click hides the window.
    text_->setTextInteractionFlags(Qt::TextSelectableByKeyboard);
    text_->setContextMenuPolicy(Qt::NoContextMenu);
    text_->setAcceptDrops(false);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QTextOption centred = text_->document()->defaultTextOption();
    centred.setAlignment(Qt::AlignHCenter);
    text_->document()->setDefaultTextOption(centred);
    text_->setPlainText(QString::fromLatin1(AboutText));
    // A selection stays as visible as it was when the focus moves away.
    QPalette palette = text_->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    text_->setPalette(palette);
    text_->setFocus();

    frame->installEventFilter(this);
    title->installEventFilter(this);
    text_->viewport()->installEventFilter(this);
    text_->installEventFilter(this);
}

bool Form2::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget && isClickOn(widget, static_cast<QMouseEvent *>(event))) {
            hide();
            return true;
        }
    }
    if (watched == text_ && event->type() == QEvent::KeyPress
        && typesCharacter(static_cast<QKeyEvent *>(event))) {
        hide();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Form2::mouseReleaseEvent(QMouseEvent *event)
{
    if (isClickOn(this, event))
        hide();
}

void Form2::keyPressEvent(QKeyEvent *event)
{
    if (typesCharacter(event))
        hide();
    else
        QWidget::keyPressEvent(event);
}

void Form2::showEvent(QShowEvent *event)
{
    // The hint must be on the window before it is mapped, and the window
    // manager drops it each time the window is hidden.
    if (!event->spontaneous())
        keepOffTaskbar(this);
    QWidget::showEvent(event);
}
