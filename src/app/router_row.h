#pragma once
// The main window's status row: a short verdict that reads at a glance, in
// the colour of what it says, with the full status behind it.
//
// The verdict comes from app's own picture of the state (RowState below),
// never from the status text: whether the outside can reach port 113 and
// how, family by family, whom the service answers, and when the last query
// from outside came. Each state has one entry in one table (router_row.cpp)
// that gives its words and its colour kind; a verdict is those sentences,
// joined, and the last outside query after them.
//
// The row (StatusRow) shows the verdict cut to its width at the font and
// resolution it is drawn with: whole when it fits, else up to the last word
// that fits with "…" after it, never in a word; the last outside query
// follows where it fits, whole or by its time alone. The full status text is its tool
// tip, shown on hover whether or not the window is active, and it is
// exposed to accessibility once: named by its caption and the whole
// verdict, described by the full text.
//
// Until a Reachability or a scope is given, the row shows the full status
// text, cut the same way, in the last query's cyan: no verdict is claimed
// from words that were written for people.

#include "app/colours.h"
#include "ident/query_answer.h"

#include <QLabel>
#include <QString>
#include <QTime>

#include <optional>

class QFontMetricsF;

namespace app {

// One address family's part of the router's answer.
struct FamilyReach {
    enum class State {
        Asking,               // no answer yet
        Forwarded,            // by `protocol`
        BehindAnotherNat,     // forwarded, but `externalAddress` is private
        HeldByAnotherDevice,  // the router gives port 113 to someone else
        OfferedAnotherPort,   // the router offered another port than 113
        HeldForOldAddress,    // our mapping for an address the machine no longer has holds it; asked again at `nextTry`
        CarrierCannotForward, // the carrier's NAT takes no mapping
        NoRouterAnswered,     // asked again at `nextTry`
        NoNetwork,            // asked again when the network changes
        LeaseEnded,           // the lease ran out; asked again at `nextTry`
        Refused,              // refused for another reason; asked again at `nextTry`
        NoLifetime,           // granted for no time, so held for none; asked again at `nextTry`
        PinholeNeedsPcp,      // the router opens UPnP pinholes only above port 1024
    };
    State state = State::Asking;
    QString protocol;        // "PCP", "NAT-PMP", "UPnP IGD"
    QString externalAddress; // the router's, as it gave it
    QTime nextTry;

    bool operator==(const FamilyReach &other) const;
};

struct OutsideQuery {
    QTime at;
    QString from;
};

// What the router lets through, per family; a family that is not asked for
// (no gateway, no global address) is absent.
struct Reachability {
    std::optional<FamilyReach> ipv4;
    std::optional<FamilyReach> ipv6;
    std::optional<OutsideQuery> lastOutsideQuery;
};

// Whom the service answers, as it tells it.
using AnsweringScope = ident::AnsweringScope;

// What the row knows; a part nobody has given yet is absent.
struct RowState {
    std::optional<Reachability> reachability;
    std::optional<AnsweringScope> scope;
};

enum class VerdictColour { Reachable, Trying, NotReachable };

struct Verdict {
    QString sentences;    // the verdict proper
    QString outsideQuery;     // "Last outside query 10:38 from 203.0.113.5", or empty
    QString outsideQueryTime; // "Last outside query 10:38", or empty
    VerdictColour colour = VerdictColour::Trying;
};

// The verdict for a state that has a reachability or a scope.
Verdict verdictFor(const RowState &state);

// The field colour (colours.h) a verdict is shown in.
colours::Stored colourOf(VerdictColour colour);

// `text` whole when it fits `width`, else its longest start that ends at a
// word and, with "…" after it, fits; empty when not even that does.
QString fitAtWord(const QString &text, const QFontMetricsF &metrics, qreal width);

class StatusRow : public QLabel {
    Q_OBJECT

public:
    // `caption` names the row for accessibility, as the label beside it
    // reads ("Router:"). The row's window shows tool tips while inactive.
    StatusRow(const QString &caption, QWidget *parent);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }
    void setReachability(const Reachability &reachability);
    void setScope(AnsweringScope scope);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool event(QEvent *event) override;

private:
    void refresh();

    QString m_caption;
    QString m_fullText;
    RowState m_state;
};

} // namespace app
