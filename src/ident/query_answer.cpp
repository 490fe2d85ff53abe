#include "ident/query_answer.h"

#include "ident/number_text.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace ident {
namespace {

const QString FromAddressText = QStringLiteral("Coming Soon");

// Only 0 is refused as a port; NaN is what an out-of-range number reads as.
bool isAcceptedPort(double port)
{
    return port != 0 && !std::isnan(port);
}

struct PortPair {
    double ours;
    double theirs;
};

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// What a reply echoes of a line. The reply's fields are split at colons and
// it ends at its one CR LF, so a control character becomes a blank, and a
// line that holds a colon (it could pass for fields of its own, another
// user id among them) is echoed as the ports read from it, or, where none
// were read, up to that colon.
QString echoOf(QStringView line, std::optional<PortPair> read = std::nullopt)
{
    QString echo = line.toString();
    std::replace_if(echo.begin(), echo.end(), isControl, QChar(u' '));
    const qsizetype colon = echo.indexOf(u':');
    if (colon < 0)
        return echo;
    if (read)
        return numberToText(read->ours) + QStringLiteral(", ") + numberToText(read->theirs);
    echo.truncate(colon);
    return echo;
}

QString Reply(const QString &echo, QStringView words, const QString &userId = QString())
{
    QString reply;
    reply.reserve(echo.size() + words.size() + userId.size() + LineEnd.size());
    reply.append(echo).append(words).append(userId).append(LineEnd);
    return reply;
}

} // namespace

QueryLineCollector::Status QueryLineCollector::append(QStringView arrival)
{
    if (m_status != Status::Incomplete)
        return m_status;

    // Only what still fits matters: an LF beyond the limit comes too late.
    const QStringView usable = arrival.left(MaxLineLength - m_line.size());
    const qsizetype lineFeed = usable.indexOf(u'\n');
    if (lineFeed >= 0) {
        m_line.append(usable.left(lineFeed));
        // The CR may have come at the end of the previous arrival.
        if (m_line.endsWith(u'\r'))
            m_line.chop(1);
        m_status = Status::Complete;
    } else {
        m_line.append(usable);
        if (m_line.size() == MaxLineLength) {
            if (m_line.endsWith(u'\r'))
                m_line.chop(1);
            m_status = Status::Overlong;
        }
    }
    return m_status;
}

QueryLineCollector::Status QueryLineCollector::endOfInput()
{
    if (m_status == Status::Incomplete && !m_line.isEmpty())
        return append(u"\n");
    return m_status;
}

std::optional<QString> answerQuery(const QString &line, DisplayFields &fields, const NameScope &mayName)
{
    const qsizetype comma = line.indexOf(u',');
    if (comma < 0)
        return Reply(echoOf(line), ErrorWords);

    const double ourPort = readLenientNumber(QStringView(line).left(comma));
    const double theirPort = readLenientNumber(QStringView(line).mid(comma + 1));
    const QString echo = echoOf(line, PortPair{ourPort, theirPort});
    if (!isAcceptedPort(ourPort) || !isAcceptedPort(theirPort))
        return Reply(echo, ErrorWords);
    switch (mayName ? mayName(ourPort, theirPort) : ScopeVerdict::Name) {
    case ScopeVerdict::Name:
        break;
    case ScopeVerdict::NoOne:
        return Reply(echo, NoUserWords);
    case ScopeVerdict::Later:
        return std::nullopt;
    }

    // Hits only ever holds what numberToText wrote; should it hold anything
    // else, counting starts again rather than failing the query.
    const double hits = readStrictNumber(fields.caption(DisplayField::Hits)).value_or(0) + 1;
    fields.setCaption(DisplayField::OurPort, numberToText(ourPort));
    fields.setCaption(DisplayField::TheirPort, numberToText(theirPort));
    fields.setCaption(DisplayField::FromAddress, FromAddressText);
    fields.setCaption(DisplayField::Hits, numberToText(hits));
    return Reply(echo, SuccessWords, fields.caption(DisplayField::UserName));
}

std::optional<QString> answerCollectedLine(const QueryLineCollector &collector, DisplayFields &fields,
                                           const NameScope &mayName)
{
    if (collector.status() == QueryLineCollector::Status::Overlong)
        return Reply(echoOf(collector.line()), ErrorWords);
    return answerQuery(collector.line(), fields, mayName);
}

} // namespace ident
