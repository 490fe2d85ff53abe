#include "ident/query_answer.h"

#include "ident/number_text.h"

#include <cmath>

namespace ident {
namespace {

const QString FromAddressText = QStringLiteral("Coming Soon");

// Only 0 is refused as a port; NaN is what an out-of-range number reads as.
bool isAcceptedPort(double port)
{
    return port != 0 && !std::isnan(port);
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

std::optional<QString> answerQuery(const QString &echo, DisplayFields &fields, const NameScope &mayName)
{
    const qsizetype comma = echo.indexOf(u',');
    if (comma < 0)
        return Reply(echo, ErrorWords);

    const QStringView line(echo);
    const double ourPort = readLenientNumber(line.left(comma));
    const double theirPort = readLenientNumber(line.mid(comma + 1));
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
        return Reply(collector.line(), ErrorWords);
    return answerQuery(collector.line(), fields, mayName);
}

} // namespace ident
