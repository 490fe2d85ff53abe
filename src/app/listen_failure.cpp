#include "app/listen_failure.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>

namespace app {

namespace {

// A path as the shell reads it back: quoted when it holds anything the
// shell would split or expand.
QString shellWord(const QString &path)
{
    static const QString plain = QStringLiteral("/._-+,:=@%");
    // One character outside letters, digits and the plain list is enough to quote the whole path:
    // /opt/tolvane stays bare, /opt/my app/tolvane becomes '/opt/my app/tolvane'.
    const bool quoted = std::any_of(path.begin(), path.end(),
                                    [](QChar c) { return !c.isLetterOrNumber() && !plain.contains(c); });
    if (!quoted)
        return path;
    QString escaped = path;
    // Nothing can be escaped inside single quotes, so each quote in the path closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    escaped.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

} // namespace

QString ListenFailure::text() const
{
    QString whole = problem;
    if (!remedy.isEmpty())
        whole += QStringLiteral("\n\n") + remedy;
    if (!command.isEmpty())
        whole += QStringLiteral("\n    ") + command;
    return whole;
}

ListenFailure describeListenFailure(std::uint16_t port, int error, const QString &reason, const QString &binary)
{
    ListenFailure failure;
    // The full stop is added here, so the reason should come without one.
    failure.problem = QStringLiteral("cannot listen on TCP port %1: %2.").arg(port).arg(reason);
    // An error of 0, from a failed listen, takes the default branch: the problem is then all there
    // is to tell.
    switch (error) {
    case EADDRINUSE:
        failure.remedy = QStringLiteral("Another server holds the port: stop it, then start Tolvane again. "
                                        "This shows which program it is:");
        failure.command = QStringLiteral("sudo ss -ltnp 'sport = :%1'").arg(port);
        break;
    case EACCES:
    case EPERM:
        failure.remedy = QStringLiteral("Tolvane may not bind a port below 1024. "
                                        "This lets it, without running as root:");
        failure.command = QStringLiteral("sudo setcap cap_net_bind_service=+ep ") + shellWord(binary);
        break;
    default:
        break;
    }
    return failure;
}

ListenFailureDialog::ListenFailureDialog(const ListenFailure &failure, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ListenFailure"));
    setWindowTitle(QStringLiteral("Tolvane cannot start"));

    auto *icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(iconSize));
    icon->setAlignment(Qt::AlignTop);

    auto *words = new QVBoxLayout;
    const auto addText = [&](const QString &text, const char *name) {
        auto *label = new QLabel(text, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        words->addWidget(label);
        return label;
    };
    // The program's name leads the dialog's text; on stderr the prefix names it.
    addText(QStringLiteral("Tolvane ") + failure.problem, "problem")->setWordWrap(true);
    if (!failure.remedy.isEmpty())
        addText(failure.remedy, "remedy")->setWordWrap(true);
    if (!failure.command.isEmpty()) {
        QLabel *command = addText(failure.command, "command");
        command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Qt gives a label with selectable text the focus by click alone; Tab
        // must reach the command too, so that it is copied from the keyboard.
        command->setFocusPolicy(Qt::StrongFocus);
        // Never cut or wrapped: the dialog is at least as wide as the command.
        command->setMinimumWidth(command->sizeHint().width());
    }

    auto *body = new QHBoxLayout;
    body->addWidget(icon);
    body->addLayout(words, 1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // The keyboard starts on OK; the command is one Tab away.
    buttons->button(QDialogButtonBox::Ok)->setFocus();

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(body);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace app
