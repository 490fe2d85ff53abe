// What a screen reader meets, read through Qt's QAccessible interfaces as
// an assistive technology reads them: each window's children in the order
// its rows read, their roles and names; the question mark's press action;
// no line, frame or icon; the status once.

#include "test_main.h"

#include "app/form1.h"
#include "app/form2.h"
#include "app/status_row.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>
#include <QTextEdit>

#include <memory>

using namespace app;

using ident::DisplayField;

Q_DECLARE_METATYPE(DisplayField)

namespace {

struct Element {
    QAccessible::Role role;
    QString name;
    QObject *object;
};

QList<Element> childrenOf(QObject *window)
{
    QList<Element> elements;
    QAccessibleInterface *tree = QAccessible::queryAccessibleInterface(window);
    for (int i = 0; i < tree->childCount(); ++i) {
        QAccessibleInterface *child = tree->child(i);
        elements << Element{child->role(), child->text(QAccessible::Name), child->object()};
    }
    return elements;
}

// Every element under `window`, depth first.
QList<QAccessibleInterface *> wholeTree(QObject *window)
{
    QList<QAccessibleInterface *> all;
    QList<QAccessibleInterface *> pending{QAccessible::queryAccessibleInterface(window)};
    while (!pending.isEmpty()) {
        QAccessibleInterface *next = pending.takeFirst();
        all << next;
        for (int i = 0; i < next->childCount(); ++i)
            pending << next->child(i);
    }
    return all;
}

QStringList names(const QList<Element> &elements)
{
    QStringList result;
    for (const Element &element : elements)
        result << element.name;
    return result;
}

} // namespace

namespace tolvane::test {

class AccessibilityTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Form1> form;

private slots:
    void init() { form = std::make_unique<Form1>(); }
    void cleanup() { form.reset(); }

    // Row by row, left to right; each value with its caption, an empty one
    // as "none".
    void mainWindowReadsRowByRow()
    {
        form->showRouterRow();
        form->setCaption(DisplayField::UserName, QString::fromLatin1("Jos\xC3\xA9"));
        form->setCaption(DisplayField::LocalAddress, QStringLiteral("127.0.0.1"));
        const QStringList expected{
            "Tolvane",
            "Our IP: 127.0.0.1",
            "About Tolvane",
            QString::fromUtf8("User Name: Jos\u00E9"),
            "Leave Tolvane",
            "Hits: 0",
            "Last Connect",
            "Our Port: none",
            "Their Port: none",
            "From IP: none",
            "Router: Asking the router",
        };
        // Captions are drawn, and named, at most once per refresh interval.
        QTRY_COMPARE(names(childrenOf(form.get())), expected);
        const QList<Element> children = childrenOf(form.get());
        QCOMPARE(children[2].role, QAccessible::Button);
        QCOMPARE(children[4].role, QAccessible::Button);
        for (int i : {0, 1, 3, 5, 6, 7, 8, 9, 10})
            QCOMPARE(children[i].role, QAccessible::StaticText);
    }

    // A value's name follows its caption as the field changes.
    void valueNamesFollowTheirFields_data()
    {
        QTest::addColumn<DisplayField>("field");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("name");
        QTest::newRow("our port") << DisplayField::OurPort << "6191" << "Our Port: 6191";
        QTest::newRow("their port") << DisplayField::TheirPort << "23" << "Their Port: 23";
        QTest::newRow("from address") << DisplayField::FromAddress << "Coming Soon" << "From IP: Coming Soon";
        QTest::newRow("hits") << DisplayField::Hits << "12" << "Hits: 12";
        QTest::newRow("hits emptied") << DisplayField::Hits << "" << "Hits: none";
    }
    void valueNamesFollowTheirFields()
    {
        QFETCH(DisplayField, field);
        QFETCH(QString, caption);
        QFETCH(QString, name);
        form->setCaption(field, caption);
        QWidget *label = form->findChild<QWidget *>(QStringLiteral("Text%1").arg(int(field)));
        QTRY_COMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), name);
    }

    // The question mark is a button whose press opens the About window; Tab
    // reaches it named.
    void questionMarkIsAPressableButton()
    {
        QWidget *picture = form->findChild<QWidget *>(QStringLiteral("Picture1"));
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(picture);
        QCOMPARE(button->role(), QAccessible::Button);
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("About Tolvane"));
        QVERIFY(button->state().focusable);
        QAccessibleActionInterface *actions = button->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        QVERIFY(!form->aboutWindow());
        actions->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(form->aboutWindow());
        QVERIFY(form->aboutWindow()->isVisible());
    }

    // Lines, the icon, the frame and the captions that the values carry are
    // not in either tree.
    void onlyWhatReadsIsInTheTree_data()
    {
        QTest::addColumn<bool>("about");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("main window") << false
                                     << QStringList{"Line1", "Line2", "Image1", "Label1", "Label4", "Label5",
                                                    "Label6", "Label7", "Label8", "Label9"};
        QTest::newRow("About window") << true << QStringList{"Frame1"};
    }
    void onlyWhatReadsIsInTheTree()
    {
        QFETCH(bool, about);
        QFETCH(QStringList, absent);
        form->showRouterRow();
        QObject *window = form.get();
        if (about) {
            QAccessible::queryAccessibleInterface(form->findChild<QWidget *>(QStringLiteral("Picture1")))
                ->actionInterface()
                ->doAction(QAccessibleActionInterface::pressAction());
            window = form->aboutWindow();
        }
        const QList<QAccessibleInterface *> all = wholeTree(window);
        for (QAccessibleInterface *element : all) {
            QVERIFY2(!absent.contains(element->object()->objectName()), qPrintable(element->object()->objectName()));
            QVERIFY(element->role() != QAccessible::Border);
        }
    }

    // The About window reads its name, then the text box, named for what
    // it is, and the About text once, from its text: neither the name nor
    // the description repeats it.
    void aboutWindowReadsItsTextOnce()
    {
        Form2 about;
        const QList<Element> children = childrenOf(&about);
        QCOMPARE(children.size(), 2);
        QCOMPARE(children[0].name, QStringLiteral("Tolvane"));
        auto *text = about.findChild<QTextEdit *>(QStringLiteral("Text1"));
        QCOMPARE(children[1].object, text);
        QCOMPARE(children[1].name, QStringLiteral("About Tolvane"));
        QAccessibleInterface *box = QAccessible::queryAccessibleInterface(text);
        QVERIFY(box->state().readOnly);
        QAccessibleTextInterface *content = box->textInterface();
        QVERIFY(content);
        const QString read = content->text(0, content->characterCount());
        QVERIFY(read.contains(QStringLiteral("ident server")));
        const QString firstLine = read.section(QLatin1Char('\n'), 0, 0).trimmed();
        for (QAccessible::Text kind : {QAccessible::Name, QAccessible::Description})
            QVERIFY2(!box->text(kind).contains(firstLine), qPrintable(box->text(kind)));
    }

    // The status is said once: the row's name has the verdict and its
    // description the router's words; nothing else in the tree has either.
    void statusExposedOnce()
    {
        form->showRouterRow();
        const QString status = QStringLiteral("IPv4: port 113 forwarded by PCP, external address 11.0.113.1");
        RowState state;
        state.reachability.emplace();
        state.reachability->ipv4.state = router::Reachability::State::Forwarded;
        state.reachability->ipv4.protocol = router::Reachability::Protocol::Pcp;
        form->setStatus(status, state);
        int naming = 0;
        int describing = 0;
        for (QAccessibleInterface *element : wholeTree(form.get())) {
            for (QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value}) {
                const QString text = element->text(kind);
                naming += text.contains(QStringLiteral("Reachable: IPv4 by PCP")) ? 1 : 0;
                describing += text.contains(status) ? 1 : 0;
            }
        }
        QCOMPARE(naming, 1);
        QCOMPARE(describing, 1);
    }
};

TOLVANE_TEST_CLASS(AccessibilityTest)

} // namespace tolvane::test

#include "test_accessibility.moc"
