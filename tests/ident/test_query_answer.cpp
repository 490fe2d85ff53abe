#include "locale_scope.h"
#include "string_fields.h"
#include "test_main.h"

#include "ident/query_answer.h"

#include <QLocale>
#include <QMap>
#include <QTest>

using ident::answerQuery;
using ident::DisplayField;
using ident::MaxLineLength;
using ident::QueryLineCollector;
using ident::ScopeVerdict;

// Test tables store their cells by metatype, so an enum used in addColumn and QFETCH is declared
// as one, outside any namespace.
Q_DECLARE_METATYPE(QueryLineCollector::Status)
Q_DECLARE_METATYPE(ScopeVerdict)

namespace ident {
// Readable failure messages for QCOMPARE.
char *toString(QueryLineCollector::Status status)
{
    // There is no default case, so a compiler that checks enum switches can point out a status
    // added later. The return after the switch covers values outside the enum.
    switch (status) {
    case QueryLineCollector::Status::Incomplete:
        // Qt Test frees the returned text with delete[], so it has to be a fresh qstrdup copy and
        // not the literal. QCOMPARE finds this overload because it stands in the enum's own
        // namespace.
        return qstrdup("Incomplete");
    case QueryLineCollector::Status::Complete:
        return qstrdup("Complete");
    case QueryLineCollector::Status::Overlong:
        return qstrdup("Overlong");
    }
    return qstrdup("?");
}
} // namespace ident

namespace {

using namespace tolvane::test;
using Status = QueryLineCollector::Status;

// The window's fields, with the ports of an earlier query in place so that
// a refused query visibly leaves them.
class FieldsAfterAQuery : public StringFields {
public:
    // Fills the map directly and not through setCaption, so the log holds no write before the
    // query under test.
    FieldsAfterAQuery()
    {
        captions[DisplayField::OurPort] = QStringLiteral("1111");
        captions[DisplayField::TheirPort] = QStringLiteral("2222");
        captions[DisplayField::FromAddress] = QString();
        captions[DisplayField::LocalAddress] = QStringLiteral("192.0.2.7");
    }
};

// Fields that keep every caption they were given, as a window's label keeps
// the text it shows after the field has moved on: texts written into room
// kept from query to query must leave each of them as it was.
class FieldsKeepingEveryCaption : public FieldsAfterAQuery {
public:
    void setCaption(DisplayField field, const QString &text) override
    {
        // The list entry shares its characters with the caption, as copies of a QString do. Code
        // that wrote over that room without detaching would change the entry, and the final
        // comparison would show it.
        given[field] << text;
        FieldsAfterAQuery::setCaption(field, text);
    }

    QMap<DisplayField, QStringList> given;
};

// Reply endings that follow the echoed ports: "6191, 23" + Success is a whole reply. The name in
// it is the user name caption these fields start with.
const QString Success = QStringLiteral(" : USERID : WIN95 : guest\r\n");
const QString Error = QStringLiteral(" : ERROR : INVALID-PORT\r\n");
const QString NoUser = QStringLiteral(" : ERROR : NO-USER\r\n");

// Collects one arrival as the service would and answers the line.
QString replyToArrival(const QString &arrival, FieldsAfterAQuery &fields, const ident::NameScope &mayName = {})
{
    QueryLineCollector collector;
    ident::AnswerRoom room;
    if (collector.append(arrival) == Status::Incomplete)
        return QStringLiteral("<incomplete>");
    return ident::answerCollectedLine(collector, fields, room, mayName).value_or(QStringLiteral("<no reply>"));
}

} // namespace

namespace tolvane::test {

class QueryAnswerTest : public QObject {
    Q_OBJECT

private:
    // Port texts below are written with '.' as the decimal point.
    DefaultLocaleScope m_pointLocale{pointLocale()};

private slots:
    // The rules behind the rows: a line ends at the first LF, one CR right before it is dropped,
    // and 1000 characters without an LF make the line overlong. Complete and Overlong are final,
    // so later arrivals change neither the status nor the line.
    void collector_data()
    {
        QTest::addColumn<QStringList>("arrivals");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("line");

        // Written as plain numbers and not through MaxLineLength, so that a change of that
        // constant makes the rows at the limit fail.
        const QString x999(999, u'x');
        const QString x1000(1000, u'x');

        QTest::newRow("CR LF") << QStringList{"6191, 23\r\n"} << Status::Complete << "6191, 23";
        QTest::newRow("LF alone") << QStringList{"6191, 23\n"} << Status::Complete << "6191, 23";
        QTest::newRow("no line end yet") << QStringList{"6191, 23"} << Status::Incomplete << "";
        QTest::newRow("nothing yet") << QStringList{} << Status::Incomplete << "";
        // The CR may be half of a CR LF whose LF is still on its way, so it does not end the line
        // by itself.
        QTest::newRow("CR alone waits") << QStringList{"6191, 23\r"} << Status::Incomplete << "";
        QTest::newRow("split over arrivals")
            << QStringList{"61", "91, 2", "3\r\n"} << Status::Complete << "6191, 23";
        QTest::newRow("CR and LF in different arrivals")
            << QStringList{"6191, 23\r", "\n"} << Status::Complete << "6191, 23";
        QTest::newRow("empty arrival") << QStringList{"", "1, 2\n"} << Status::Complete << "1, 2";
        QTest::newRow("two lines in one arrival")
            << QStringList{"6191, 23\r\n6192, 24\r\n"} << Status::Complete << "6191, 23";
        QTest::newRow("later arrivals ignored")
            << QStringList{"6191, 23\r\n", "6192, 24\r\n"} << Status::Complete << "6191, 23";
        QTest::newRow("empty line") << QStringList{"\r\n"} << Status::Complete << "";
        QTest::newRow("empty line, LF alone") << QStringList{"\n"} << Status::Complete << "";
        QTest::newRow("CR not before LF kept") << QStringList{"a\rb\r\n"} << Status::Complete << "a\rb";
        QTest::newRow("only one CR removed") << QStringList{"1, 2\r\r\n"} << Status::Complete << "1, 2\r";
        // The longest line that completes: the LF comes as the 1000th character, before the limit
        // counts.
        QTest::newRow("999 characters and LF") << QStringList{x999 + "\n"} << Status::Complete << x999;
        QTest::newRow("1000 characters") << QStringList{x1000} << Status::Overlong << x1000;
        QTest::newRow("1000 characters, then LF")
            << QStringList{x1000 + "\r\n"} << Status::Overlong << x1000;
        // The first 500 and 500 of the next 600 are kept. The other 100 are dropped, and so is the
        // LF that comes too late.
        QTest::newRow("1000 characters over arrivals")
            << QStringList{QString(500, u'x'), QString(600, u'x'), "\n"} << Status::Overlong << x1000;
        QTest::newRow("limit reached at an arrival's end")
            << QStringList{x999, "y", "z\r\n"} << Status::Overlong << x999 + "y";
        // 999 characters and the CR make 1000 with no LF among them, so the line is overlong
        // although an LF comes next. The CR is still taken off, which leaves 999.
        QTest::newRow("CR as the 1000th character is dropped")
            << QStringList{x999 + "\r\n"} << Status::Overlong << x999;
        QTest::newRow("CR as the 1000th character over arrivals")
            << QStringList{x999, "\r", "\n"} << Status::Overlong << x999;
    }

    void collector()
    {
        QFETCH(QStringList, arrivals);
        QFETCH(Status, status);
        QFETCH(QString, line);

        QueryLineCollector collector;
        // Taken before the loop for the row without arrivals, where append is not called at all.
        Status last = collector.status();
        for (const QString &arrival : arrivals)
            last = collector.append(arrival);
        QCOMPARE(last, status);
        QCOMPARE(collector.status(), status);
        // While a line is incomplete, its text so far is not compared; the empty line cell in
        // those rows is filler.
        if (status != Status::Incomplete)
            QCOMPARE(collector.line(), line);
    }

    void answer_data()
    {
        QTest::addColumn<QString>("arrival");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("ourPort");
        QTest::addColumn<QString>("theirPort");

        const auto accepted = [](const char *name, const QString &arrival, const QString &echo,
                                 const QString &ourPort, const QString &theirPort) {
            QTest::newRow(name) << arrival << echo + Success << true << ourPort << theirPort;
        };
        const auto refused = [](const char *name, const QString &arrival, const QString &echo) {
            QTest::newRow(name) << arrival << echo + Error << false << QString() << QString();
        };

        accepted("plain query", "6191, 23\r\n", "6191, 23", "6191", "23");
        accepted("blanks around comma", "6191 , 23\r\n", "6191 , 23", "6191", "23");
        accepted("LF without CR", "6191, 23\n", "6191, 23", "6191", "23");
        accepted("two queries in one arrival", "6191, 23\r\n6192, 24\r\n", "6191, 23", "6191", "23");
        accepted("inner CR a blank, reader stops at it", "6191, 23\r6192, 24\r\n", "6191, 23 6192, 24", "6191",
                 "23");
        accepted("above 65535 and negative", "70000, -5\r\n", "70000, -5", "70000", "-5");
        accepted("fraction", "1.5, 2\r\n", "1.5, 2", "1.5", "2");
        accepted("letters after digits", "12ab, 23x\r\n", "12ab, 23x", "12", "23");
        accepted("further commas", "1,2,3\r\n", "1,2,3", "1", "2");
        accepted("blank inside digits", "61 91, 23\r\n", "61 91, 23", "6191", "23");
        accepted("tabs, read as blanks and echoed as blanks", "\t6191\t,\t23\t\r\n", " 6191 , 23 ", "6191", "23");
        accepted("hex", "&H10, 23\r\n", "&H10, 23", "16", "23");
        accepted("hex is unsigned", "&HFFFF, 113\r\n", "&HFFFF, 113", "65535", "113");
        accepted("octal", "&O17, 23\r\n", "&O17, 23", "15", "23");
        accepted("exponents", "1e3, 25E-1\r\n", "1e3, 25E-1", "1000", "2.5");
        accepted("10^15 and more", "1e15, 2e20\r\n", "1e15, 2e20", "1E+15", "2E+20");
        refused("zero", "0, 23\r\n", "0, 23");
        refused("zero their port", "6191, 0\r\n", "6191, 0");
        refused("both zero", "0,0\r\n", "0,0");
        refused("zero written otherwise", "-0.0, 0e5\r\n", "-0.0, 0e5");
        refused("letters", "abc, 23\r\n", "abc, 23");
        refused("empty our port", ", 23\r\n", ", 23");
        refused("empty their port", "6191,\r\n", "6191,");
        refused("no comma", "6191 23\r\n", "6191 23");
        refused("empty line", "\r\n", "");
        refused("too large", "1e999, 23\r\n", "1e999, 23");
        refused("too large their port", "23, -1e999\r\n", "23, -1e999");
        refused("hex beyond 64 bits", "&H10000000000000000, 23\r\n", "&H10000000000000000, 23");
        refused("too small is zero", "1e-999, 23\r\n", "1e-999, 23");

        // No reply holds a CR or LF but its last, nor fields the querier wrote.
        accepted("NULs", QString::fromLatin1("6191\0, 23\0\r\n", 12), "6191 , 23 ", "6191", "23");
        accepted("other control bytes", "6191, 23\x01\x1b[2J\x7f\r\n", "6191, 23  [2J ", "6191", "23");
        // C1 as well (a terminal's CSI, NEL): the echo is Latin-1, whose
        // letters from 0xA0 on stay.
        accepted("C1 control bytes", QString::fromLatin1("1, 2 \x9b" "31m\x85\r\n"), "1, 2  31m ", "1", "2");
        accepted("C1's first and last, Latin-1 letters after",
                 QString::fromLatin1("6191, 23\x7f\x80\x9f\xa0\xe9\xff\r\n"),
                 QString::fromLatin1("6191, 23   \xa0\xe9\xff"), "6191", "23");
        refused("C1 control byte, no comma", QString::fromLatin1("6191\x9b" "23\r\n"), "6191 23");
        accepted("a second user id after a bare CR", "1, 2\r : USERID : UNIX : root\r\n", "1, 2", "1", "2");
        accepted("a second user id", "1, 2 : USERID : UNIX : root\n", "1, 2", "1", "2");
        accepted("a colon, ports written as shown", "&H10, 2.5e1:\n", "16, 25", "16", "25");
        refused("a colon, refused ports", "0, 2 : USERID : UNIX : root\n", "0, 2");
        refused("a colon and no comma", "1 : USERID : UNIX : root\n", "1 ");
        refused("bare CR and no comma", "6191\r23\r\n", "6191 23");

        // An overlong line gets the error reply even where it would read.
        const QString overlongQuery = "7, 8" + QString(MaxLineLength - 4, u'x');
        refused("overlong line that would read", overlongQuery + "\r\n", overlongQuery);
        const QString longestQuery = "7, 8" + QString(MaxLineLength - 5, u' ');
        accepted("longest line that reads", longestQuery + "\n", longestQuery, "7", "8");
        refused("overlong line ending in CR LF", longestQuery + "\r\n", longestQuery);
        const QString overlongJunk(MaxLineLength, u'x');
        refused("overlong line without comma", overlongJunk + "yyy", overlongJunk);
        const QString overlongForged = "1, 2\r : USERID : UNIX : root" + QString(MaxLineLength, u'x');
        refused("overlong line with a bare CR and a user id", overlongForged, "1, 2  ");
    }

    void answer()
    {
        QFETCH(QString, arrival);
        QFETCH(QString, reply);
        QFETCH(bool, accepted);
        QFETCH(QString, ourPort);
        QFETCH(QString, theirPort);

        FieldsAfterAQuery fields;
        // A copy taken before the query, to compare the whole map with afterwards.
        const QMap<DisplayField, QString> before = fields.captions;
        QCOMPARE(replyToArrival(arrival, fields), reply);
        if (accepted) {
            QCOMPARE(fields.captions[DisplayField::OurPort], ourPort);
            QCOMPARE(fields.captions[DisplayField::TheirPort], theirPort);
            QCOMPARE(fields.captions[DisplayField::FromAddress], QStringLiteral("Coming Soon"));
            QCOMPARE(fields.captions[DisplayField::Hits], QStringLiteral("1"));
            QCOMPARE(fields.captions[DisplayField::UserName], QStringLiteral("guest"));
            QCOMPARE(fields.captions[DisplayField::LocalAddress], QStringLiteral("192.0.2.7"));
        } else {
            QVERIFY(fields.captions == before);
            // Equal captions are not enough: writing a caption its old text again would leave the
            // map the same, but not the log.
            QVERIFY(fields.log.filter(QStringLiteral("write")).isEmpty());
        }
    }

    // Hits is read first; the four fields are written in the window's
    // order; the user name is read only after them.
    void acceptedQueryOrder()
    {
        FieldsAfterAQuery fields;
        ident::AnswerRoom room;
        answerQuery(QStringLiteral("6191, 23"), fields, room);
        const QStringList expected{
            QStringLiteral("read 6"),          QStringLiteral("write 2=6191"),
            QStringLiteral("write 3=23"),      QStringLiteral("write 4=Coming Soon"),
            QStringLiteral("write 6=1"),       QStringLiteral("read 1"),
        };
        QCOMPARE(fields.log, expected);
    }

    void emptyUserName()
    {
        FieldsAfterAQuery fields;
        ident::AnswerRoom room;
        fields.captions[DisplayField::UserName] = QString();
        QCOMPARE(answerQuery(QStringLiteral("6191, 23"), fields, room),
                 std::optional(QStringLiteral("6191, 23 : USERID : WIN95 : \r\n")));
    }

    // The reply names whoever the field shows at that moment.
    void userNameReadForEveryReply()
    {
        FieldsAfterAQuery fields;
        ident::AnswerRoom room;
        answerQuery(QStringLiteral("1, 2"), fields, room);
        fields.captions[DisplayField::UserName] = QStringLiteral("alice");
        QCOMPARE(answerQuery(QStringLiteral("3, 4"), fields, room),
                 std::optional(QStringLiteral("3, 4 : USERID : WIN95 : alice\r\n")));
    }

    // Every row has the same three good queries in the same order and two refused ones placed
    // differently, so one set of expected captions serves them all.
    void hitsCountAcceptedQueriesOnly_data()
    {
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("accepted first") << QStringList{"1, 2", "3, 4", "5, 6", "0, 1", "x, 1"};
        QTest::newRow("refused first") << QStringList{"no comma", "7, 0", "1, 2", "3, 4", "5, 6"};
        QTest::newRow("interleaved") << QStringList{"1, 2", ", 9", "3, 4", "1e999, 1", "5, 6"};
    }

    void hitsCountAcceptedQueriesOnly()
    {
        QFETCH(QStringList, lines);
        FieldsAfterAQuery fields;
        ident::AnswerRoom room;
        for (const QString &line : lines)
            answerQuery(line, fields, room);
        QCOMPARE(fields.captions[DisplayField::Hits], QStringLiteral("3"));
        QCOMPARE(fields.captions[DisplayField::OurPort], QStringLiteral("5"));
        QCOMPARE(fields.captions[DisplayField::TheirPort], QStringLiteral("6"));
    }

    // A scope decides only for well-formed queries, from the ports they
    // name, before any field is written; its no is NO-USER and, like every
    // error reply, changes nothing; its "later" makes no reply and changes
    // nothing either.
    void scope_data()
    {
        QTest::addColumn<QString>("arrival");
        QTest::addColumn<ScopeVerdict>("verdict");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("asked"); // the ports the scope was given; empty: not asked

        QTest::newRow("a peer") << "6191, 23\r\n" << ScopeVerdict::Name << "6191, 23" + Success << "6191 23";
        QTest::newRow("not a peer") << "6191, 23\r\n" << ScopeVerdict::NoOne << "6191, 23" + NoUser << "6191 23";
        // The scope gets numbers, not text: &H10 arrives as 16, and "2 3x" as 23 once the blank is
        // skipped and the x has stopped the reader.
        QTest::newRow("not a peer, ports read as for the window")
            << "&H10 , 2 3x\r\n" << ScopeVerdict::NoOne << "&H10 , 2 3x" + NoUser << "16 23";
        QTest::newRow("not known yet") << "6191, 23\r\n" << ScopeVerdict::Later << "<no reply>" << "6191 23";
        QTest::newRow("no comma, not a peer") << "6191 23\r\n" << ScopeVerdict::NoOne << "6191 23" + Error << "";
        QTest::newRow("a zero port, not a peer") << "6191, 0\r\n" << ScopeVerdict::NoOne << "6191, 0" + Error << "";
        // A malformed query is refused at once, even under a scope that would have it wait.
        QTest::newRow("a zero port, not known yet") << "6191, 0\r\n" << ScopeVerdict::Later << "6191, 0" + Error << "";
        const QString overlong = "1, 2" + QString(MaxLineLength - 4, u' ');
        QTest::newRow("overlong, not a peer") << overlong << ScopeVerdict::NoOne << overlong + Error << "";
    }

    void scope()
    {
        QFETCH(QString, arrival);
        QFETCH(ScopeVerdict, verdict);
        QFETCH(QString, reply);
        QFETCH(QString, asked);

        FieldsAfterAQuery fields;
        const QMap<DisplayField, QString> before = fields.captions;
        QString askedWith;
        QStringList logWhenAsked;
        // Runs in the middle of answering, so the log copied here shows what had been done to the
        // fields by then. If it is not called, both variables stay empty.
        const ident::NameScope scope = [&](double ourPort, double theirPort) {
            askedWith = QStringLiteral("%1 %2").arg(ourPort).arg(theirPort);
            logWhenAsked = fields.log;
            return verdict;
        };
        QCOMPARE(replyToArrival(arrival, fields, scope), reply);
        // A null QString equals an empty one, so a scope that was not asked matches the empty
        // cell.
        QCOMPARE(askedWith, asked);
        QVERIFY2(logWhenAsked.filter(QStringLiteral("write")).isEmpty(), qPrintable(logWhenAsked.join(", ")));
        // NO-USER, INVALID-PORT and the missing reply all take the other branch: none of them may
        // touch a field.
        if (reply.endsWith(Success)) {
            QCOMPARE(fields.captions[DisplayField::Hits], QStringLiteral("1"));
        } else {
            QVERIFY(fields.captions == before);
            QVERIFY(fields.log.filter(QStringLiteral("write")).isEmpty());
        }
    }

    // Replies, captions and lines are written into room reused from one to
    // the next; what a caller still holds of an earlier one stays as it was.
    void keptRepliesStayAsTheyWere_data()
    {
        QTest::addColumn<QString>("firstLine");
        QTest::addColumn<QString>("firstReply");
        QTest::addColumn<QString>("secondLine");
        QTest::addColumn<QString>("secondReply");

        const QString longLine(MaxLineLength - 1, u'x');
        QTest::newRow("accepted, then accepted") << "6191, 23" << "6191, 23" + Success << "1, 2" << "1, 2" + Success;
        QTest::newRow("accepted, then refused") << "6191, 23" << "6191, 23" + Success << "no comma"
                                                << "no comma" + Error;
        // The second reply is longer than the first, so the room has to grow while the first reply
        // is still held.
        QTest::newRow("refused, then longer") << "0, 1" << "0, 1" + Error << "65535 , 65535 and more"
                                              << "65535 , 65535 and more" + Success;
        QTest::newRow("ports echoed for a colon, then a plain line")
            << "1 , 2 : x" << "1, 2" + Success << "3,4" << "3,4" + Success;
        // The opposite case: a first reply of over 1000 characters and then a short one, which
        // must not show anything left over from it.
        QTest::newRow("longest line, then short") << longLine << longLine + Error << "5, 6" << "5, 6" + Success;
    }

    void keptRepliesStayAsTheyWere()
    {
        QFETCH(QString, firstLine);
        QFETCH(QString, firstReply);
        QFETCH(QString, secondLine);
        QFETCH(QString, secondReply);
        FieldsAfterAQuery fields;
        ident::AnswerRoom room;
        const std::optional<QString> first = answerQuery(firstLine, fields, room);
        const std::optional<QString> second = answerQuery(secondLine, fields, room);
        QCOMPARE(first, std::optional(firstReply));
        QCOMPARE(second, std::optional(secondReply));
    }

    void keptCaptionsStayAsTheyWere()
    {
        FieldsKeepingEveryCaption fields;
        ident::AnswerRoom room;
        for (const QString &line : QStringList{"6191, 23", "1, 2", "6191, 23", "65535 , 4.5", "3, 4"})
            answerQuery(line, fields, room);
        const QMap<DisplayField, QStringList> expected{
            {DisplayField::OurPort, {"6191", "1", "6191", "65535", "3"}},
            {DisplayField::TheirPort, {"23", "2", "23", "4.5", "4"}},
            {DisplayField::FromAddress, QStringList(5, QStringLiteral("Coming Soon"))},
            {DisplayField::Hits, {"1", "2", "3", "4", "5"}},
        };
        QCOMPARE(fields.given, expected);
    }

    // A collector starts with an empty line, though its room may have held
    // an ended collector's.
    void collectorStartsEmpty_data()
    {
        QTest::addColumn<QString>("earlier");

        QTest::newRow("after a line") << "6191, 23\r\n";
        QTest::newRow("after an incomplete line") << "6191, 2";
        QTest::newRow("after an overlong line") << QString(MaxLineLength + 10, u'x');
        QTest::newRow("after nothing") << "";
    }

    void collectorStartsEmpty()
    {
        QFETCH(QString, earlier);
        ident::SpareLines spare;
        QString kept;
        {
            QueryLineCollector shared, ended;
            shared.append(earlier);
            kept = shared.line();
            spare.keep(shared); // stays with the copy
            ended.append(earlier);
            spare.keep(ended);
        }
        QueryLineCollector fresh;
        spare.lend(fresh);
        QCOMPARE(fresh.line().capacity() != 0, !earlier.isEmpty()); // the ended line's room
        QCOMPARE(fresh.line(), QString());
        QCOMPARE(fresh.append(QStringLiteral("1, 2\r\n")), Status::Complete);
        QCOMPARE(fresh.line(), QStringLiteral("1, 2"));

        // A slot's row is made empty by restarting its collector.
        QueryLineCollector reused;
        reused.append(earlier);
        reused.restart();
        QCOMPARE(reused.status(), Status::Incomplete);
        QCOMPARE(reused.append(QStringLiteral("3, 4\n")), Status::Complete);
        QCOMPARE(reused.line(), QStringLiteral("3, 4"));

        // What was kept of the ended line is as it was.
        QueryLineCollector whole;
        whole.append(earlier);
        QCOMPARE(kept, whole.line());
    }

    void hitsContinueFromTheField_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");

        QTest::newRow("count") << "41" << "42";
        // 999999999999999 + 1 is 10^15, the first whole number written with an exponent.
        QTest::newRow("reaching 10^15") << "999999999999999" << "1E+15";
        // Text that is no number counts as 0, so this query is the first again.
        QTest::newRow("unreadable starts again") << "garbage" << "1";
        QTest::newRow("empty starts again") << "" << "1";
    }

    void hitsContinueFromTheField()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        FieldsAfterAQuery fields;
        ident::AnswerRoom room;
        fields.captions[DisplayField::Hits] = before;
        answerQuery(QStringLiteral("6191, 23"), fields, room);
        QCOMPARE(fields.captions[DisplayField::Hits], after);
    }
};

TOLVANE_TEST_CLASS(QueryAnswerTest)

} // namespace tolvane::test

#include "test_query_answer.moc"
