/*
 * Turns what the router reports and whom the server answers into one verdict: a full text, a brief
 * text and a colour. Tables give each state its wording with gaps, the gaps are filled per family,
 * the two families are merged, and the scope is added last or put in front. Between families the
 * better colour wins; between scope and router the worse one does. Full and brief texts are built
 * in step, so their sentences keep the same order.
 */
#include "app/router_row.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace app {

namespace {

// A state's words and colour. A sentence is the head and the detail; %1 is
// the family, %2 the protocol, %3 the external address, %4 when the router
// is asked again. The brief form is a whole sentence of its own. A family's
// sentence that must say which family it is about reads "IPv6 not
// reachable: ...".
struct Entry {
    VerdictColour colour;
    const char *head;
    const char *detail;
    const char *brief;
};

using State = router::Reachability::State;
using Scope = AnsweringScope;
constexpr VerdictColour Green = VerdictColour::Reachable;
constexpr VerdictColour Yellow = VerdictColour::Trying;
constexpr VerdictColour Red = VerdictColour::NotReachable;

// Every state the router tells, in words and colour; none for a state the
// row does not picture.
std::optional<Entry> entryOf(State state)
{
    // There is no default label, so a compiler that checks switches over enums can point out a
    // state added later without words.
    switch (state) {
    case State::Forwarded:
        // The brief form must begin with the same head as the full one: reachabilitySentences cuts
        // the head's length off both.
        return Entry{Green, "Reachable: ", "%1 by %2", "Reachable: %1 by %2"};
    case State::Asking:
        return Entry{Yellow, "Asking the router", "", "Asking"};
    case State::BehindAnotherNat:
        return Entry{Red, "Not reachable: ", "another NAT in front (%3)", "Not reachable: NAT in front (%3)"};
    case State::HeldByAnotherDevice:
        return Entry{Red, "Not reachable: ", "port 113 held by another device", "Not reachable: port held"};
    case State::CarrierCannotForward:
        return Entry{Red, "Not reachable: ", "the carrier's NAT cannot forward port 113",
                     "Not reachable: carrier's NAT"};
    case State::NoRouter:
        return Entry{Yellow, "No router answered; ", "asking again %4", "No router; again %4"};
    case State::NoNetwork:
        return Entry{Yellow, "No network: ", "asking again when the network changes", "No network"};
    case State::LeaseEnded:
        return Entry{Red, "Not reachable: ", "the lease ran out; asking again %4", "Lease ran out; again %4"};
    case State::Refused:
        return Entry{Red, "Not reachable: ", "the router refused; asking again %4", "Refused; again %4"};
    case State::NoLifetime:
        return Entry{Red, "Not reachable: ", "the router granted no time; asking again %4",
                     "No time granted; again %4"};
    case State::UpnpPinholeNeedsPcp:
        return Entry{Red, "Not reachable: ", "the router opens pinholes only above port 1024",
                     "Not reachable: pinholes need PCP"};
    case State::NotAsked: // nothing to map
    case State::Deleted:  // after the exit
    case State::DeleteRefused:
    case State::DeleteUnconfirmed:
        return std::nullopt;
    }
    return std::nullopt;
}

Entry entryOf(Scope scope)
{
    switch (scope) {
    case Scope::Everyone:
        return {Green, "Answering: ", "everyone", "Answering: everyone"};
    case Scope::ConnectedServers:
        return {Green, "Answering: ", "only servers your own programs connected to", "Answering: connected servers"};
    case Scope::NoOne:
        return {Red, "Answering: ", "no one (the system refuses to list this machine's connections)",
                "Answering: no one"};
    }
    return {Red, "", "", ""};
}

QString protocolName(router::Reachability::Protocol protocol)
{
    switch (protocol) {
    case router::Reachability::Protocol::Pcp:
        return QStringLiteral("PCP");
    case router::Reachability::Protocol::NatPmp:
        return QStringLiteral("NAT-PMP");
    case router::Reachability::Protocol::Upnp:
        return QStringLiteral("UPnP IGD");
    case router::Reachability::Protocol::None:
        break;
    }
    return {};
}

QString clock(const QDateTime &time)
{
    // Without the date, 14:05 today and 14:05 tomorrow read the same.
    return time.time().toString(QStringLiteral("HH:mm"));
}

QString nextTry(const std::optional<QDateTime> &time)
{
    // Both results must read on after "again": "asking again at 14:05", or "asking again soon"
    // when the time is absent or invalid.
    return time && time->isValid() ? QStringLiteral("at ") + clock(*time) : QStringLiteral("soon");
}

// The two forms every sentence comes in.
struct Words {
    QString whole;
    QString brief;
};

Words filledIn(const Entry &entry, const QString &family, const router::Reachability::Part &part)
{
    // Each gap is replaced by its own number because many texts use only some of them.
    // QString::arg fills the lowest number present, so in "Refused; again %4" it would put the
    // family where the time belongs.
    const auto fill = [&](QString text) {
        return text.replace(QLatin1String("%1"), family)
            .replace(QLatin1String("%2"), protocolName(part.protocol))
            .replace(QLatin1String("%3"), part.externalAddress ? part.externalAddress->toString() : QString())
            .replace(QLatin1String("%4"), nextTry(part.nextTry));
    };
    return {fill(QString::fromLatin1(entry.head) + QString::fromLatin1(entry.detail)),
            fill(QString::fromLatin1(entry.brief))};
}

// "IPv6 not reachable: ..." for a sentence that must name its family.
QString naming(const QString &family, QString sentence)
{
    // The sentence must not be empty, as its first character is changed in place; every state's
    // entry has a head and a brief form, so this holds.
    sentence[0] = sentence[0].toLower();
    return family + QLatin1Char(' ') + sentence;
}

// The lower the rank, the better the news.
int rank(VerdictColour colour)
{
    // This relies on the order in which VerdictColour declares its values: Reachable, Trying,
    // NotReachable. Reordering them would change which colour wins, both here between families and
    // in verdictFor.
    return int(colour);
}

struct Said {
    Words words;
    VerdictColour colour;
};

// Families reachable first, in one sentence; then each other family's
// sentence, once, naming the family wherever another one says otherwise.
Said reachabilitySentences(const router::Reachability &reachability)
{
    struct Family {
        QString name;
        router::Reachability::Part part;
        Entry entry;
    };
    std::vector<Family> families;
    for (const auto &[name, part] : {std::pair{QStringLiteral("IPv4"), reachability.ipv4},
                                     std::pair{QStringLiteral("IPv6"), reachability.ipv6}}) {
        // A family without an entry drops out here, so an IPv6 that was not asked about adds no
        // sentence and has no say in the colour.
        if (const std::optional<Entry> entry = entryOf(part.state))
            families.push_back({name, part, *entry});
    }
    // The empty name never shows: the Asking texts have no %1, and a single sentence is not
    // prefixed with its family.
    if (families.empty()) // nothing asked yet
        families.push_back({QString(), router::Reachability::Part{}, *entryOf(State::Asking)});

    QStringList reachable;
    QStringList reachableBrief;
    QStringList others;
    VerdictColour best = Red;
    for (const Family &family : families) {
        // Starting from the worst colour, any better family lifts it: IPv4 Forwarded with IPv6
        // Refused gives Green.
        best = std::min(best, family.entry.colour,
                        [](VerdictColour a, VerdictColour b) { return rank(a) < rank(b); });
        const Words words = filledIn(family.entry, family.name, family.part);
        if (family.part.state == State::Forwarded) {
            // Cutting "Reachable: ", 11 characters, leaves "IPv4 by PCP", so that two families can
            // share one head: "Reachable: IPv4 by PCP, IPv6 by PCP".
            reachable << words.whole.mid(int(qstrlen(family.entry.head)));
            reachableBrief << words.brief.mid(int(qstrlen(family.entry.head)));
        } else {
            // Gathered only to count how many different sentences there are; the text shown comes
            // from the second loop below.
            others << words.whole;
        }
    }
    QStringList whole;
    QStringList brief;
    if (!reachable.isEmpty()) {
        const QString head = QString::fromLatin1(entryOf(State::Forwarded)->head);
        whole << head + reachable.join(QStringLiteral(", "));
        brief << head + reachableBrief.join(QStringLiteral(", "));
    }
    others.removeDuplicates();
    // If both families are refused with the same next try, one sentence is left and needs no name.
    // If the times differ, or the other family is reachable, each sentence here must say whose it
    // is, as in "IPv6 not reachable: the router refused; asking again at 14:05".
    const bool named = !reachable.isEmpty() || others.size() > 1;
    for (const Family &family : families) {
        if (family.part.state == State::Forwarded)
            continue;
        Words words = filledIn(family.entry, family.name, family.part);
        if (named)
            words = {naming(family.name, words.whole), naming(family.name, words.brief)};
        // The list compares whole sentences, not parts of them. The full form decides for both
        // lists, which keeps them the same length.
        if (!whole.contains(words.whole)) {
            whole << words.whole;
            brief << words.brief;
        }
    }
    return {{whole.join(QStringLiteral(". ")), brief.join(QStringLiteral(". "))}, best};
}

} // namespace

Verdict verdictFor(const RowState &state)
{
    Verdict verdict;
    QStringList whole;
    QStringList brief;
    std::optional<VerdictColour> colour;
    const auto add = [&](const Words &words, VerdictColour kind) {
        whole << words.whole;
        brief << words.brief;
        // The worse news sets the colour: an answer to no one (Red) beside an open route (Green)
        // gives Red.
        if (!colour || rank(kind) > rank(*colour))
            colour = kind;
    };
    // No one answered outweighs any route to us, so it comes first.
    const bool answersNoOne = state.scope == Scope::NoOne;
    const auto addScope = [&] {
        // The scope must be set when this runs; both calls below have checked that.
        const Entry entry = entryOf(*state.scope);
        const Words words{QString::fromLatin1(entry.head) + QString::fromLatin1(entry.detail),
                          QString::fromLatin1(entry.brief)};
        verdict.scopeSentence = words.whole;
        add(words, entry.colour);
    };
    if (answersNoOne)
        addScope();
    if (state.reachability) {
        // This yields words even when neither family has an entry, so a known reachability is
        // never silent.
        const Said said = reachabilitySentences(*state.reachability);
        add(said.words, said.colour);
        if (const auto &at = state.reachability->lastOutsideQueryAt) {
            verdict.outsideQueryTime = QStringLiteral("Last outside query ") + clock(*at);
            verdict.outsideQuery = verdict.outsideQueryTime + QStringLiteral(" from ")
                + (state.reachability->lastOutsideQueryFrom ? state.reachability->lastOutsideQueryFrom->toString()
                                                            : QString());
        }
    } else if (state.scope && !answersNoOne) {
        // Without the router, whom we answer is the row's news.
        addScope();
    }
    // Neither scope nor reachability is known yet, so the row says that the router is being asked,
    // in Yellow.
    if (whole.isEmpty()) {
        const Entry asking = *entryOf(State::Asking);
        add({QString::fromLatin1(asking.head), QString::fromLatin1(asking.brief)}, asking.colour);
    }
    verdict.sentences = whole.join(QStringLiteral(". "));
    verdict.brief = brief.join(QStringLiteral(". "));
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
    // A value outside the enum also ends here and shows as bad news.
    return colours::Red;
}

} // namespace app
