// The main window with its status row, driven from standard input in place
// of the ident service and the router, for what a screen reader is sent:
//
//   query        answers "7777, 8888" as the service does, which sets the
//                last query's fields, then, once that handler has
//                returned, makes the router forward IPv4 by PCP
//   reachable    the router forwards IPv4 by PCP
//   held         port 113 is held by another device
//   later HH:MM  no router answered, asked again at HH:MM
//
// Each command is answered "done" on standard output once it is handled.

#include "app/form1.h"
#include "ident/query_answer.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>

namespace {

app::RowState routerSays(router::Reachability::State state, QTime nextTry = {})
{
    app::RowState row;
    row.reachability.emplace();
    row.reachability->ipv4.state = state;
    row.reachability->ipv4.protocol = router::Reachability::Protocol::Pcp;
    if (nextTry.isValid())
        row.reachability->ipv4.nextTry = QDateTime(QDate::currentDate(), nextTry);
    return row;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    app::Form1 form;
    form.showRouterRow();
    form.setStatus(QStringLiteral("IPv4: asking the router by PCP"), routerSays(router::Reachability::State::Asking));
    form.show();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTextStream in(stdin);
    QTextStream out(stdout);
    using State = router::Reachability::State;
    QObject::connect(&input, &QSocketNotifier::activated, &form, [&] {
        const QString line = in.readLine();
        if (line.isNull()) {
            QCoreApplication::quit();
            return;
        }
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString command = words.value(0);
        if (command == QLatin1String("query")) {
            ident::AnswerRoom room;
            (void)ident::answerQuery(QStringLiteral("7777, 8888"), form, room);
            QMetaObject::invokeMethod(
                &form, [&form] { form.setStatus(QStringLiteral("IPv4: port 113 forwarded by PCP"),
                                                routerSays(router::Reachability::State::Forwarded)); },
                Qt::QueuedConnection);
        } else if (command == QLatin1String("reachable")) {
            form.setStatus(QStringLiteral("IPv4: port 113 forwarded by PCP"), routerSays(State::Forwarded));
        } else if (command == QLatin1String("held")) {
            form.setStatus(QStringLiteral("IPv4: port 113 on the router is held by another device"),
                           routerSays(State::HeldByAnotherDevice));
        } else if (command == QLatin1String("later")) {
            const QTime at = QTime::fromString(words.value(1), QStringLiteral("HH:mm"));
            form.setStatus(QStringLiteral("IPv4: no router answered"), routerSays(State::NoRouter, at));
        }
        out << "done" << Qt::endl;
    });
    return QApplication::exec();
}
