/*
 * Checks the conversions between text and double: a lenient reader that takes the number at the
 * front of a text, a strict reader that gives a value only when the whole text is a number, and a
 * writer that keeps 15 significant digits. Qt Test runs a slot once for each row of the slot with
 * the same name plus _data, and the columns are fetched by name. Numbers read from the tables are
 * compared exactly, because many rows turn on the last bit. The tables expect '.' as the decimal
 * point; the locale tests set a German locale for themselves.
 */
#include "ident/number_text.h"
#include "locale_scope.h"
#include "test_main.h"

#include <QLocale>
#include <QTest>

#include <cmath>
#include <limits>
#include <optional>

using ident::numberToText;
using ident::readLenientNumber;
using ident::readStrictNumber;
using tolvane::test::DefaultLocaleScope;
using tolvane::test::pointLocale;

namespace {

// In the lenient table this stands for a number too large to hold. It equals nothing, itself
// included, so results must go through sameNumber.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Exact, unlike QCOMPARE's fuzzy comparison of doubles; NaN matches NaN.
bool sameNumber(double actual, double expected)
{
    // == takes 0.0 and -0.0 as equal, so the "negative zero" row passes with either sign.
    return std::isnan(expected) ? std::isnan(actual) : actual == expected;
}

QByteArray describe(double actual, double expected)
{
    // 17 significant digits tell any two doubles apart, so a result one bit off does not print the
    // same as the expected value.
    return QByteArray("read ") + QByteArray::number(actual, 'g', 17) + ", expected " +
           QByteArray::number(expected, 'g', 17);
}

// 1 + 2^-53, exactly halfway between 1 and the next double.
const QString HalfwayAfterOne = QStringLiteral("1.00000000000000011102230246251565404236316680908203125");

} // namespace

namespace tolvane::test {

class NumberTextTest : public QObject {
    Q_OBJECT

private:
    // The tables below are written for a locale whose decimal point is '.'.
    DefaultLocaleScope m_pointLocale{pointLocale()};

private slots:
    // Blanks, tabs and LFs are skipped wherever they stand, and reading stops at the first
    // character that does not fit. No digits give 0, and a value beyond the range gives NaN.
    void lenientReader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");

        QTest::newRow("digits") << "6191" << 6191.0;
        QTest::newRow("blank inside digits") << "61 91" << 6191.0;
        QTest::newRow("tab and LF inside digits") << "6\t1\n9 1" << 6191.0;
        QTest::newRow("leading and trailing blanks") << "  23  " << 23.0;
        QTest::newRow("minus") << "-5" << -5.0;
        QTest::newRow("plus") << "+7" << 7.0;
        QTest::newRow("blank after sign") << "- 5" << -5.0;
        QTest::newRow("two signs") << "--5" << 0.0;
        QTest::newRow("sign alone") << "-" << 0.0;
        QTest::newRow("fraction") << "1.5" << 1.5;
        QTest::newRow("point first") << ".5" << 0.5;
        QTest::newRow("point last") << "5." << 5.0;
        QTest::newRow("point alone") << "." << 0.0;
        QTest::newRow("second point stops") << "1.2.3" << 1.2;
        QTest::newRow("leading zeros") << "00070" << 70.0;
        QTest::newRow("zeros after point") << "0.0025" << 0.0025;
        QTest::newRow("exponent e") << "1e3" << 1000.0;
        QTest::newRow("exponent E") << "2E2" << 200.0;
        QTest::newRow("exponent plus") << "1e+3" << 1000.0;
        QTest::newRow("exponent minus") << "2.5e-2" << 0.025;
        // With the blanks dropped this is 1e-2, which is 0.01.
        QTest::newRow("blanks in exponent") << "1 e - 2" << 0.01;
        QTest::newRow("E without digits") << "1e" << 1.0;
        // An exponent without digits is ignored as a whole, sign included, and the 7 before it
        // stands.
        QTest::newRow("E and sign without digits") << "7e+x" << 7.0;
        QTest::newRow("second exponent stops") << "1e2e3" << 100.0;
        QTest::newRow("exponent alone") << "e5" << 0.0;
        QTest::newRow("hex") << "&H10" << 16.0;
        QTest::newRow("hex lower case") << "&h1f" << 31.0;
        QTest::newRow("hex mixed case digits") << "&HfF" << 255.0;
        QTest::newRow("octal") << "&O17" << 15.0;
        QTest::newRow("octal lower case") << "&o777" << 511.0;
        // 8 is no octal digit, so only the 1 is read.
        QTest::newRow("octal stops at 8") << "&O18" << 1.0;
        QTest::newRow("hex stops at comma") << "&H10, 5" << 16.0;
        QTest::newRow("blanks in hex") << "& H 1 0" << 16.0;
        QTest::newRow("hex without digits") << "&H" << 0.0;
        QTest::newRow("unknown prefix") << "&X1" << 0.0;
        QTest::newRow("ampersand alone") << "&" << 0.0;
        QTest::newRow("sign before hex") << "-&H10" << 0.0;
        // A signed 16-bit reading would give -1 here.
        QTest::newRow("hex is unsigned") << "&HFFFF" << 65535.0;
        QTest::newRow("hex 32 bits") << "&HFFFFFFFF" << 4294967295.0;
        // The literal is 2^64 - 1, which no double holds, so both sides round to 2^64.
        QTest::newRow("hex 64 bits") << "&HFFFFFFFFFFFFFFFF" << 18446744073709551615.0;
        // The limit is on the value, not on the count of digits: leading zeros use up none of the
        // 64 bits.
        QTest::newRow("hex leading zeros") << "&H000000000000000000000010" << 16.0;
        QTest::newRow("hex beyond 64 bits") << "&H10000000000000000" << NaN;
        // A leading 1 and 21 sevens are 1 + 21 * 3 = 64 bits, all set. The next row is one more,
        // 2^64, and no longer fits.
        QTest::newRow("octal 64 bits") << "&O1777777777777777777777" << 18446744073709551615.0;
        QTest::newRow("octal beyond 64 bits") << "&O2000000000000000000000" << NaN;
        QTest::newRow("letters stop") << "12ab" << 12.0;
        QTest::newRow("letters only") << "abc" << 0.0;
        QTest::newRow("empty") << "" << 0.0;
        QTest::newRow("blanks only") << " \t\n " << 0.0;
        QTest::newRow("CR stops") << "23\r\n6192" << 23.0;
        QTest::newRow("comma stops") << "1,5" << 1.0;
        QTest::newRow("negative zero") << "-0" << 0.0;
        QTest::newRow("too large") << "1e999" << NaN;
        QTest::newRow("too large negative") << "-1e999" << NaN;
        QTest::newRow("largest double") << "1.7976931348623157e308" << std::numeric_limits<double>::max();
        QTest::newRow("just beyond the largest") << "1.8e308" << NaN;
        QTest::newRow("too small") << "1e-999" << 0.0;
        QTest::newRow("subnormal") << "4.9e-324" << std::numeric_limits<double>::denorm_min();
        // The exponent alone is too large for a 64-bit integer, so collecting its digits must not
        // overflow.
        QTest::newRow("huge exponent") << "1e99999999999999999999" << NaN;
        QTest::newRow("huge negative exponent") << "1e-99999999999999999999" << 0.0;
        // A zero mantissa stays 0 whatever the exponent; the size of the exponent alone must not
        // decide for NaN.
        QTest::newRow("zero with huge exponent") << "0e99999" << 0.0;
        QTest::newRow("400 digits") << "1" + QString(400, u'0') << NaN;
        QTest::newRow("400 zeros after point") << "0." + QString(400, u'0') + "1" << 0.0;
        // The mantissa is 10^-400, below any double, and 10^400 is above any, yet their product is
        // 1. Range can be judged only after the two are combined.
        QTest::newRow("tiny mantissa, large exponent") << "0." + QString(399, u'0') + "1e400" << 1.0;
        QTest::newRow("many digits, negative exponent") << "1" + QString(900, u'0') + "e-900" << 1.0;
        // Far beyond the digits kept, a non-zero digit still breaks the tie.
        QTest::newRow("halfway rounds to even") << HalfwayAfterOne + QString(850, u'0') << 1.0;
        // The last digit puts the value above the tie, so it must round up to 1 + 2^-52; a reader
        // that dropped it would give 1.
        QTest::newRow("just above halfway rounds up")
            << HalfwayAfterOne + QString(850, u'0') + "1" << std::nextafter(1.0, 2.0);
    }

    void lenientReader()
    {
        QFETCH(QString, text);
        QFETCH(double, expected);
        const double actual = readLenientNumber(text);
        QVERIFY2(sameNumber(actual, expected), describe(actual, expected).constData());
    }

    // The syntax is the lenient reader's, with blanks and &H, but left-over text, missing digits
    // or overflow give no value. The expected number of such rows is a filler that is not
    // compared.
    void strictConversion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("converts");
        QTest::addColumn<double>("expected");

        QTest::newRow("zero") << "0" << true << 0.0;
        QTest::newRow("count") << "41" << true << 41.0;
        QTest::newRow("surrounding blanks") << " 41 " << true << 41.0;
        QTest::newRow("scientific") << "1E+15" << true << 1e15;
        QTest::newRow("negative fraction") << "-2.5" << true << -2.5;
        QTest::newRow("hex") << "&H10" << true << 16.0;
        QTest::newRow("trailing letters") << "12ab" << false << 0.0;
        QTest::newRow("trailing comma") << "3," << false << 0.0;
        QTest::newRow("letters") << "abc" << false << 0.0;
        QTest::newRow("empty") << "" << false << 0.0;
        QTest::newRow("sign alone") << "-" << false << 0.0;
        QTest::newRow("too large") << "1e999" << false << 0.0;
        QTest::newRow("NaN text") << "NaN" << false << 0.0;
    }

    void strictConversion()
    {
        QFETCH(QString, text);
        QFETCH(bool, converts);
        QFETCH(double, expected);
        const std::optional<double> actual = readStrictNumber(text);
        QCOMPARE(actual.has_value(), converts);
        // An empty optional must not be dereferenced.
        if (converts)
            QVERIFY2(sameNumber(*actual, expected), describe(*actual, expected).constData());
    }

    void numberToText_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");

        QTest::newRow("port") << 6191.0 << "6191";
        QTest::newRow("above 65535") << 70000.0 << "70000";
        QTest::newRow("negative") << -5.0 << "-5";
        QTest::newRow("fraction") << 1.5 << "1.5";
        QTest::newRow("negative fraction") << -0.25 << "-0.25";
        // The sum is 0.30000000000000004 as a double; 15 digits hide the error.
        QTest::newRow("15 significant digits") << 0.1 + 0.2 << "0.3";
        QTest::newRow("a third") << 1.0 / 3 << "0.333333333333333";
        QTest::newRow("two thirds rounds") << 2.0 / 3 << "0.666666666666667";
        QTest::newRow("zero") << 0.0 << "0";
        QTest::newRow("negative zero") << -0.0 << "0";
        QTest::newRow("largest whole without exponent") << 999999999999999.0 << "999999999999999";
        QTest::newRow("rounded to 15 digits") << 123456789012345.6 << "123456789012346";
        // Rounding comes before the choice of notation: at 15 digits this becomes 10^15, which is
        // already written with an exponent.
        QTest::newRow("rounds up to 10^15") << 999999999999999.5 << "1E+15";
        QTest::newRow("10^15") << 1e15 << "1E+15";
        QTest::newRow("beyond 10^15") << 1234567890123456.0 << "1.23456789012346E+15";
        QTest::newRow("2^64") << 18446744073709551616.0 << "1.84467440737096E+19";
        QTest::newRow("negative large") << -1.5e20 << "-1.5E+20";
        QTest::newRow("largest double") << std::numeric_limits<double>::max() << "1.79769313486232E+308";
        QTest::newRow("small fixed") << 0.0001 << "0.0001";
        // One place smaller than the row before, and the notation changes. The exponent has at
        // least two digits.
        QTest::newRow("small scientific") << 0.00001 << "1E-05";
        QTest::newRow("negative small") << -1.5e-7 << "-1.5E-07";
        QTest::newRow("longest text") << -1.2345678901234567e-300 << "-1.23456789012346E-300";
        QTest::newRow("subnormal") << std::numeric_limits<double>::denorm_min() << "4.94065645841247E-324";
        QTest::newRow("NaN") << NaN << "NaN";
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "Infinity";
        QTest::newRow("negative infinity") << -std::numeric_limits<double>::infinity() << "-Infinity";
    }

    void numberToText()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        // The slot hides the function of the same name, so the call has to be qualified.
        QCOMPARE(ident::numberToText(value), text);
    }

    void numberToTextUsesTheLocaleSeparator_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");

        QTest::newRow("fraction") << 1.5 << "1,5";
        QTest::newRow("negative fraction") << -0.25 << "-0,25";
        // German groups thousands with '.', so a plain locale conversion could give "1.234.567".
        QTest::newRow("whole has no group separator") << 1234567.0 << "1234567";
        QTest::newRow("scientific") << 1.5e20 << "1,5E+20";
    }

    void numberToTextUsesTheLocaleSeparator()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        const DefaultLocaleScope comma(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(ident::numberToText(value), text);
    }

    // The reader's point does not follow the locale.
    void readerIgnoresTheLocale()
    {
        const DefaultLocaleScope comma(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(readLenientNumber(u"1.5"), 1.5);
        // The comma ends the number even where the locale uses it as the decimal point, which
        // leaves 1.
        QCOMPARE(readLenientNumber(u"1,5"), 1.0);
    }
};

TOLVANE_TEST_CLASS(NumberTextTest)

} // namespace tolvane::test

#include "test_number_text.moc"
