#include "ident/number_text.h"

#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace ident {
namespace {

// A double is decided by its first 768 significant digits; beyond them all
// that matters is whether anything non-zero follows, which one extra digit
// records. Keeping a few more than needed costs nothing.
constexpr int MaxKeptDigits = 800;
// Far beyond any double's exponent, small enough that no sum overflows.
constexpr long long ExponentClamp = 1'000'000;

// Walks a text, stepping over the characters the reader ignores.
class Cursor {
public:
    explicit Cursor(QStringView text) : m_text(text) { skipIgnored(); }

    bool atEnd() const { return m_position >= m_text.size(); }
    // U+0000 at the end: it continues no number.
    char16_t peek() const { return atEnd() ? u'\0' : m_text[m_position].unicode(); }
    void advance()
    {
        ++m_position;
        skipIgnored();
    }

private:
    void skipIgnored()
    {
        while (!atEnd() && isIgnored(m_text[m_position].unicode()))
            ++m_position;
    }
    static bool isIgnored(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n'; }

    QStringView m_text;
    qsizetype m_position = 0;
};

// The digit's value in the base, or -1 when it is none.
int digitValue(char16_t c, int base)
{
    int value = -1;
    if (c >= u'0' && c <= u'9')
        value = c - u'0';
    else if (c >= u'a' && c <= u'f')
        value = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
        value = c - u'A' + 10;
    return value < base ? value : -1;
}

struct Reading {
    enum class Kind { NoNumber, Number, OutOfRange };
    Kind kind = Kind::NoNumber;
    double value = 0;
};

// "&H" or "&O" and its digits; the cursor stands on the '&'.
Reading readPrefixed(Cursor &cursor)
{
    cursor.advance();
    int base = 0;
    switch (cursor.peek()) {
    case u'H':
    case u'h':
        base = 16;
        break;
    case u'O':
    case u'o':
        base = 8;
        break;
    default:
        return {};
    }
    cursor.advance();

    std::uint64_t whole = 0;
    bool anyDigit = false;
    for (int digit; (digit = digitValue(cursor.peek(), base)) >= 0; cursor.advance()) {
        if (whole > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
            return {Reading::Kind::OutOfRange, 0};
        whole = whole * base + digit;
        anyDigit = true;
    }
    if (!anyDigit)
        return {};
    return {Reading::Kind::Number, static_cast<double>(whole)};
}

// The exponent after a mantissa, if E is followed by digits; else 0 and
// the cursor stays on the E.
long long readExponent(Cursor &cursor)
{
    if (cursor.peek() != u'e' && cursor.peek() != u'E')
        return 0;
    Cursor after = cursor;
    after.advance();
    const bool negative = after.peek() == u'-';
    if (negative || after.peek() == u'+')
        after.advance();
    if (digitValue(after.peek(), 10) < 0)
        return 0;

    long long exponent = 0;
    for (int digit; (digit = digitValue(after.peek(), 10)) >= 0; after.advance())
        exponent = std::min(exponent * 10 + digit, ExponentClamp);
    cursor = after;
    return negative ? -exponent : exponent;
}

// Sign, digits with one point, exponent. The significant digits are copied
// into a buffer with the exponent adjusted, then converted in one step so
// that the result is correctly rounded.
Reading readDecimal(Cursor &cursor)
{
    const bool negative = cursor.peek() == u'-';
    if (negative || cursor.peek() == u'+')
        cursor.advance();

    // Room for the kept digits, the digit marking dropped ones, and "e-<exponent>".
    char text[MaxKeptDigits + 1 + 24];
    int kept = 0;
    long long scale = 0; // the value is the kept digits times 10^scale
    bool anyDigit = false;
    bool pointSeen = false;
    bool droppedNonZero = false;
    for (;; cursor.advance()) {
        const char16_t c = cursor.peek();
        if (c == u'.' && !pointSeen) {
            pointSeen = true;
            continue;
        }
        const int digit = digitValue(c, 10);
        if (digit < 0)
            break;
        anyDigit = true;
        if (kept == 0 && digit == 0) {
            if (pointSeen)
                --scale;
        } else if (kept < MaxKeptDigits) {
            text[kept++] = static_cast<char>('0' + digit);
            if (pointSeen)
                --scale;
        } else {
            if (!pointSeen)
                ++scale;
            droppedNonZero = droppedNonZero || digit != 0;
        }
    }
    if (!anyDigit)
        return {};
    scale += readExponent(cursor);

    const double zero = negative ? -0.0 : 0.0;
    if (kept == 0)
        return {Reading::Kind::Number, zero};
    // A whole number of up to 15 digits, as ports and counts are, is exact
    // in a double: it needs no correctly rounded conversion.
    if (scale == 0 && kept <= 15) {
        long long whole = 0;
        for (int i = 0; i < kept; ++i)
            whole = whole * 10 + (text[i] - '0');
        return {Reading::Kind::Number, negative ? -double(whole) : double(whole)};
    }
    if (droppedNonZero) {
        text[kept++] = '1';
        --scale;
    }
    char *end = text + kept;
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text, scale).ptr;

    double magnitude = 0;
    if (std::from_chars(text, end, magnitude).ec == std::errc::result_out_of_range) {
        // The value lies in [10^(order-1), 10^order): too large or too small.
        const long long order = kept + scale;
        if (order > 0)
            return {Reading::Kind::OutOfRange, 0};
        return {Reading::Kind::Number, zero};
    }
    return {Reading::Kind::Number, negative ? -magnitude : magnitude};
}

struct TextReading {
    Reading reading;
    bool wholeText; // nothing but ignored characters follows the number
};

TextReading readNumber(QStringView text)
{
    Cursor cursor(text);
    const Reading reading = cursor.peek() == u'&' ? readPrefixed(cursor) : readDecimal(cursor);
    return {reading, cursor.atEnd()};
}

} // namespace

double readLenientNumber(QStringView text)
{
    const Reading reading = readNumber(text).reading;
    switch (reading.kind) {
    case Reading::Kind::Number:
        return reading.value;
    case Reading::Kind::OutOfRange:
        return std::numeric_limits<double>::quiet_NaN();
    case Reading::Kind::NoNumber:
        break;
    }
    return 0;
}

std::optional<double> readStrictNumber(QStringView text)
{
    const TextReading result = readNumber(text);
    if (result.reading.kind != Reading::Kind::Number || !result.wholeText)
        return std::nullopt;
    return result.reading.value;
}

NumberText::NumberText(double value)
{
    const auto write = [this](std::u16string_view text) {
        std::copy(text.begin(), text.end(), m_text);
        m_size = text.size();
    };
    if (std::isnan(value)) {
        write(u"NaN");
        return;
    }
    if (std::isinf(value)) {
        write(value > 0 ? u"Infinity" : u"-Infinity");
        return;
    }
    if (value == 0)
        value = 0; // no "-0"

    char text[32];
    char *end = nullptr;
    // Whole numbers below 10^15, as ports and counts always are, come out of
    // %.15g as their digits alone: written directly, they skip its work.
    if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
        end = std::to_chars(text, text + sizeof text, static_cast<long long>(value)).ptr;
    } else {
        // The C++ conversion is printf's %.15g without its locale dependence.
        end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15).ptr;
        std::replace(text, end, 'e', 'E');
    }

    // Whole numbers, the usual port, never need the locale.
    char *const point = std::find(text, end, '.');
    m_size = std::copy(text, point, m_text) - m_text;
    if (point == end)
        return;
    const QString separator = QLocale().decimalPoint();
    // No locale's separator comes near the room; should one, it is cut
    // rather than overrun the buffer.
    const qsizetype afterPoint = end - point - 1;
    const qsizetype separatorLength = std::min(separator.size(), Capacity - m_size - afterPoint);
    const char16_t *const separatorText = QStringView(separator).utf16();
    m_size = std::copy(separatorText, separatorText + separatorLength, m_text + m_size) - m_text;
    m_size = std::copy(point + 1, end, m_text + m_size) - m_text;
}

QString numberToText(double value)
{
    return NumberText(value).view().toString();
}

} // namespace ident
