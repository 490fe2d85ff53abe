#include "app/form1.h"

#include "app/coloured_button.h"
#include "app/controls.h"
#include "app/form2.h"
#include "app/icons.h"
#include "app/picture_box.h"
#include "app/window_manager_hints.h"
#include "logon/user_name.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QTimer>

namespace app {

namespace {

using colours::Blue;
using colours::Cyan;
using colours::Green;
using colours::Red;
using colours::White;
using colours::Yellow;

constexpr bool Centred = true;
constexpr bool Left = false;

constexpr controls::BoldFont FieldFont{"MS Sans Serif", 7.8};
constexpr controls::BoldFont UserNameFont{"Times New Roman", 10.2};
constexpr controls::BoldFont TitleFont{"Times New Roman", 13.8};

constexpr twips::Rect ClientArea{948, 1188, 5784, 1968};

// Every label of the window, in the order the window holds them.
const controls::LabelLayout Labels[] = {
    {"Text6", {4920, 840, 732, 252}, "0", Blue, White, Centred, nullptr},
    {"Label8", {4440, 840, 492, 252}, "Hits:", Blue, White, Centred, nullptr},
    {"Text4", {4320, 1560, 1332, 252}, "", Blue, Red, Left, &FieldFont},
    {"Text3", {2640, 1560, 612, 252}, "", Blue, Cyan, Left, &FieldFont},
    {"Text2", {840, 1560, 732, 252}, "", Blue, Cyan, Left, &FieldFont},
    {"Text1", {1080, 840, 1692, 252}, "", Blue, Green, Left, &UserNameFont},
    {"Text5", {3000, 240, 1332, 252}, "", Blue, Yellow, Left, &FieldFont},
    {"Label7", {2400, 240, 492, 252}, "Our IP:", Blue, White, Left, nullptr},
    {"Label6", {3480, 1560, 612, 252}, "From IP:", Blue, White, Left, nullptr},
    {"Label5", {1800, 1560, 732, 252}, "Their Port:", Blue, White, Left, nullptr},
    {"Label4", {120, 1560, 732, 252}, "Our Port:", Blue, White, Left, nullptr},
    {"Label3", {2280, 1200, 1092, 252}, "Last Connect", Blue, White, Centred, nullptr},
    {"Label2", {1080, 120, 972, 372}, "Tolvane", Blue, White, Left, &TitleFont},
    {"Label1", {120, 840, 972, 252}, "User Name:", Blue, White, Left, nullptr},
};

// The row that port mapping adds, one row pitch below the last query's,
// in that row's fonts and colours.
constexpr int RouterRowHeight = 360;
const controls::LabelLayout RouterStatus{"Text7", {840, 1920, 4812, 252}, "", Blue, Cyan, Left, &FieldFont};
const controls::LabelLayout RouterCaption{"Label9", {120, 1920, 732, 252}, "Router:", Blue, White, Left, nullptr};

// The caption beside each display field, Text1 to Text6.
const char *const FieldCaptions[] = {"Label1", "Label4", "Label5", "Label6", "Label7", "Label8"};

// What a screen reader reads, row by row, left to right.
const char *const ReadingRows[] = {"Label2", "Text5",  "Picture1", "Text1", "Command1", "Text6",
                                    "Label3", "Text2",  "Text3",    "Text4", "Text7"};

// A horizontal line one pixel thick, from left to right inclusive, in the
// window's fore colour.
void addLine(QWidget *window, const char *name, int leftTwips, int topTwips, int rightTwips)
{
    auto *line = new QFrame(window);
    line->setObjectName(QString::fromLatin1(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setLineWidth(1);
    const int left = twips::toPixels(leftTwips, window->logicalDpiX());
    const int right = twips::toPixels(rightTwips, window->logicalDpiX());
    const int top = twips::toPixels(topTwips, window->logicalDpiY());
    line->setFixedSize(right - left + 1, 1);
    line->move(left, top);
}

} // namespace

Form1::Form1(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    accessibility::install();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(programIcon());
    controls::setUpWindow(this, ClientArea, Blue);

    // The focus moves through the controls in the order they are made: the
    // picture first, then the button.
    auto *picture = new PictureBox(QPixmap(questionIconPath(32)), this);
    picture->setObjectName(QStringLiteral("Picture1"));
    picture->setAccessibleName(QStringLiteral("About Tolvane"));
    controls::place(picture, {5160, 120, 432, 432});
    connect(picture, &PictureBox::clicked, this, &Form1::showAboutWindow);

    // White on its blue face: the default black caption would not read.
    auto *leave = new ColouredButton(QStringLiteral("Leave Tolvane"), Blue, White, this);
    leave->setObjectName(QStringLiteral("Command1"));
    // Enter and Escape must not end the program by accident.
    leave->setAutoDefault(false);
    leave->setDefault(false);
    controls::place(leave, {3000, 840, 1332, 252});
    connect(leave, &QPushButton::clicked, this, &Form1::leaveClicked);

    // Lines before labels, so that the divider's caption covers their ends.
    addLine(this, "Line2", 3360, 1320, 5640);
    addLine(this, "Line1", 120, 1320, 2280);

    for (const controls::LabelLayout &entry : Labels)
        controls::addLabel(this, entry);
    for (int number = 1; number <= int(m_fields.size()); ++number) {
        m_fields[number - 1] = findChild<QLabel *>(QStringLiteral("Text%1").arg(number),
                                                  Qt::FindDirectChildrenOnly);
        m_captions[number - 1] = m_fields[number - 1]->text();
        m_fieldCaptions[number - 1] = findChild<QLabel *>(QString::fromLatin1(FieldCaptions[number - 1]),
                                                          Qt::FindDirectChildrenOnly);
    }
    showCaptions();
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(DisplayRefreshInterval);
    connect(m_refreshTimer, &QTimer::timeout, this, &Form1::showPendingCaptions);

    auto *image = new QLabel(this);
    image->setObjectName(QStringLiteral("Image1"));
    controls::place(image, {240, 120, 624, 624});
    image->setPixmap(stretchIconImage(QPixmap(programIconPath(32)), image->size()));
}

int Form1::fieldIndex(ident::DisplayField field) const
{
    const int index = static_cast<int>(field) - 1;
    return index >= 0 && index < int(m_fields.size()) ? index : -1;
}

QString Form1::caption(ident::DisplayField field) const
{
    const int index = fieldIndex(field);
    return index >= 0 ? m_captions[std::size_t(index)] : QString();
}

void Form1::setCaption(ident::DisplayField field, const QString &text)
{
    const int index = fieldIndex(field);
    if (index < 0)
        return;
    m_captions[std::size_t(index)] = text;
    m_refreshPending = true;
    // Shown as soon as the handler that sets them returns, all that it set
    // at once: a query's captions appear together, in one frame and one
    // batch of accessible events. Under load, at most once per interval, so
    // that drawing labels does not set the pace of replies.
    if (m_refreshTimer->isActive() || m_showQueued)
        return;
    m_showQueued = true;
    QMetaObject::invokeMethod(this, &Form1::showPendingCaptions, Qt::QueuedConnection);
}

void Form1::showPendingCaptions()
{
    m_showQueued = false;
    if (!m_refreshPending)
        return;
    m_refreshPending = false;
    showCaptions();
    m_refreshTimer->start();
}

void Form1::showCaptions()
{
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        // The user name's caption is the bytes the replies send; its label
        // shows them as the user wrote them.
        const QString shown = i == std::size_t(fieldIndex(ident::DisplayField::UserName))
            ? logon::readableUserId(m_captions[i])
            : m_captions[i];
        if (m_fields[i]->text() == shown && !m_fields[i]->accessibleName().isEmpty())
            continue;
        m_fields[i]->setText(shown);
        // "User Name:" beside the field reads "User Name: José" in it.
        m_fields[i]->setAccessibleName(m_fieldCaptions[i]->text() + QLatin1Char(' ')
                                       + (shown.isEmpty() ? QStringLiteral("none") : shown));
    }
}

Form1::~Form1() = default;

Form2 *Form1::aboutWindow() const
{
    return m_about.get();
}

void Form1::showRouterRow()
{
    if (m_routerStatus)
        return;
    twips::Rect taller = ClientArea;
    taller.height += RouterRowHeight;
    controls::setUpWindow(this, taller, Blue);
    const QLabel *caption = controls::addLabel(this, RouterCaption);
    m_routerStatus = new StatusRow(caption->text(), this);
    controls::setUpLabel(m_routerStatus, RouterStatus);
}

void Form1::setStatus(const QString &fullText, const RowState &state)
{
    if (m_routerStatus)
        m_routerStatus->setStatus(fullText, state);
}

QString Form1::routerStatus() const
{
    return m_routerStatus ? m_routerStatus->fullText() : QString();
}

QList<QWidget *> Form1::accessibleChildren() const
{
    QList<QWidget *> children;
    for (const char *name : ReadingRows) {
        if (auto *child = findChild<QWidget *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly))
            children << child;
    }
    return children;
}

void Form1::showAboutWindow()
{
    if (!m_about)
        m_about = std::make_unique<Form2>();
    // Since it was last shown the window manager may have iconified it (from
    // its window menu; it has no task-bar button to come back by), shaded it
    // or kept it below others; or it lies behind the main window. Every
    // showing brings it back as first shown, in front.
    m_about->showNormal();
    dropShadedAndBelow(m_about.get());
    m_about->raise();
    m_about->activateWindow();
}

void Form1::closeEvent(QCloseEvent *event)
{
    event->accept();
    emit unloaded();
}

} // namespace app
