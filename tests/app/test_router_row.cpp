// The status row that port mapping adds to the main window: one row pitch
// taller, the label and the field in the lower row's fonts, across the
// width; the verdict for each state of the router's answer, in its colour,
// cut to the row only at a word at both resolutions, keeping each family's
// verdict and time; every sentence in full on hover, also while another
// window is active; drawn again only when what it shows changed.
//
// The window is drawn at 192 DPI on the second screen that tests/app's
// offscreen configuration (screens.json) gives: Qt draws that resolution at
// a device pixel ratio of 2.

#include "test_main.h"

#include "app/colours.h"
#include "app/form1.h"
#include "app/router_row.h"
#include "app/status_row.h"
#include "app/text_fit.h"
#include "app/twips.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QFontMetricsF>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolTip>

#include <arpa/inet.h>
#include <memory>
#include <optional>

using namespace app;

// Lets a RowState be a column of test data. The macro has to stand at global scope, hence the
// qualified name.
Q_DECLARE_METATYPE(app::RowState)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Looks among the direct children only, so a label nested in another widget is not found. The
// result is null where there is no such label, which withoutItTheWindowHasNoRouterRow uses to show
// that the row is absent.
QLabel *label(const QWidget &window, const char *name)
{
    return window.findChild<QLabel *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

using Router = router::Reachability;
using State = Router::State;
using Protocol = Router::Protocol;

// Takes a dotted IPv4 literal; inet_pton writes its four bytes in network order at the start of
// the array.
net::PeerAddress address(const char *text)
{
    net::PeerAddress made;
    made.family = AF_INET;
    ::inet_pton(AF_INET, text, made.bytes.data());
    return made;
}

// The expected words show hours and minutes but no date, so the day only serves to make complete
// QDateTime values.
const QDate Day(2026, 12, 20);

// Builds the answer for one address family. What is not given keeps its default: a null external
// address leaves externalAddress alone, and a default QTime is not valid, so nextTry stays unset.
Router::Part reach(State state, Protocol protocol = Protocol::None, const char *external = nullptr,
                   QTime nextTry = {})
{
    Router::Part part;
    part.state = state;
    part.protocol = protocol;
    if (external)
        part.externalAddress = address(external);
    if (nextTry.isValid())
        part.nextTry = QDateTime(Day, nextTry);
    return part;
}

struct OutsideQuery {
    QTime at;
    const char *from;
};

// A family the router has nothing to map for is NotAsked, as it says it.
RowState routerSays(Router::Part ipv4, Router::Part ipv6 = {}, std::optional<OutsideQuery> query = std::nullopt)
{
    Router answer;
    answer.ipv4 = ipv4;
    answer.ipv6 = ipv6;
    // The time and the sender of the last query are set together or not at all.
    if (query) {
        answer.lastOutsideQueryAt = QDateTime(Day, query->at);
        answer.lastOutsideQueryFrom = address(query->from);
    }
    // Only the router's part is filled in; the scope keeps the default of RowState until scoped()
    // sets it.
    RowState row;
    row.reachability = answer;
    return row;
}

// Works on a copy, so a test can derive a second state from a row and still use the first. Given
// {} it makes a state without a router's answer, in which reachability is empty.
RowState scoped(RowState row, AnsweringScope scope)
{
    row.scope = scope;
    return row;
}

// The router's own words, handed to setStatus beside the RowState. Tests use them with states they
// do not describe, which is fine because the tip is expected to repeat them unchanged. They are
// far too long for the row, so wherever the row shows them they are cut.
const QString FullStatus = QStringLiteral(
    "IPv4: port 113 forwarded by PCP, external address 100.64.7.9, renews at 10:52:11; the router's external "
    "address 100.64.7.9 is private: another router or the carrier's NAT stands in front, so the outside cannot "
    "reach port 113; IPv6 2001:db8:77::2: pinhole open by PCP, renews at 10:44:03");

// The verdict colours as the palette of the row must hold them, written out here so that the tests
// do not take them from the table under test.
const QColor Green(0, 255, 0);
const QColor Yellow(255, 255, 0);
const QColor Red(255, 0, 0);
const QColor Cyan(0, 255, 255);

// Whether `shown` is `text` cut after a whole word (punctuation before the
// cut dropped) with "…" after it.
bool isCutAtWord(const QString &shown, const QString &text)
{
    if (!shown.endsWith(QChar(0x2026)))
        return false;
    // The ellipsis is a single character, so dropping one character leaves the kept text.
    const QString start = shown.chopped(1);
    // Refuses a lone ellipsis, words that are not the start of the text, and a cut that leaves a
    // space before the ellipsis.
    if (start.isEmpty() || !text.startsWith(start) || start.back().isSpace())
        return false;
    // What follows the cut must be a space, or one punctuation mark and a space. For "Not
    // reachable: another NAT", the cut "Not reachable…" leaves ": another NAT" and passes, while
    // "Not reach…" leaves "able: another NAT" and does not. The whole text with an ellipsis after
    // it leaves nothing and is refused too.
    const QString rest = text.mid(start.size());
    return rest.startsWith(QLatin1Char(' ')) || (rest.size() > 1 && rest[0].isPunct() && rest[1] == QLatin1Char(' '));
}

// Finds the screen by its pixel ratio and not by its place in the list. The result is null when
// the platform runs without the screen configuration, and initTestCase turns that into a message.
QScreen *screenAt192Dpi()
{
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->devicePixelRatio() == 2)
            return screen;
    }
    return nullptr;
}

} // namespace

namespace tolvane::test {

// Most tests follow one path: shownWindow gives a real main window, setStatus hands it the
// router's words and a RowState, and the label Text7 is then read for text, colour and tip. The
// expected values come from the data or from verdictFor, which turns the same RowState into
// sentences without a window.
class RouterRowTest : public QObject {
    Q_OBJECT

    // A main window with the row, shown at 96 DPI or on the 192 DPI screen.
    std::unique_ptr<Form1> shownWindow(int dpi)
    {
        auto form = std::make_unique<Form1>();
        form->showRouterRow();
        if (dpi == 192) {
            QScreen *screen = screenAt192Dpi();
            // Failures are reported by a null result, since QVERIFY returns without a value and
            // cannot be used in a function that returns one. Callers check the pointer themselves.
            if (!screen)
                return nullptr;
            // Keeps the window's own offset and moves it to the other screen. This comes before
            // show(), so that the window is drawn at that screen's ratio from the start.
            form->move(screen->geometry().topLeft() + form->pos());
        }
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return nullptr;
        return form;
    }

private slots:
    void initTestCase()
    {
        // When initTestCase fails, Qt Test runs none of the other functions, so a wrong platform
        // setting gives one clear message instead of a failure in each 192 DPI row.
        QVERIFY2(screenAt192Dpi(), "run with QT_QPA_PLATFORM=offscreen:configfile=tests/app/screens.json (as ctest does)");
    }

    void withoutItTheWindowHasNoRouterRow()
    {
        Form1 form;
        QVERIFY(!label(form, "Label9"));
        QVERIFY(!label(form, "Text7"));
        // Giving a status to a window without the row must have no effect: the status reads back
        // as empty, and the field is not created on demand.
        form.setStatus(QStringLiteral("ignored"), routerSays(reach(State::Forwarded, Protocol::Pcp)));
        QCOMPARE(form.routerStatus(), QString());
        QVERIFY(!label(form, "Text7"));
    }

    void oneRowTallerInTheLowerRowsLook()
    {
        // A second window without the row serves as the measure, so the comparisons hold whatever
        // fonts and resolution the platform has.
        Form1 plain;
        Form1 form;
        form.showRouterRow();
        const int dpiY = form.logicalDpiY();
        QCOMPARE(form.width(), plain.width());
        // 1968 and 360 twips are added before the conversion: 2328 twips are 155.2 pixels at 96
        // DPI. Converting the two apart could round differently.
        QCOMPARE(form.height(), twips::toPixels(1968 + 360, dpiY));
        // Equal minimum and maximum sizes mean that the user still cannot resize the window.
        QCOMPARE(form.minimumSize(), form.maximumSize());
        QCOMPARE(form.pos(), plain.pos());

        QLabel *caption = label(form, "Label9");
        QLabel *field = label(form, "Text7");
        QVERIFY(caption && field);
        QCOMPARE(caption->text(), QStringLiteral("Router:"));
        // Below the last query's row, a row pitch down, and as tall.
        const QLabel *ourPortLabel = label(form, "Label4");
        const QLabel *ourPort = label(form, "Text2");
        const QLabel *fromAddress = label(form, "Text4");
        QCOMPARE(caption->x(), ourPortLabel->x());
        // 1920 twips from the top, which is 128 pixels at 96 DPI.
        QCOMPARE(caption->y(), twips::toPixels(1920, dpiY));
        QCOMPARE(caption->height(), ourPortLabel->height());
        QCOMPARE(field->y(), caption->y());
        QCOMPARE(field->x(), ourPort->x());
        // The field starts where Text2 starts and ends where Text4 ends, so it spans both fields
        // of the row above and the gap between them.
        QCOMPARE(field->geometry().right(), fromAddress->geometry().right());
        QVERIFY(form.rect().contains(field->geometry()));
        QCOMPARE(caption->font(), ourPortLabel->font());
        QCOMPARE(field->font(), ourPort->font());
        QCOMPARE(caption->palette().color(QPalette::WindowText), ourPortLabel->palette().color(QPalette::WindowText));
        QCOMPARE(caption->palette().color(QPalette::Window), ourPortLabel->palette().color(QPalette::Window));
        QCOMPARE(field->palette().color(QPalette::Window), ourPort->palette().color(QPalette::Window));

        // The rest of the window is where it was.
        for (const char *name : {"Text1", "Text5", "Text6", "Label3", "Command1", "Picture1"}) {
            // Searches at any depth and for any widget, unlike label(), because the names are not
            // all known to be labels lying directly in the window.
            const QWidget *before = plain.findChild<QWidget *>(QString::fromLatin1(name));
            const QWidget *after = form.findChild<QWidget *>(QString::fromLatin1(name));
            QCOMPARE(after->geometry(), before->geometry());
        }
    }

    // Every state the row tells, each drawn through the real window at 96
    // and at 192 DPI.
    void verdicts_data()
    {
        QTest::addColumn<int>("dpi");
        QTest::addColumn<RowState>("state");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("outsideQuery");
        QTest::addColumn<QColor>("colour");

        const QTime at1041(10, 41);
        const OutsideQuery query{QTime(10, 38, 12), "203.0.113.5"};
        const AnsweringScope peers = AnsweringScope::ConnectedServers;
        // One table holds each case once, and the loop at the end runs it at both resolutions. The
        // verdict is kept apart from the outside query because the row may drop the second and
        // keep the first.
        struct Row {
            const char *name;
            RowState state;
            const char *verdict;
            QString outsideQuery;
            QColor colour;
        };
        // Some rules to keep when adding rows: a family that is reachable comes first and makes
        // the row green even if the other is not; a failure shared by both families is said once,
        // without naming them; different failures each name their family. Answering no one goes
        // before all of this and is red, while the narrower scope of connected servers is left out
        // once the router has a verdict.
        const Row rows[] = {
            {"both families by PCP", routerSays(reach(State::Forwarded, Protocol::Pcp), reach(State::Forwarded, Protocol::Pcp)),
             "Reachable: IPv4 by PCP, IPv6 by PCP", {}, Green},
            {"IPv4 alone, by NAT-PMP", routerSays(reach(State::Forwarded, Protocol::NatPmp)), "Reachable: IPv4 by NAT-PMP", {},
             Green},
            {"by NAT-PMP and UPnP IGD",
             routerSays(reach(State::Forwarded, Protocol::NatPmp), reach(State::Forwarded, Protocol::Upnp)),
             "Reachable: IPv4 by NAT-PMP, IPv6 by UPnP IGD", {}, Green},
            {"with the last outside query", routerSays(reach(State::Forwarded, Protocol::Upnp), {}, query),
             "Reachable: IPv4 by UPnP IGD", "Last outside query 10:38 from 203.0.113.5", Green},
            {"another NAT in front", routerSays(reach(State::BehindAnotherNat, Protocol::Pcp, "100.64.7.9")),
             "Not reachable: another NAT in front (100.64.7.9)", {}, Red},
            {"held by another device, both families",
             routerSays(reach(State::HeldByAnotherDevice), reach(State::HeldByAnotherDevice)),
             "Not reachable: port 113 held by another device", {}, Red},
            {"the carrier's NAT", routerSays(reach(State::CarrierCannotForward)),
             "Not reachable: the carrier's NAT cannot forward port 113", {}, Red},
            {"no router answered", routerSays(reach(State::NoRouter, Protocol::None, nullptr, at1041)),
             "No router answered; asking again at 10:41", {}, Yellow},
            {"no network", routerSays(reach(State::NoNetwork), reach(State::NoNetwork)),
             "No network: asking again when the network changes", {}, Yellow},
            {"lease ended", routerSays(reach(State::LeaseEnded, Protocol::None, nullptr, at1041)),
             "Not reachable: the lease ran out; asking again at 10:41", {}, Red},
            {"refused", routerSays(reach(State::Refused, Protocol::None, nullptr, at1041)),
             "Not reachable: the router refused; asking again at 10:41", {}, Red},
            {"granted for no time", routerSays(reach(State::NoLifetime, Protocol::None, nullptr, at1041)),
             "Not reachable: the router granted no time; asking again at 10:41", {}, Red},
            {"IPv6 pinholes only by PCP", routerSays({}, reach(State::UpnpPinholeNeedsPcp)),
             "Not reachable: the router opens pinholes only above port 1024", {}, Red},
            {"asking", routerSays(reach(State::Asking), reach(State::Asking)), "Asking the router", {}, Yellow},
            {"nothing asked yet", routerSays({}), "Asking the router", {}, Yellow},
            {"IPv6 reachable, IPv4 behind another NAT",
             routerSays(reach(State::BehindAnotherNat, Protocol::Pcp, "100.64.7.9"), reach(State::Forwarded, Protocol::Pcp), query),
             "Reachable: IPv6 by PCP. IPv4 not reachable: another NAT in front (100.64.7.9)",
             "Last outside query 10:38 from 203.0.113.5", Green},
            {"each family its own failure",
             routerSays(reach(State::NoRouter, Protocol::None, nullptr, at1041), reach(State::HeldByAnotherDevice)),
             "IPv4 no router answered; asking again at 10:41. IPv6 not reachable: port 113 held by another device",
             {}, Yellow},
            {"only connected servers, no router", scoped({}, peers),
             "Answering: only servers your own programs connected to", {}, Green},
            {"everyone, no router", scoped({}, AnsweringScope::Everyone), "Answering: everyone", {}, Green},
            {"no one", scoped({}, AnsweringScope::NoOne),
             "Answering: no one (the system refuses to list this machine's connections)", {}, Red},
            {"no one outweighs the router", scoped(routerSays(reach(State::Forwarded, Protocol::Pcp)), AnsweringScope::NoOne),
             "Answering: no one (the system refuses to list this machine's connections). Reachable: IPv4 by PCP",
             {}, Red},
            {"the router before the scope", scoped(routerSays(reach(State::Forwarded, Protocol::Pcp)), peers),
             "Reachable: IPv4 by PCP", {}, Green},
        };
        // The resolution is part of the row name, so the two runs of a case can be told apart in
        // the output.
        for (int dpi : {96, 192}) {
            for (const Row &row : rows) {
                QTest::addRow("%s, %d dpi", row.name, dpi)
                    << dpi << row.state << QString::fromUtf8(row.verdict) << row.outsideQuery << row.colour;
            }
        }
    }
    void verdicts()
    {
        QFETCH(int, dpi);
        QFETCH(RowState, state);
        QFETCH(QString, verdict);
        QFETCH(QString, outsideQuery);
        QFETCH(QColor, colour);

        // The words and the colour are checked first without a window. If these fail, the test
        // ends here, so a later failure points to the drawing and not to the choice of verdict.
        const Verdict said = verdictFor(state);
        QCOMPARE(said.sentences, verdict);
        QCOMPARE(said.outsideQuery, outsideQuery);
        // colourOf gives the colour in its stored form, and fromStored turns that into the QColor
        // the palette uses.
        QCOMPARE(colours::fromStored(colourOf(said.colour)), colour);

        const std::unique_ptr<Form1> form = shownWindow(dpi);
        QVERIFY(form);
        QLabel *row = label(*form, "Text7");
        // Proves that the window really is on the intended screen: 192 / 96.0 is 2. Without this
        // the 192 DPI rows could quietly repeat the 96 DPI ones.
        QCOMPARE(row->devicePixelRatioF(), dpi / 96.0);
        // The router's words come with its state; without the router, none.
        const QString fullStatus = state.reachability ? FullStatus : QString();
        form->setStatus(fullStatus, state);

        const QString whole = outsideQuery.isEmpty() ? verdict : verdict + QStringLiteral(". ") + outsideQuery;
        const QString shown = row->text();
        // The metrics are made for the row itself, so the text is measured at the resolution at
        // which it is drawn.
        QVERIFY2(QFontMetricsF(row->font(), row).horizontalAdvance(shown) <= row->contentsRect().width(),
                 qPrintable(shown));
        const QString timeOnly = outsideQuery.section(QStringLiteral(" from "), 0, 0);
        // Which form fits depends on the font and the resolution, so each allowed step is
        // accepted: verdict with the whole query, verdict with its time, verdict alone, the brief
        // form, and the brief form cut at a word. Anything else fails, such as a verdict cut in
        // its long form.
        QVERIFY2(shown == whole || shown == verdict || (!outsideQuery.isEmpty() && shown == verdict + ". " + timeOnly)
                     || shown == said.brief || isCutAtWord(shown, said.brief),
                 qPrintable(shown));
        // The colour is that of the full verdict, however much of its text had to go.
        QCOMPARE(row->palette().color(QPalette::WindowText), colour);
        // The tip holds the router's words, with whom Tolvane answers where
        // the row says it and they do not; else the verdict where it is cut.
        const QString scopeFirst = state.reachability && state.scope == AnsweringScope::NoOne
            ? QStringLiteral("Answering: no one (the system refuses to list this machine's connections)\n")
            : QString();
        // Three cases in order: with the router's words the tip holds them, after the scope line
        // if there is one; without them it is empty when the row already shows everything;
        // otherwise it holds the uncut sentences.
        QCOMPARE(row->toolTip(), !fullStatus.isEmpty() ? scopeFirst + fullStatus : shown == whole ? QString() : whole);
        QAccessibleInterface *exposed = QAccessible::queryAccessibleInterface(row);
        // A screen reader gets the uncut sentences as the name even where the row shows a shorter
        // form, and the router's words as the description.
        QCOMPARE(exposed->text(QAccessible::Name), QStringLiteral("Router: ") + whole);
        QCOMPARE(exposed->text(QAccessible::Description), fullStatus);
    }

    // A short verdict leaves room for the last outside query, a longer one
    // for its time; a verdict that must be cut, for none.
    void outsideQueryOnlyWhereRoomIsLeft()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        const OutsideQuery query{QTime(10, 38), "203.0.113.5"};
        // The three states below take up more and more of the same width. One family leaves room
        // for the time and the sender, two families for the time alone.
        form->setStatus(FullStatus, routerSays(reach(State::Forwarded, Protocol::Pcp), {}, query));
        QCOMPARE(label(*form, "Text7")->text(),
                 QStringLiteral("Reachable: IPv4 by PCP. Last outside query 10:38 from 203.0.113.5"));
        form->setStatus(FullStatus, routerSays(reach(State::Forwarded, Protocol::Pcp), reach(State::Forwarded, Protocol::Pcp), query));
        QCOMPARE(label(*form, "Text7")->text(),
                 QStringLiteral("Reachable: IPv4 by PCP, IPv6 by PCP. Last outside query 10:38"));
        // Two different failures, each with its family, are too long for the row in full. The
        // brief form is then shown and must fit without a further cut, and the query is left out
        // although the state has one.
        const RowState cut = routerSays(reach(State::NoRouter, Protocol::None, nullptr, QTime(10, 41)),
                                        reach(State::HeldByAnotherDevice), query);
        form->setStatus(FullStatus, cut);
        const QString shown = label(*form, "Text7")->text();
        QVERIFY2(shown == verdictFor(cut).brief && !shown.contains(QStringLiteral("outside")), qPrintable(shown));
    }

    // Whatever the width, the longest start that ends at a word and fits.
    void fitAtWordCutsAtTheLastWordThatFits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("verdict") << QStringLiteral("Not reachable: another NAT in front (100.64.7.9)");
        // There is no space to cut at, so this text is expected to give an empty result at each
        // width below its own.
        QTest::newRow("one long word") << QStringLiteral("2001:db8:77:1234:5678:9abc:def0:1");
        QTest::newRow("router's text") << FullStatus;
    }
    void fitAtWordCutsAtTheLastWordThatFits()
    {
        QFETCH(QString, text);
        Form1 form;
        form.showRouterRow();
        const QLabel *row = label(form, "Text7");
        const QFontMetricsF metrics(row->font(), row);
        const qreal full = metrics.horizontalAdvance(text);
        QString previous;
        // Tries each whole width from zero to a little beyond the full text. At zero only an empty
        // result fits, and from the full width on the text must come back unchanged, without an
        // ellipsis.
        for (qreal width = 0; width <= full + 2; width += 1) {
            const QString fitted = fitAtWord(text, metrics, width);
            QVERIFY(metrics.horizontalAdvance(fitted) <= width);
            if (width >= full) {
                QCOMPARE(fitted, text);
                continue;
            }
            QVERIFY2(fitted.isEmpty() || isCutAtWord(fitted, text), qPrintable(fitted));
            // The longest cut that fits: one more word would not.
            const qsizetype kept = fitted.isEmpty() ? 0 : fitted.size() - 1;
            // Looks for the next place to cut. If "Not reachable: another" was fitted as "Not…",
            // then kept is 3, the search starts at 4 and finds the space at 14, which gives "Not
            // reachable…" as the next longer cut. The step of one passes over the space at which
            // the text was just cut.
            const qsizetype nextGap = text.indexOf(QLatin1Char(' '), kept + 1);
            if (nextGap > 0) {
                QString longer = text.left(nextGap);
                // Takes off the punctuation, spaces and opening bracket before the gap, so that
                // the candidate has the form of a real cut: "Not reachable:" becomes "Not
                // reachable".
                while (!longer.isEmpty() && QStringLiteral(",;:.( ").contains(longer.back()))
                    longer.chop(1);
                longer += QChar(0x2026);
                // The candidate can turn out no longer than the result. After "Not reachable…" the
                // search finds the space behind the colon and gives the same words again, which
                // says nothing about the fit and is let pass by the size test.
                QVERIFY2(longer.size() <= fitted.size() || metrics.horizontalAdvance(longer) > width,
                         qPrintable(longer));
            }
            // More room must never give a shorter text.
            QVERIFY2(fitted.size() >= previous.size(), qPrintable(fitted + " after " + previous));
            previous = fitted;
        }
        // After the loop this is the last result below the full width. A text with spaces must
        // have been cut to something by then; a single word may have stayed empty.
        QVERIFY(!previous.isEmpty() || !text.contains(QLatin1Char(' ')));
    }

    // Until the router's state is given, the row shows its words, cut at a
    // word, and claims no verdict's colour from them.
    void routerTextUntilItsStateIsGiven()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        QLabel *row = label(*form, "Text7");
        // The state of a new row, before setStatus has been called at all.
        QCOMPARE(row->text(), QStringLiteral("Asking the router"));
        QCOMPARE(row->palette().color(QPalette::WindowText), Yellow);

        // An empty RowState has neither a router's answer nor a scope to report, so no verdict can
        // be formed and the row falls back to the words it was given.
        form->setStatus(FullStatus, {});
        QCOMPARE(form->routerStatus(), FullStatus);
        QVERIFY2(isCutAtWord(row->text(), FullStatus), qPrintable(row->text()));
        QCOMPARE(row->palette().color(QPalette::WindowText), Cyan);
        QCOMPARE(row->toolTip(), FullStatus);

        // The same words with a state: the row now shows the verdict and its colour in their
        // place.
        form->setStatus(FullStatus, routerSays(reach(State::BehindAnotherNat, Protocol::Pcp, "100.64.7.9")));
        QCOMPARE(row->text(), QStringLiteral("Not reachable: another NAT in front (100.64.7.9)"));
        QCOMPARE(row->palette().color(QPalette::WindowText), Red);
        // The field keeps its size of 4812 by 252 twips, about 321 by 17 pixels at 96 DPI,
        // whatever text it was given before.
        QCOMPARE(row->size(), QSize(twips::toPixels(4812, form->logicalDpiX()), twips::toPixels(252, form->logicalDpiY())));
    }

    // Whom Tolvane answers is a verdict of its own, with no router to wait
    // for: its colour, not the full text's cyan.
    void scopeIsAVerdictWithoutTheRouter()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        QLabel *row = label(*form, "Text7");
        const QString noOne = QStringLiteral("Answering: no one (the system refuses to list this machine's connections)");
        form->setStatus(noOne, scoped({}, AnsweringScope::NoOne));
        // The reason in brackets does not fit, so the row shows the brief form and the tip holds
        // the full sentence. Without a router's answer no scope line is put before the status, so
        // the tip has the sentence once.
        QCOMPARE(row->text(), QStringLiteral("Answering: no one"));
        QCOMPARE(row->palette().color(QPalette::WindowText), Red);
        QCOMPARE(row->toolTip(), noOne);
    }

    // Hovering the row shows the full text, even while another window is
    // the active one.
    void toolTipOnHoverWithoutFocus()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        form->setStatus(FullStatus, {});
        // Qt by default shows tips only for widgets of the active window, so another window has to
        // take the activation before the hover proves anything.
        QWidget other;
        other.setGeometry(600, 500, 100, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!form->isActiveWindow());

        QLabel *row = label(*form, "Text7");
        QTest::mouseMove(row, QPoint(10, row->height() / 2));
        // A second position inside the row, so that the pointer is seen to move there and not only
        // to enter it.
        QTest::mouseMove(row, QPoint(12, row->height() / 2));
        // The tip appears after a delay, so this retries until it is visible.
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), FullStatus);
        // The tip belongs to the whole application and would otherwise still be showing when the
        // next test starts.
        QToolTip::hideText();
    }

    // A row too narrow for the whole verdict keeps each family's verdict
    // and the time it is asked again, and drops the words around them.
    void cutKeepsEachFamilysVerdictAndTime_data()
    {
        QTest::addColumn<RowState>("state");
        // Fragments that must survive the cut, not the exact text, so the words around them can
        // change without breaking the test.
        QTest::addColumn<QStringList>("kept");
        const QTime at1041(10, 41);
        const QTime at1047(10, 47);
        QTest::newRow("asking, and no router")
            << routerSays(reach(State::Asking), reach(State::NoRouter, Protocol::None, nullptr, at1041))
            << QStringList{"IPv4 asking", "IPv6 no router", "10:41"};
        QTest::newRow("each asked again at its time")
            << routerSays(reach(State::NoRouter, Protocol::None, nullptr, at1041),
                          reach(State::LeaseEnded, Protocol::None, nullptr, at1047))
            << QStringList{"IPv4 no router", "10:41", "IPv6 lease ran out", "10:47"};
        // Here only the refused family has a time; a port held by another device has no next try
        // in this state, so the brief form gives none.
        QTest::newRow("refused, and held by another device")
            << routerSays(reach(State::Refused, Protocol::None, nullptr, at1041), reach(State::HeldByAnotherDevice))
            << QStringList{"IPv4 refused", "10:41", "IPv6 not reachable: port held"};
        QTest::newRow("no one answered, and refused")
            << scoped(routerSays(reach(State::Refused, Protocol::None, nullptr, at1041)), AnsweringScope::NoOne)
            << QStringList{"Answering: no one", "refused", "10:41"};
    }
    void cutKeepsEachFamilysVerdictAndTime()
    {
        QFETCH(RowState, state);
        QFETCH(QStringList, kept);
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        form->setStatus(FullStatus, state);
        const QLabel *row = label(*form, "Text7");
        const QFontMetricsF metrics(row->font(), row);
        const qreal room = row->contentsRect().width();
        // A precondition of the test: if the whole verdict fitted, nothing would be cut and the
        // checks below would prove nothing. A wider row or a narrower font shows up here.
        QVERIFY2(metrics.horizontalAdvance(verdictFor(state).sentences) > room, "the whole verdict must not fit");
        const QString shown = row->text();
        QVERIFY2(metrics.horizontalAdvance(shown) <= room, qPrintable(shown));
        // Compared without regard to case, since a fact may open the sentence or follow the name
        // of its family.
        for (const QString &fact : kept)
            QVERIFY2(shown.contains(fact, Qt::CaseInsensitive), qPrintable(shown + " lacks " + fact));
    }

    // Whatever the row must cut, the tip holds each of its sentences whole:
    // with port mapping and the connection listing refused, whom Tolvane
    // answers as well as the router's words.
    void toolTipHoldsEverySentenceOfTheRow()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        // Combines the three things the row may have to say at once: no one is answered, one
        // family is reachable and the other is not. Together they are too long for the row.
        const RowState state = scoped(routerSays(reach(State::BehindAnotherNat, Protocol::Pcp, "100.64.7.9"),
                                                 reach(State::Forwarded, Protocol::Pcp)),
                                      AnsweringScope::NoOne);
        form->setStatus(FullStatus, state);
        const QLabel *row = label(*form, "Text7");
        // Makes sure that the row really left something out, as only then does it matter what the
        // tip holds.
        QVERIFY2(row->text() != verdictFor(state).sentences, "the row is cut");
        const QString tip = row->toolTip();
        QVERIFY2(tip.contains(FullStatus), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("Answering: no one (the system refuses to list this machine's connections)")),
                 qPrintable(tip));
    }

    // The row is drawn again only when what it shows changed: the same
    // status given twice, as one router change comes in two signals, draws
    // nothing new.
    void drawnAgainOnlyForAChange()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        QLabel *row = label(*form, "Text7");
        // Counts how often the row is refreshed by watching its tip: QWidget::setToolTip sends
        // this event on each call, even with an unchanged text, so a needless refresh is counted
        // too.
        struct Counter : QObject {
            int refreshed = 0;
            bool eventFilter(QObject *, QEvent *event) override
            {
                refreshed += event->type() == QEvent::ToolTipChange ? 1 : 0;
                // False lets the event go on to the label, so that watching changes nothing.
                return false;
            }
        } counter;
        // Installed once the window is up, so that the refreshes made while it was set up are not
        // counted.
        row->installEventFilter(&counter);
        const RowState held = routerSays(reach(State::HeldByAnotherDevice));
        form->setStatus(FullStatus, held);
        QCOMPARE(counter.refreshed, 1);
        form->setStatus(FullStatus, held);
        QCOMPARE(counter.refreshed, 1);
        // The words and the router's answer are as before and only the scope differs, which must
        // give exactly one more refresh.
        form->setStatus(FullStatus, scoped(held, AnsweringScope::ConnectedServers));
        QCOMPARE(counter.refreshed, 2);
    }

    // A verdict whose news changed (its colour, or whom Tolvane answers) is
    // put in the row's notice, an object of role Notification that the
    // row's children do not hold; a new time or reason of the same colour
    // is not.
    void newsGoesToTheNotice_data()
    {
        QTest::addColumn<RowState>("before");
        QTest::addColumn<RowState>("after");
        QTest::addColumn<QString>("told"); // empty: the notice keeps what it held
        const RowState reachable = routerSays(reach(State::Forwarded, Protocol::Pcp));
        const RowState held = routerSays(reach(State::HeldByAnotherDevice));
        QTest::newRow("reachable, then not") << reachable << held
                                             << "Router: Not reachable: port 113 held by another device";
        QTest::newRow("not reachable, then reachable") << held << reachable << "Router: Reachable: IPv4 by PCP";
        // Both states are red, so this row shows that a change of scope is news without a change
        // of colour. The notice holds the full sentences and not the brief form.
        QTest::newRow("no one answered")
            << held << scoped(held, AnsweringScope::NoOne)
            << "Router: Answering: no one (the system refuses to list this machine's connections). Not reachable: "
               "port 113 held by another device";
        QTest::newRow("another reason, the same colour") << held << routerSays(reach(State::CarrierCannotForward))
                                                         << "";
        // Only the time of the next try differs. Announcing that would have a screen reader speak
        // up at each new attempt.
        QTest::newRow("another time") << routerSays(reach(State::NoRouter, Protocol::None, nullptr, QTime(10, 41)))
                                      << routerSays(reach(State::NoRouter, Protocol::None, nullptr, QTime(10, 42)))
                                      << "";
    }
    void newsGoesToTheNotice()
    {
        QFETCH(RowState, before);
        QFETCH(RowState, after);
        QFETCH(QString, told);
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        auto *row = form->findChild<StatusRow *>();
        QVERIFY(row);
        form->setStatus(FullStatus, before);
        // The first state may itself have been news to the fresh row, so what the notice holds is
        // read after it and not taken to be empty.
        const QString held = row->notice()->text();
        form->setStatus(FullStatus, after);
        QCOMPARE(row->notice()->text(), told.isEmpty() ? held : told);

        QAccessibleInterface *notice = QAccessible::queryAccessibleInterface(row->notice());
        QVERIFY(notice);
        QCOMPARE(notice->role(), QAccessible::Notification);
        QCOMPARE(notice->text(QAccessible::Name), row->notice()->text());
        QAccessibleInterface *rowInterface = QAccessible::queryAccessibleInterface(row);
        // Qt keeps one accessible interface for each object, so the pointers can be compared. The
        // notice names the row as its parent although, as the loop below checks, the row does not
        // list it as a child.
        QCOMPARE(notice->parent(), rowInterface);
        for (int i = 0; i < rowInterface->childCount(); ++i)
            QVERIFY(rowInterface->child(i) != notice);
    }
};

TOLVANE_TEST_CLASS(RouterRowTest)

} // namespace tolvane::test
#include "test_router_row.moc"
