// Two small test classes under the shared main, for test_main_cases.sh to
// run as a developer does: one function alone, one class alone, the list.
// SecondTest::fails fails, so a run that reaches it when it was not asked
// for shows that more ran than was named.

#include "test_main.h"

#include <QTest>

namespace tolvane::test {

class FirstTest : public QObject {
    Q_OBJECT
private slots:
    void passes() { QVERIFY(true); }
    void shared() { QVERIFY(true); }
    void rows_data()
    {
        QTest::addColumn<int>("value");
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
    }
    void rows()
    {
        QFETCH(int, value);
        QVERIFY(value == 1);
    }
};

class SecondTest : public QObject {
    Q_OBJECT
private slots:
    void fails() { QFAIL("ran although not asked for"); }
    void shared() { QVERIFY(true); }
};

TOLVANE_TEST_CLASS(FirstTest)
TOLVANE_TEST_CLASS(SecondTest)

} // namespace tolvane::test

#include "test_main_fixture.moc"
