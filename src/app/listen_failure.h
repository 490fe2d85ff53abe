#pragma once
// Telling the user why the ident port cannot be listened on, and the one
// remedy that fits: another server holds the port (stop it; a command shows
// which it is), or the program may not bind a port below 1024 (a command
// grants it that). A failure with neither cause has no remedy to give.
//
// The text goes to stderr whole; with a display the dialog shows it too,
// the remedy's command on a line of its own that never wraps and can be
// selected and copied, with the mouse or from the keyboard: Tab and
// Shift+Tab move between it and OK. The dialog does nothing to end the program: whoever
// shows it ends the program once it is closed, by OK, by its close box or
// by the session ending (the shower rejects it then).

#include <QDialog>
#include <QString>

#include <cstdint>

namespace app {

struct ListenFailure {
    QString problem; // "cannot listen on TCP port 113: Address already in use."
    QString remedy;  // what to do, or empty
    QString command; // the remedy's command, or empty

    // Problem, remedy and command, on lines of their own.
    QString text() const;
};

// `error`: the errno of the failed bind, 0 when the bind succeeded and the
// listen failed; `reason`: the system's words for what failed.
ListenFailure describeListenFailure(std::uint16_t port, int error, const QString &reason, const QString &binary);

class ListenFailureDialog : public QDialog {
    Q_OBJECT

public:
    explicit ListenFailureDialog(const ListenFailure &failure, QWidget *parent = nullptr);
};

} // namespace app
