#pragma once
// Form1, the main window: what the ident service is doing, and the two ways
// of ending the program.
//
// It shows the user name that every accepted query is answered with, the
// machine's own address, the number of accepted queries and the ports of the
// last one, in the six display fields Text1 to Text6. Their captions are the
// only store of those values; the ident service reads and replaces them
// through ident::DisplayFields, one whole text at a time. A caption holds
// one character per byte, the bytes a reply sends; the user name's label
// shows its bytes decoded as UTF-8 where they are valid UTF-8 (Latin-1
// otherwise), as the user wrote the name. New captions are drawn once the
// handler that set them has returned, all of them together (one query's
// ports and hits appear in one frame), or, while captions change faster
// than that, at most once per DisplayRefreshInterval, with the latest text.
//
// The window has a fixed size, a close box and a task-bar button, but no
// minimize or maximize button. Only two controls take the keyboard focus,
// the question-mark picture and then the "Leave Tolvane" button, which is
// neither a default nor a cancel button. A click on the picture shows the
// About window (Form2), made on the first click and shown again after, in
// front and in its normal state whatever the window manager has made of it
// meanwhile (iconified, shaded, kept below); a click on a label, the icon or
// the background does nothing.
//
// To a screen reader the window reads row by row: the program's name, the
// address, the question mark (a button, "About Tolvane"), the user name,
// the leave button, the hits, "Last Connect", the last query's three
// fields and the status row. Each value is named with its caption ("User
// Name: José", an empty one "Our Port: none"); the captions, the lines and
// the icon are not read on their own.
//
// The window does not end the program itself: it reports the leave click
// and its own closing, which is always accepted, and whoever runs the
// program shuts the service down on either. Nothing is shown until the
// owner calls show(), so the start-up can fill the fields first.

#include "app/accessibility.h"
#include "app/status_row.h"
#include "ident/display_fields.h"

#include <QWidget>

#include <array>
#include <chrono>
#include <memory>

class QLabel;
class QTimer;

namespace app {

class Form2;

inline constexpr std::chrono::milliseconds DisplayRefreshInterval{40};

class Form1 : public QWidget, public ident::DisplayFields, public accessibility::ReadingOrder {
    Q_OBJECT

public:
    explicit Form1(QWidget *parent = nullptr);
    ~Form1() override;

    // A field outside Text1..Text6 reads as empty and ignores new text.
    QString caption(ident::DisplayField field) const override;
    void setCaption(ident::DisplayField field, const QString &text) override;

    // The About window, or nullptr until the picture is first clicked.
    Form2 *aboutWindow() const;

    // With port mapping on, the window is one row taller: below the last
    // query, "Router:" and the status row (status_row.h) across the rest of
    // the width. Call before show(); without it the window keeps its own
    // layout, and the two calls below change nothing.
    void showRouterRow();
    // The full status, as it is worded for people (the row's tool tip), and
    // what the row's verdict is made of, in one change.
    void setStatus(const QString &fullText, const RowState &state);
    QString routerStatus() const;

    QList<QWidget *> accessibleChildren() const override;

signals:
    void leaveClicked();
    // The window is being closed, by its close box, the window manager or
    // close(); the close goes ahead.
    void unloaded();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void showAboutWindow();
    int fieldIndex(ident::DisplayField field) const; // -1 outside Text1..Text6
    void showCaptions();
    void showPendingCaptions();

    std::array<QLabel *, 6> m_fields{};       // Text1 .. Text6
    std::array<QLabel *, 6> m_fieldCaptions{}; // the label beside each
    StatusRow *m_routerStatus = nullptr;
    std::array<QString, 6> m_captions;
    QTimer *m_refreshTimer = nullptr;
    bool m_refreshPending = false;
    bool m_showQueued = false;
    // A top-level window of its own, so owned here rather than as a child.
    std::unique_ptr<Form2> m_about;
};

} // namespace app
