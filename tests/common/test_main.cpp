#include "test_main.h"

#include <QApplication>
#include <QTest>

namespace tolvane::test {

static std::vector<Factory> &classes()
{
    static std::vector<Factory> all;
    return all;
}

bool registerClass(Factory factory)
{
    classes().push_back(std::move(factory));
    return true;
}

} // namespace tolvane::test

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int failed = 0;
    for (const auto &make : tolvane::test::classes()) {
        std::unique_ptr<QObject> testObject = make();
        failed += QTest::qExec(testObject.get(), argc, argv) != 0 ? 1 : 0;
    }
    return failed == 0 ? 0 : 1;
}
