#include "app/form2.h"

#include "app/controls.h"
#include "app/window_manager_hints.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QShowEvent>
#include <QTextEdit>

namespace app {

namespace {

// A few centred lines, each ending with CR LF.
const char AboutText[] =
    "Tolvane is an ident server (RFC 1413)\r\n"
    "for IRC users whose IRC program\r\n"
    "has no ident server of its own.\r\n"
    "It works with FTP servers too.\r\n"
    "\r\n"
    "Contact: The Tolvane developers\r\n";

constexpr controls::BoldFont TitleFont{"Times New Roman", 18};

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

Form2::Form2()
    // An ordinary top-level window, tied to no other: raising the main
    // window brings that one to the front. It is kept off the task bar
    // when shown.
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
{
    accessibility::install();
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
    m_title = controls::addLabel(frame, {"Label1", {1920, 240, 1452, 372}, "Tolvane", colours::Blue, colours::White,
                                         Centred, &TitleFont});

    m_text = new QTextEdit(frame);
    m_text->setObjectName(QStringLiteral("Text1"));
    controls::place(m_text, {240, 720, 4692, 2772});
    m_text->setReadOnly(true);
    // Read and selected from the keyboard only: any click hides the window.
    m_text->setTextInteractionFlags(Qt::TextSelectableByKeyboard);
    m_text->setContextMenuPolicy(Qt::NoContextMenu);
    m_text->setAcceptDrops(false);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QTextOption centred = m_text->document()->defaultTextOption();
    centred.setAlignment(Qt::AlignHCenter);
    m_text->document()->setDefaultTextOption(centred);
    m_text->setPlainText(QString::fromLatin1(AboutText));
    // Named for what it is, not by its text: a screen reader reads the name
    // and then the text, and the text once.
    m_text->setAccessibleName(QStringLiteral("About Tolvane"));
    // A selection stays as visible as it was when the focus moves away.
    QPalette palette = m_text->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        palette.setColor(QPalette::Inactive, role, palette.color(QPalette::Active, role));
    m_text->setPalette(palette);
    m_text->setFocus();

    frame->installEventFilter(this);
    m_title->installEventFilter(this);
    m_text->viewport()->installEventFilter(this);
    m_text->installEventFilter(this);
}

QList<QWidget *> Form2::accessibleChildren() const
{
    return {m_title, m_text};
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
    if (watched == m_text && event->type() == QEvent::KeyPress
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
    // The hints must be on the window before it is mapped, and the window
    // manager drops the task-bar state each time the window is hidden.
    if (!event->spontaneous()) {
        app::keepOffTaskbar(this);
        app::allowNoWindowFunctions(this);
    }
    QWidget::showEvent(event);
}

} // namespace app
