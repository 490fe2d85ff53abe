// The status row that port mapping adds to the main window: one row pitch
// taller, the label and the field in the lower row's fonts, across the
// width; the verdict for each state, in its colour, cut to the row only at a
// word at both resolutions; the router's full text on hover, also while
// another window is active.
//
// The window is drawn at 192 DPI on the second screen that tests/app's
// offscreen configuration (screens.json) gives: Qt draws that resolution at
// a device pixel ratio of 2.

#include "test_main.h"

#include "app/colours.h"
#include "app/form1.h"
#include "app/router_reach.h"
#include "app/router_row.h"
#include "app/twips.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolTip>

#include <arpa/inet.h>
#include <memory>
#include <optional>

using namespace app;

Q_DECLARE_METATYPE(app::RowState)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

QLabel *label(const QWidget &window, const char *name)
{
    return window.findChild<QLabel *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

using State = FamilyReach::State;

FamilyReach reach(State state, const QString &protocol = {}, const QString &external = {}, QTime nextTry = {})
{
    FamilyReach family;
    family.state = state;
    family.protocol = protocol;
    family.externalAddress = external;
    family.nextTry = nextTry;
    return family;
}

RowState routerSays(std::optional<FamilyReach> ipv4, std::optional<FamilyReach> ipv6 = std::nullopt,
                std::optional<OutsideQuery> query = std::nullopt)
{
    RowState row;
    row.reachability = Reachability{std::move(ipv4), std::move(ipv6), std::move(query)};
    return row;
}

RowState scoped(RowState row, AnsweringScope scope)
{
    row.scope = scope;
    return row;
}

const QString FullStatus = QStringLiteral(
    "IPv4: port 113 forwarded by PCP, external address 100.64.7.9, renews at 10:52:11; the router's external "
    "address 100.64.7.9 is private: another router or the carrier's NAT stands in front, so the outside cannot "
    "reach port 113; IPv6 2001:db8:77::2: pinhole open by PCP, renews at 10:44:03");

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
    const QString start = shown.chopped(1);
    if (start.isEmpty() || !text.startsWith(start) || start.back().isSpace())
        return false;
    const QString rest = text.mid(start.size());
    return rest.startsWith(QLatin1Char(' ')) || (rest.size() > 1 && rest[0].isPunct() && rest[1] == QLatin1Char(' '));
}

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

class RouterRowTest : public QObject {
    Q_OBJECT

    // A main window with the row, shown at 96 DPI or on the 192 DPI screen.
    std::unique_ptr<Form1> shownWindow(int dpi)
    {
        auto form = std::make_unique<Form1>();
        form->showRouterRow();
        if (dpi == 192) {
            QScreen *screen = screenAt192Dpi();
            if (!screen)
                return nullptr;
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
        QVERIFY2(screenAt192Dpi(), "run with QT_QPA_PLATFORM=offscreen:configfile=tests/app/screens.json (as ctest does)");
    }

    void withoutItTheWindowHasNoRouterRow()
    {
        Form1 form;
        QVERIFY(!label(form, "Label9"));
        QVERIFY(!label(form, "Text7"));
        form.setRouterStatus(QStringLiteral("ignored"));
        form.setReachability(routerSays(reach(State::Forwarded, "PCP")).reachability.value());
        QCOMPARE(form.routerStatus(), QString());
        QVERIFY(!label(form, "Text7"));
    }

    void oneRowTallerInTheLowerRowsLook()
    {
        Form1 plain;
        Form1 form;
        form.showRouterRow();
        const int dpiY = form.logicalDpiY();
        QCOMPARE(form.width(), plain.width());
        QCOMPARE(form.height(), twips::toPixels(1968 + 360, dpiY));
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
        QCOMPARE(caption->y(), twips::toPixels(1920, dpiY));
        QCOMPARE(caption->height(), ourPortLabel->height());
        QCOMPARE(field->y(), caption->y());
        QCOMPARE(field->x(), ourPort->x());
        QCOMPARE(field->geometry().right(), fromAddress->geometry().right());
        QVERIFY(form.rect().contains(field->geometry()));
        QCOMPARE(caption->font(), ourPortLabel->font());
        QCOMPARE(field->font(), ourPort->font());
        QCOMPARE(caption->palette().color(QPalette::WindowText), ourPortLabel->palette().color(QPalette::WindowText));
        QCOMPARE(caption->palette().color(QPalette::Window), ourPortLabel->palette().color(QPalette::Window));
        QCOMPARE(field->palette().color(QPalette::Window), ourPort->palette().color(QPalette::Window));

        // The rest of the window is where it was.
        for (const char *name : {"Text1", "Text5", "Text6", "Label3", "Command1", "Picture1"}) {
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
        const OutsideQuery query{QTime(10, 38, 12), QStringLiteral("203.0.113.5")};
        const AnsweringScope peers = AnsweringScope::ConnectedServers;
        struct Row {
            const char *name;
            RowState state;
            const char *verdict;
            QString outsideQuery;
            QColor colour;
        };
        const Row rows[] = {
            {"both families by PCP", routerSays(reach(State::Forwarded, "PCP"), reach(State::Forwarded, "PCP")),
             "Reachable: IPv4 by PCP, IPv6 by PCP", {}, Green},
            {"IPv4 alone, by NAT-PMP", routerSays(reach(State::Forwarded, "NAT-PMP")), "Reachable: IPv4 by NAT-PMP", {},
             Green},
            {"with the last outside query", routerSays(reach(State::Forwarded, "UPnP IGD"), std::nullopt, query),
             "Reachable: IPv4 by UPnP IGD", "Last outside query 10:38 from 203.0.113.5", Green},
            {"another NAT in front", routerSays(reach(State::BehindAnotherNat, "PCP", "100.64.7.9")),
             "Not reachable: another NAT in front (100.64.7.9)", {}, Red},
            {"held by another device, both families",
             routerSays(reach(State::HeldByAnotherDevice), reach(State::HeldByAnotherDevice)),
             "Not reachable: port 113 held by another device", {}, Red},
            {"the carrier's NAT", routerSays(reach(State::CarrierCannotForward)),
             "Not reachable: the carrier's NAT cannot forward port 113", {}, Red},
            {"no router answered", routerSays(reach(State::NoRouterAnswered, {}, {}, at1041)),
             "No router answered; asking again at 10:41", {}, Yellow},
            {"no network", routerSays(reach(State::NoNetwork), reach(State::NoNetwork)),
             "No network: asking again when the network changes", {}, Yellow},
            {"lease ended", routerSays(reach(State::LeaseEnded, {}, {}, at1041)),
             "Not reachable: the lease ran out; asking again at 10:41", {}, Red},
            {"refused", routerSays(reach(State::Refused, {}, {}, at1041)),
             "Not reachable: the router refused; asking again at 10:41", {}, Red},
            {"granted for no time", routerSays(reach(State::NoLifetime, {}, {}, at1041)),
             "Not reachable: the router granted no time; asking again at 10:41", {}, Red},
            {"IPv6 pinholes only by PCP", routerSays(std::nullopt, reach(State::PinholeNeedsPcp)),
             "Not reachable: the router opens pinholes only above port 1024", {}, Red},
            {"asking", routerSays(reach(State::Asking), reach(State::Asking)), "Asking the router", {}, Yellow},
            {"nothing asked yet", routerSays(std::nullopt), "Asking the router", {}, Yellow},
            {"IPv6 reachable, IPv4 behind another NAT",
             routerSays(reach(State::BehindAnotherNat, "PCP", "100.64.7.9"), reach(State::Forwarded, "PCP"), query),
             "Reachable: IPv6 by PCP. IPv4 not reachable: another NAT in front (100.64.7.9)",
             "Last outside query 10:38 from 203.0.113.5", Green},
            {"each family its own failure",
             routerSays(reach(State::NoRouterAnswered, {}, {}, at1041), reach(State::HeldByAnotherDevice)),
             "IPv4 no router answered; asking again at 10:41. IPv6 not reachable: port 113 held by another device",
             {}, Yellow},
            {"only connected servers, no router", scoped({}, peers),
             "Answering: only servers your own programs connected to", {}, Green},
            {"everyone, no router", scoped({}, AnsweringScope::Everyone), "Answering: everyone", {}, Green},
            {"no one", scoped({}, AnsweringScope::NoOne),
             "Answering: no one (the system refuses to list this machine's connections)", {}, Red},
            {"no one outweighs the router", scoped(routerSays(reach(State::Forwarded, "PCP")), AnsweringScope::NoOne),
             "Answering: no one (the system refuses to list this machine's connections). Reachable: IPv4 by PCP",
             {}, Red},
            {"the router before the scope", scoped(routerSays(reach(State::Forwarded, "PCP")), peers),
             "Reachable: IPv4 by PCP", {}, Green},
        };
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

        const Verdict said = verdictFor(state);
        QCOMPARE(said.sentences, verdict);
        QCOMPARE(said.outsideQuery, outsideQuery);
        QCOMPARE(colours::fromStored(colourOf(said.colour)), colour);

        const std::unique_ptr<Form1> form = shownWindow(dpi);
        QVERIFY(form);
        QLabel *row = label(*form, "Text7");
        QCOMPARE(row->devicePixelRatioF(), dpi / 96.0);
        // The router's words come with its state; without the router, none.
        const QString fullStatus = state.reachability ? FullStatus : QString();
        form->setRouterStatus(fullStatus);
        if (state.reachability)
            form->setReachability(*state.reachability);
        if (state.scope)
            form->setAnsweringScope(*state.scope);

        const QString whole = outsideQuery.isEmpty() ? verdict : verdict + QStringLiteral(". ") + outsideQuery;
        const QString shown = row->text();
        QVERIFY2(QFontMetricsF(row->font(), row).horizontalAdvance(shown) <= row->contentsRect().width(),
                 qPrintable(shown));
        const QString timeOnly = outsideQuery.section(QStringLiteral(" from "), 0, 0);
        QVERIFY2(shown == whole || shown == verdict || (!outsideQuery.isEmpty() && shown == verdict + ". " + timeOnly)
                     || isCutAtWord(shown, verdict),
                 qPrintable(shown));
        QCOMPARE(row->palette().color(QPalette::WindowText), colour);
        // The tip holds the router's words, or else the verdict where it is cut.
        QCOMPARE(row->toolTip(), !fullStatus.isEmpty() ? fullStatus : shown == whole ? QString() : whole);
        QAccessibleInterface *exposed = QAccessible::queryAccessibleInterface(row);
        QCOMPARE(exposed->text(QAccessible::Name), QStringLiteral("Router: ") + whole);
        QCOMPARE(exposed->text(QAccessible::Description), fullStatus);
    }

    // A short verdict leaves room for the last outside query, a longer one
    // for its time; a verdict that must be cut, for none.
    void outsideQueryOnlyWhereRoomIsLeft()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        const OutsideQuery query{QTime(10, 38), QStringLiteral("203.0.113.5")};
        form->setReachability(routerSays(reach(State::Forwarded, "PCP"), std::nullopt, query).reachability.value());
        QCOMPARE(label(*form, "Text7")->text(),
                 QStringLiteral("Reachable: IPv4 by PCP. Last outside query 10:38 from 203.0.113.5"));
        form->setReachability(
            routerSays(reach(State::Forwarded, "PCP"), reach(State::Forwarded, "PCP"), query).reachability.value());
        QCOMPARE(label(*form, "Text7")->text(),
                 QStringLiteral("Reachable: IPv4 by PCP, IPv6 by PCP. Last outside query 10:38"));
        form->setReachability(
            routerSays(reach(State::NoRouterAnswered, {}, {}, QTime(10, 41)), reach(State::HeldByAnotherDevice), query)
                .reachability.value());
        const QString shown = label(*form, "Text7")->text();
        QVERIFY2(shown.endsWith(QChar(0x2026)) && !shown.contains(QStringLiteral("outside")), qPrintable(shown));
    }

    // Whatever the width, the longest start that ends at a word and fits.
    void fitAtWordCutsAtTheLastWordThatFits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("verdict") << QStringLiteral("Not reachable: another NAT in front (100.64.7.9)");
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
            const qsizetype nextGap = text.indexOf(QLatin1Char(' '), kept + 1);
            if (nextGap > 0) {
                QString longer = text.left(nextGap);
                while (!longer.isEmpty() && QStringLiteral(",;:.( ").contains(longer.back()))
                    longer.chop(1);
                longer += QChar(0x2026);
                QVERIFY2(longer.size() <= fitted.size() || metrics.horizontalAdvance(longer) > width,
                         qPrintable(longer));
            }
            QVERIFY2(fitted.size() >= previous.size(), qPrintable(fitted + " after " + previous));
            previous = fitted;
        }
        QVERIFY(!previous.isEmpty() || !text.contains(QLatin1Char(' ')));
    }

    // Until the router's state is given, the row shows its words, cut at a
    // word, and claims no verdict's colour from them.
    void routerTextUntilItsStateIsGiven()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        QLabel *row = label(*form, "Text7");
        QCOMPARE(row->text(), QStringLiteral("Asking the router"));
        QCOMPARE(row->palette().color(QPalette::WindowText), Yellow);

        form->setRouterStatus(FullStatus);
        QCOMPARE(form->routerStatus(), FullStatus);
        QVERIFY2(isCutAtWord(row->text(), FullStatus), qPrintable(row->text()));
        QCOMPARE(row->palette().color(QPalette::WindowText), Cyan);
        QCOMPARE(row->toolTip(), FullStatus);

        form->setReachability(routerSays(reach(State::BehindAnotherNat, "PCP", "100.64.7.9")).reachability.value());
        QCOMPARE(row->text(), QStringLiteral("Not reachable: another NAT in front (100.64.7.9)"));
        QCOMPARE(row->palette().color(QPalette::WindowText), Red);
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
        form->setRouterStatus(noOne);
        form->setAnsweringScope(AnsweringScope::NoOne);
        QVERIFY2(isCutAtWord(row->text(), noOne), qPrintable(row->text()));
        QCOMPARE(row->palette().color(QPalette::WindowText), Red);
        QCOMPARE(row->toolTip(), noOne);
    }

    // Hovering the row shows the full text, even while another window is
    // the active one.
    void toolTipOnHoverWithoutFocus()
    {
        const std::unique_ptr<Form1> form = shownWindow(96);
        QVERIFY(form);
        form->setRouterStatus(FullStatus);
        QWidget other;
        other.setGeometry(600, 500, 100, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!form->isActiveWindow());

        QLabel *row = label(*form, "Text7");
        QTest::mouseMove(row, QPoint(10, row->height() / 2));
        QTest::mouseMove(row, QPoint(12, row->height() / 2));
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), FullStatus);
        QToolTip::hideText();
    }

    // The router's answer, as the row tells it; none once the exit began.
    void routersAnswerAsTheRowTellsIt_data()
    {
        using Router = router::Reachability;
        QTest::addColumn<Router>("answer");
        QTest::addColumn<std::optional<QString>>("verdict");
        QTest::addColumn<QString>("outsideQuery");

        const auto part = [](Router::State state, Router::Protocol protocol = Router::Protocol::None,
                             const char *external = nullptr, std::optional<QDateTime> nextTry = std::nullopt) {
            Router::Part made;
            made.state = state;
            made.protocol = protocol;
            if (external)
                made.externalAddress = address(external);
            made.nextTry = nextTry;
            return made;
        };
        const auto answer = [](Router::Part ipv4, Router::Part ipv6 = {}) {
            Router made;
            made.ipv4 = ipv4;
            made.ipv6 = ipv6;
            return made;
        };
        const QDateTime at1041(QDate(2026, 12, 20), QTime(10, 41, 30));
        using S = Router::State;
        using P = Router::Protocol;

        QTest::newRow("IPv4 by PCP, no global IPv6 address")
            << answer(part(S::Forwarded, P::Pcp)) << std::optional<QString>("Reachable: IPv4 by PCP") << QString();
        QTest::newRow("IPv6 by PCP, IPv4 behind another NAT")
            << answer(part(S::BehindAnotherNat, P::Pcp, "100.64.7.9"), part(S::Forwarded, P::Pcp))
            << std::optional<QString>("Reachable: IPv6 by PCP. IPv4 not reachable: another NAT in front (100.64.7.9)")
            << QString();
        QTest::newRow("by NAT-PMP and UPnP IGD")
            << answer(part(S::Forwarded, P::NatPmp), part(S::Forwarded, P::Upnp))
            << std::optional<QString>("Reachable: IPv4 by NAT-PMP, IPv6 by UPnP IGD") << QString();
        QTest::newRow("no router, asked again")
            << answer(part(S::NoRouter, P::None, nullptr, at1041))
            << std::optional<QString>("No router answered; asking again at 10:41") << QString();
        QTest::newRow("no network")
            << answer(part(S::NoNetwork), part(S::NoNetwork))
            << std::optional<QString>("No network: asking again when the network changes") << QString();
        QTest::newRow("pinholes need PCP")
            << answer(part(S::Forwarded, P::Upnp), part(S::UpnpPinholeNeedsPcp))
            << std::optional<QString>(
                   "Reachable: IPv4 by UPnP IGD. IPv6 not reachable: the router opens pinholes only above port 1024")
            << QString();
        Router queried = answer(part(S::Forwarded, P::Pcp));
        queried.lastOutsideQueryAt = QDateTime(QDate(2026, 12, 20), QTime(10, 38, 12));
        queried.lastOutsideQueryFrom = address("203.0.113.5");
        QTest::newRow("with the last outside query")
            << queried << std::optional<QString>("Reachable: IPv4 by PCP")
            << QStringLiteral("Last outside query 10:38 from 203.0.113.5");
        QTest::newRow("the router refused to delete it")
            << answer(part(S::Deleted), part(S::DeleteRefused)) << std::optional<QString>() << QString();
    }
    void routersAnswerAsTheRowTellsIt()
    {
        QFETCH(router::Reachability, answer);
        QFETCH(std::optional<QString>, verdict);
        QFETCH(QString, outsideQuery);
        const std::optional<Reachability> row = rowReachabilityOf(answer);
        QCOMPARE(row.has_value(), verdict.has_value());
        if (!row)
            return;
        const Verdict said = verdictFor(RowState{row, std::nullopt});
        QCOMPARE(said.sentences, *verdict);
        QCOMPARE(said.outsideQuery, outsideQuery);
    }

private:
    static net::PeerAddress address(const char *text)
    {
        net::PeerAddress made;
        made.family = AF_INET;
        ::inet_pton(AF_INET, text, made.bytes.data());
        return made;
    }
};

TOLVANE_TEST_CLASS(RouterRowTest)

} // namespace tolvane::test
#include "test_router_row.moc"
