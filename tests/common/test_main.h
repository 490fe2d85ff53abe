#pragma once
// One test executable per layer runs several Qt Test classes, each in its
// own file: a file registers its class with TOLVANE_TEST_CLASS and the shared
// main (test_main.cpp) runs them all, failing if any fails.

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

namespace tolvane::test {

using Factory = std::function<std::unique_ptr<QObject>()>;
bool registerClass(Factory factory);

} // namespace tolvane::test

#define TOLVANE_TEST_CLASS(Class)                                                   \
    static const bool tolvaneRegistered##Class =                                    \
        tolvane::test::registerClass([] { return std::make_unique<Class>(); });
