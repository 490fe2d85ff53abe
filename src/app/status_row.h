#pragma once
// The main window's status row: the verdict (router_row.h) in the colour
// of what it says, with the full status behind it.
//
// The row shows the verdict cut to its width at the font and resolution it
// is drawn with: whole when it fits, else each sentence in its brief form
// (each family's verdict and its time), else that cut at the last word
// that fits with "…" after it, never in a word. The last outside query
// follows where it fits, whole or by its time alone. It is drawn again
// only when what it shows changed, and on a font or screen change.
//
// Its tool tip holds every sentence of the row in full: the full status
// text and, where the row says whom Tolvane answers and the text does not,
// that sentence before it; without a full status, the verdict where it is
// cut. The tip shows on hover whether or not the window is active. To
// accessibility the row is named by its caption and the whole verdict and
// described by the full text, once each.
//
// A screen reader presents a new name of a label only while the label has
// the focus, which the row never takes. So when the verdict's news changes
// (its colour, or whom Tolvane answers) while the row is shown, the row's
// notice, an accessible object of role Notification named by the new
// verdict, is shown: a screen reader speaks it from a window without the
// focus too. A new time or reason of the same colour is not news enough to
// interrupt for; it is read with the row.
//
// Until a verdict's state is given, the row shows the full status text,
// cut the same way, in the last query's cyan: no verdict is claimed from
// words that were written for people.

#include "app/router_row.h"

#include <QLabel>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

namespace app {

// The object a screen reader is told of a new verdict by; its text is the
// verdict as the row's name reads it.
class VerdictNotice : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    QString text() const { return m_text; }

private:
    friend class StatusRow;
    QString m_text;
};

class StatusRow : public QLabel {
    Q_OBJECT

public:
    // `caption` names the row for accessibility, as the label beside it
    // reads ("Router:"). The row's window shows tool tips while inactive.
    StatusRow(const QString &caption, QWidget *parent);

    // The full status, as it is worded for people, and what the verdict is
    // made of.
    void setStatus(const QString &fullText, const RowState &state);
    QString fullText() const { return m_fullText; }
    VerdictNotice *notice() const { return m_notice; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void refresh();

    QString m_caption;
    QString m_fullText;
    RowState m_state;
    VerdictNotice *m_notice;
    // The news the row last showed: its colour and whom it says Tolvane answers.
    std::optional<std::pair<VerdictColour, QString>> m_news;
};

} // namespace app
