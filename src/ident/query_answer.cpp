#include "ident/query_answer.h"

#include "ident/number_text.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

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

// C0, DEL and C1: a terminal that shows the reply acts on a C1 byte as
// on its escape sequence (0x9B opens a CSI, 0x85 is a line break). The
// echo is Latin-1, so 0xA0 .. 0xFF are letters and signs, kept.
bool isControl(QChar c)
{
    return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
}

// Empties a text that is written anew time after time. Its room is kept,
// unless a copy still shares it: the copy then keeps what it holds
// (implicit sharing) and the text starts afresh, with `room` reserved.
void emptyForRewriting(QString &text, qsizetype room)
{
    if (text.isDetached()) {
        text.resize(0);
        return;
    }
    text = QString();
    text.reserve(room);
}

void setNumberCaption(DisplayFields &fields, DisplayField field, CaptionRoom &room, double value)
{
    fields.setCaption(field, room.write(NumberText(value).view()));
}

// What a reply echoes of its line: the line itself, and the ports read
// from it, where any were.
struct Echo {
    QStringView line;
    std::optional<PortPair> read;
};

// The reply's fields are split at colons and it ends at its one CR LF, so
// a control character of the echo becomes a blank, and a line that holds a
// colon (it could pass for fields of its own, another user id among them)
// is echoed as the ports read from it, or, where none were read, up to
// that colon.
void appendEcho(QString &reply, const Echo &echo)
{
    const qsizetype colon = echo.line.indexOf(u':');
    if (colon >= 0 && echo.read) {
        reply.append(NumberText(echo.read->ours).view())
            .append(QStringView(u", "))
            .append(NumberText(echo.read->theirs).view());
        return;
    }
    const qsizetype start = reply.size();
    reply.append(colon >= 0 ? echo.line.left(colon) : echo.line);
    std::replace_if(reply.begin() + start, reply.end(), isControl, QChar(u' '));
}

// A reply is written into the room's one text, kept from reply to reply.
QString Reply(QString &reply, const Echo &echo, QStringView words, QStringView userId = {})
{
    emptyForRewriting(reply, MaxReplyLength);
    appendEcho(reply, echo);
    reply.append(words).append(userId).append(LineEnd);
    return reply;
}

} // namespace

const QString &CaptionRoom::write(QStringView caption)
{
    QString &text = m_texts[m_next];
    m_next = 1 - m_next;
    emptyForRewriting(text, caption.size());
    text.append(caption);
    return text;
}

void SpareLines::keep(QueryLineCollector &ended)
{
    QString &line = ended.m_line;
    if (!line.isDetached() || line.capacity() == 0 || m_lines.size() >= MostSpareLines)
        return;
    line.resize(0);
    m_lines.push_back(std::move(line));
    ended = QueryLineCollector();
}

void SpareLines::lend(QueryLineCollector &fresh)
{
    if (fresh.m_line.capacity() != 0 || m_lines.empty())
        return;
    fresh.m_line = std::move(m_lines.back());
    m_lines.pop_back();
}

void QueryLineCollector::restart()
{
    emptyForRewriting(m_line, 0);
    m_status = Status::Incomplete;
}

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

std::optional<QString> answerQuery(const QString &line, DisplayFields &fields, AnswerRoom &room,
                                   const NameScope &mayName)
{
    const qsizetype comma = line.indexOf(u',');
    if (comma < 0)
        return Reply(room.reply, {line, std::nullopt}, ErrorWords);

    const double ourPort = readLenientNumber(QStringView(line).left(comma));
    const double theirPort = readLenientNumber(QStringView(line).mid(comma + 1));
    const Echo echo{line, PortPair{ourPort, theirPort}};
    if (!isAcceptedPort(ourPort) || !isAcceptedPort(theirPort))
        return Reply(room.reply, echo, ErrorWords);
    switch (mayName ? mayName(ourPort, theirPort) : ScopeVerdict::Name) {
    case ScopeVerdict::Name:
        break;
    case ScopeVerdict::NoOne:
        return Reply(room.reply, echo, NoUserWords);
    case ScopeVerdict::Later:
        return std::nullopt;
    }

    // Hits only ever holds what numberToText wrote; should it hold anything
    // else, counting starts again rather than failing the query.
    const double hits = readStrictNumber(fields.caption(DisplayField::Hits)).value_or(0) + 1;
    setNumberCaption(fields, DisplayField::OurPort, room.ourPort, ourPort);
    setNumberCaption(fields, DisplayField::TheirPort, room.theirPort, theirPort);
    fields.setCaption(DisplayField::FromAddress, FromAddressText);
    setNumberCaption(fields, DisplayField::Hits, room.hits, hits);
    return Reply(room.reply, echo, SuccessWords, fields.caption(DisplayField::UserName));
}

std::optional<QString> answerCollectedLine(const QueryLineCollector &collector, DisplayFields &fields,
                                           AnswerRoom &room, const NameScope &mayName)
{
    if (collector.status() == QueryLineCollector::Status::Overlong)
        return Reply(room.reply, {collector.line(), std::nullopt}, ErrorWords);
    return answerQuery(collector.line(), fields, room, mayName);
}

} // namespace ident
