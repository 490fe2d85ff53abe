#include "app/router_row.h"

#include "app/colours.h"
#include "app/controls.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QStringList>

#include <algorithm>
#include <variant>
#include <vector>

namespace app {

namespace {

using Key = std::variant<FamilyReach::State, AnsweringScope>;

// Every state the row can tell, in words and colour. A sentence is the head
// and the detail; %1 is the family, %2 the protocol, %3 the external
// address, %4 when the router is asked again. A family's sentence that must
// say which family it is about reads "IPv6 not reachable: ...".
struct Entry {
    Key key;
    VerdictColour colour;
    const char *head;
    const char *detail;
};

using State = FamilyReach::State;
using Scope = AnsweringScope;
constexpr VerdictColour Green = VerdictColour::Reachable;
constexpr VerdictColour Yellow = VerdictColour::Trying;
constexpr VerdictColour Red = VerdictColour::NotReachable;

const Entry Verdicts[] = {
    {State::Forwarded, Green, "Reachable: ", "%1 by %2"},
    {State::Asking, Yellow, "Asking the router", ""},
    {State::BehindAnotherNat, Red, "Not reachable: ", "another NAT in front (%3)"},
    {State::HeldByAnotherDevice, Red, "Not reachable: ", "port 113 held by another device"},
    {State::OfferedAnotherPort, Red, "Not reachable: ", "the router offered another port than 113"},
    {State::HeldForOldAddress, Yellow, "Not reachable yet: ", "port 113 held for this machine's old address; asking again %4"},
    {State::CarrierCannotForward, Red, "Not reachable: ", "the carrier's NAT cannot forward port 113"},
    {State::NoRouterAnswered, Yellow, "No router answered; ", "asking again %4"},
    {State::NoNetwork, Yellow, "No network: ", "asking again when the network changes"},
    {State::LeaseEnded, Red, "Not reachable: ", "the lease ran out; asking again %4"},
    {State::Refused, Red, "Not reachable: ", "the router refused; asking again %4"},
    {State::NoLifetime, Red, "Not reachable: ", "the router granted no time; asking again %4"},
    {State::PinholeNeedsPcp, Red, "Not reachable: ", "the router opens pinholes only above port 1024"},
    {Scope::Everyone, Green, "Answering: ", "everyone"},
    {Scope::ConnectedServers, Green, "Answering: ", "only servers this machine is connected to"},
    {Scope::NoOne, Red, "Answering: ", "no one (the system refuses to list this machine's connections)"},
};

const Entry &entryFor(Key key)
{
    return *std::find_if(std::begin(Verdicts), std::end(Verdicts),
                         [&](const Entry &entry) { return entry.key == key; });
}

QString clock(const QTime &time)
{
    return time.toString(QStringLiteral("HH:mm"));
}

QString nextTry(const QTime &time)
{
    return time.isValid() ? QStringLiteral("at ") + clock(time) : QStringLiteral("soon");
}

QString detailOf(const Entry &entry, const QString &family, const FamilyReach &reach)
{
    return QString::fromLatin1(entry.detail)
        .replace(QLatin1String("%1"), family)
        .replace(QLatin1String("%2"), reach.protocol)
        .replace(QLatin1String("%3"), reach.externalAddress)
        .replace(QLatin1String("%4"), nextTry(reach.nextTry));
}

QString sentenceOf(const Entry &entry, const QString &detail)
{
    return QString::fromLatin1(entry.head) + detail;
}

// The lower the rank, the better the news.
int rank(VerdictColour colour)
{
    return int(colour);
}

struct Said {
    QString sentences;
    VerdictColour colour;
};

// Families reachable first, in one sentence; then each other family's
// sentence, once, naming the family wherever another one says otherwise.
Said reachabilitySentences(const Reachability &reachability)
{
    struct Family {
        QString name;
        FamilyReach reach;
    };
    std::vector<Family> families;
    if (reachability.ipv4)
        families.push_back({QStringLiteral("IPv4"), *reachability.ipv4});
    if (reachability.ipv6)
        families.push_back({QStringLiteral("IPv6"), *reachability.ipv6});
    if (families.empty())
        families.push_back({QString(), FamilyReach{}}); // nothing asked yet

    QStringList reachable;
    QStringList others;
    VerdictColour best = Red;
    for (const Family &family : families) {
        const Entry &entry = entryFor(family.reach.state);
        best = std::min(best, entry.colour, [](VerdictColour a, VerdictColour b) { return rank(a) < rank(b); });
        if (family.reach.state == State::Forwarded)
            reachable << detailOf(entry, family.name, family.reach);
        else
            others << sentenceOf(entry, detailOf(entry, family.name, family.reach));
    }
    QStringList sentences;
    if (!reachable.isEmpty())
        sentences << sentenceOf(entryFor(State::Forwarded), reachable.join(QStringLiteral(", ")));
    others.removeDuplicates();
    const bool named = !reachable.isEmpty() || others.size() > 1;
    for (const Family &family : families) {
        if (family.reach.state == State::Forwarded)
            continue;
        const Entry &entry = entryFor(family.reach.state);
        QString sentence = sentenceOf(entry, detailOf(entry, family.name, family.reach));
        if (named) {
            sentence[0] = sentence[0].toLower();
            sentence = family.name + QLatin1Char(' ') + sentence;
        }
        if (!sentences.contains(sentence))
            sentences << sentence;
    }
    return {sentences.join(QStringLiteral(". ")), best};
}

} // namespace

bool FamilyReach::operator==(const FamilyReach &other) const
{
    return state == other.state && protocol == other.protocol && externalAddress == other.externalAddress
        && nextTry == other.nextTry;
}

Verdict verdictFor(const RowState &state)
{
    Verdict verdict;
    QStringList sentences;
    std::optional<VerdictColour> colour;
    const auto add = [&](const QString &sentence, VerdictColour kind) {
        sentences << sentence;
        if (!colour || rank(kind) > rank(*colour))
            colour = kind;
    };
    // No one answered outweighs any route to us, so it comes first.
    const bool answersNoOne = state.scope == Scope::NoOne;
    const auto addScope = [&] {
        const Entry &entry = entryFor(*state.scope);
        add(sentenceOf(entry, QString::fromLatin1(entry.detail)), entry.colour);
    };
    if (answersNoOne)
        addScope();
    if (state.reachability) {
        const Said said = reachabilitySentences(*state.reachability);
        add(said.sentences, said.colour);
        if (const auto &query = state.reachability->lastOutsideQuery) {
            verdict.outsideQueryTime = QStringLiteral("Last outside query ") + clock(query->at);
            verdict.outsideQuery = verdict.outsideQueryTime + QStringLiteral(" from ") + query->from;
        }
    } else if (state.scope && !answersNoOne) {
        // Without the router, whom we answer is the row's news.
        addScope();
    }
    verdict.sentences = sentences.join(QStringLiteral(". "));
    verdict.colour = colour.value_or(Yellow);
    return verdict;
}

colours::Stored colourOf(VerdictColour colour)
{
    switch (colour) {
    case VerdictColour::Reachable:
        return colours::Green;
    case VerdictColour::Trying:
        return colours::Yellow;
    case VerdictColour::NotReachable:
        break;
    }
    return colours::Red;
}

QString fitAtWord(const QString &text, const QFontMetricsF &metrics, qreal width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    // Each place a word ends, with the punctuation before the gap dropped.
    QStringList starts;
    for (qsizetype gap = text.indexOf(QLatin1Char(' ')); gap >= 0; gap = text.indexOf(QLatin1Char(' '), gap + 1)) {
        QString start = text.left(gap);
        while (!start.isEmpty() && QStringLiteral(",;:.( ").contains(start.back()))
            start.chop(1);
        if (!start.isEmpty())
            starts << start + ellipsis;
    }
    // Longer starts are wider: find the longest that fits by halving.
    qsizetype fitting = 0; // how many of `starts` fit
    qsizetype low = 0;
    qsizetype high = starts.size();
    while (low < high) {
        const qsizetype middle = (low + high) / 2;
        if (metrics.horizontalAdvance(starts[middle]) <= width) {
            fitting = middle + 1;
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return fitting > 0 ? starts[fitting - 1] : QString();
}

StatusRow::StatusRow(const QString &caption, QWidget *parent) : QLabel(parent), m_caption(caption)
{
    setTextFormat(Qt::PlainText);
    // The full text is there on hover even while another window is active;
    // Qt asks that of the window, not of the widget under the mouse.
    window()->setAttribute(Qt::WA_AlwaysShowToolTips);
    refresh();
}

void StatusRow::setFullText(const QString &text)
{
    m_fullText = text;
    refresh();
}

void StatusRow::setReachability(const Reachability &reachability)
{
    m_state.reachability = reachability;
    refresh();
}

void StatusRow::setScope(AnsweringScope scope)
{
    m_state.scope = scope;
    refresh();
}

void StatusRow::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refresh();
}

void StatusRow::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refresh();
}

bool StatusRow::event(QEvent *event)
{
    // Another screen may draw the font at other widths.
    if (event->type() == QEvent::ScreenChangeInternal)
        refresh();
    return QLabel::event(event);
}

void StatusRow::refresh()
{
    QString verdict;
    QString outsideQuery;
    QString outsideQueryTime;
    colours::Stored colour;
    if (!m_state.reachability && !m_state.scope && !m_fullText.isEmpty()) {
        verdict = m_fullText;
        colour = colours::Cyan;
    } else if (m_state.reachability || m_state.scope) {
        const Verdict said = verdictFor(m_state);
        verdict = said.sentences;
        outsideQuery = said.outsideQuery;
        outsideQueryTime = said.outsideQueryTime;
        colour = colourOf(said.colour);
    } else {
        verdict = QString::fromLatin1(entryFor(State::Asking).head);
        colour = colourOf(entryFor(State::Asking).colour);
    }
    const auto withQuery = [&](const QString &query) {
        return query.isEmpty() ? verdict : verdict + QStringLiteral(". ") + query;
    };
    const QString whole = withQuery(outsideQuery);

    // The verdict first; then the last outside query where it fits, with
    // its time alone where only that does.
    const QFontMetricsF metrics(font(), this);
    const qreal room = contentsRect().width();
    QString shown = fitAtWord(verdict, metrics, room);
    if (shown == verdict) {
        for (const QString &longer : {whole, withQuery(outsideQueryTime)}) {
            if (metrics.horizontalAdvance(longer) <= room) {
                shown = longer;
                break;
            }
        }
    }
    if (text() != shown)
        setText(shown);
    controls::setForeColour(this, colour);

    // The router's own words always; without them, the verdict where it is cut.
    setToolTip(!m_fullText.isEmpty() ? m_fullText : shown == whole ? QString() : whole);
    setAccessibleName(m_caption + QLatin1Char(' ') + whole);
    // Said once: while the row shows the router's words, they are its name.
    setAccessibleDescription(whole == m_fullText ? QString() : m_fullText);
}

} // namespace app
