#pragma once
// Numbers as the query answering reads and writes them.

#include <QString>
#include <QStringView>

#include <optional>

namespace ident {

// The lenient reader: blanks, tabs and line feeds are skipped anywhere;
// an optional sign, digits with at most one '.', an optional exponent;
// or "&H" hex digits / "&O" octal digits. Reading stops at the first
// character that cannot continue the number. No number gives 0.
//
// The decimal point is always '.', whatever the locale. The exponent is
// taken only when E (either case) is followed by digits, with an optional
// sign between: "1e" reads as 1. "&H" and "&O" (either case) give the
// digits' value as an unsigned whole number of up to 64 bits, so "&HFFFF"
// is 65535; a sign cannot precede them ("-&H10" is no number, 0).
//
// A number too large for a double, or a "&H"/"&O" value beyond 64 bits,
// reads as NaN: it is no usable value and the caller refuses it, rather
// than taking it for infinity or for 0. A number too small for a double
// reads as 0, which it rounds to.
double readLenientNumber(QStringView text);

// The strict conversion: the whole text must be a number, else nullopt.
// Same grammar and skipped characters as the lenient reader, but nothing
// may follow the number; out-of-range numbers are refused too.
std::optional<double> readStrictNumber(QStringView text);

// A double as text: whole numbers without point or exponent, a leading
// minus for negatives, at most 15 significant digits, and the decimal
// separator of the user's locale (QLocale()).
//
// Magnitudes of 10^15 or more, and below 10^-4, are written in scientific
// form: mantissa, "E", sign and at least two exponent digits, as 1E+15,
// 1.23456789012346E+20 or 1E-05. Zero is "0", never "-0". NaN gives
// "NaN" and the infinities "Infinity" and "-Infinity".
QString numberToText(double value);

// numberToText's text, held in the object itself: writing it touches the
// heap only for a number with a fraction, whose separator the locale gives.
class NumberText {
public:
    explicit NumberText(double value);
    QStringView view() const { return QStringView(m_text, m_size); }

private:
    // The longest text, "-1.23456789012346E-308", is 22 characters; the
    // rest is room for a locale's separator longer than one.
    static constexpr qsizetype Capacity = 40;
    char16_t m_text[Capacity];
    qsizetype m_size = 0;
};

} // namespace ident
