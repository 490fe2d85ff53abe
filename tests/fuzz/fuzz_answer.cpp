// libFuzzer target of the answering path: arrivals into the line collector,
// the line into answerQuery, and what must hold for any input checked with
// abort(), so that the fuzzer reports it.
//
// Input: chunks, each a length byte followed by that many bytes (fewer when
// the input ends); each chunk is one arrival, one character per byte.

#include "string_fields.h"

#include "ident/number_text.h"
#include "ident/query_answer.h"

#include <QLocale>
#include <QMap>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using ident::DisplayField;
using Status = ident::QueryLineCollector::Status;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool isControl(QChar c)
{
    return c < u' ' || (c >= u'\x7f' && c <= u'\x9f'); // C0, DEL and C1
}

// A port shown on the window is a real, non-zero number.
void requireShownPort(const QString &text)
{
    require(!text.isEmpty() && text != u"0" && text != u"NaN" && !text.endsWith(u"Infinity"));
    require(!text.contains(u'\n'));
}

void checkReply(const ident::QueryLineCollector &collector)
{
    const QString &line = collector.line();
    const Status status = collector.status();
    tolvane::test::StringFields fields(QStringLiteral("fuzzer"));
    const QMap<DisplayField, QString> before = fields.captions;
    ident::AnswerRoom room;
    const QString reply = ident::answerCollectedLine(collector, fields, room).value(); // no scope: always a reply

    // The reply's one line end is its last; it holds no other control
    // character, and its echo no colon.
    require(reply.endsWith(u"\r\n"));
    require(std::count_if(reply.begin(), reply.end(), isControl) == 2);
    const QString success =
        ident::SuccessWords.toString() + fields.caption(DisplayField::UserName) + QStringLiteral("\r\n");
    const bool succeeded = reply.endsWith(success);
    const QString ending = succeeded ? success : ident::ErrorWords.toString() + QStringLiteral("\r\n");
    require(reply.endsWith(ending));
    const QString echo = reply.left(reply.size() - ending.size());
    require(!echo.contains(u':'));
    // Without a colon, the echo is the line, each control character a blank.
    QString blanked = line;
    std::replace_if(blanked.begin(), blanked.end(), isControl, QChar(u' '));
    if (!blanked.contains(u':'))
        require(echo == blanked);
    const QStringView words = succeeded ? ident::SuccessWords : ident::ErrorWords;
    if (succeeded) {
        require(fields.caption(DisplayField::Hits) == u"1");
        require(fields.caption(DisplayField::FromAddress) == u"Coming Soon");
        requireShownPort(fields.caption(DisplayField::OurPort));
        requireShownPort(fields.caption(DisplayField::TheirPort));
    } else {
        require(fields.captions == before);
    }
    // An accepted line always has a comma; a line the collector found
    // complete is shorter than the limit; an overlong one always gets the
    // error reply.
    require(line.contains(u',') || words == ident::ErrorWords);
    if (status == Status::Overlong)
        require(words == ident::ErrorWords);
    else
        require(line.size() < ident::MaxLineLength);
}

// Whatever the text, the reader gives no infinity, and what it gives is
// written so that the strict conversion reads it back to 15 digits.
void checkNumbers(const QString &text)
{
    const double value = ident::readLenientNumber(text);
    require(!std::isinf(value));
    // Rounding to 15 digits can carry the largest doubles past the range.
    if (std::isnan(value) || std::fabs(value) > 1e308)
        return;
    const std::optional<double> back = ident::readStrictNumber(ident::numberToText(value));
    require(back.has_value());
    require(std::fabs(*back - value) <= std::fabs(value) * 1e-14);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The round trip in checkNumbers needs '.' as the separator.
    QLocale::setDefault(QLocale::c());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ident::QueryLineCollector collector;
    QString offered; // every arrival given to the collector, joined
    Status status = collector.status();
    std::size_t at = 0;
    while (at < size && status == Status::Incomplete) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const QString arrival = QString::fromLatin1(reinterpret_cast<const char *>(data + at + 1),
                                                    static_cast<qsizetype>(length));
        at += 1 + length;
        offered += arrival;
        status = collector.append(arrival);
        require(collector.status() == status);
    }

    // How the bytes were cut into arrivals changes nothing.
    ident::QueryLineCollector whole;
    require(whole.append(offered) == status);
    checkNumbers(offered);
    if (status == Status::Incomplete)
        return 0;

    const QString &line = collector.line();
    require(line == whole.line());
    require(line.size() <= ident::MaxLineLength);
    require(!line.contains(u'\n'));
    require(offered.startsWith(line));
    // MaxLineLength characters before the first LF make the line overlong.
    const qsizetype lineFeed = offered.indexOf(u'\n');
    require((status == Status::Overlong) == ((lineFeed < 0 ? offered.size() : lineFeed) >= ident::MaxLineLength));
    if (status == Status::Overlong) {
        // Its echo is what was collected, less a CR at the end.
        const QString collected = offered.left(ident::MaxLineLength);
        require(line == (collected.endsWith(u'\r') ? collected.chopped(1) : collected));
    }
    checkReply(collector);
    return 0;
}
