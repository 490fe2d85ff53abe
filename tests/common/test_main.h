#pragma once
// One test executable per layer holds several Qt Test classes, each in its
// own file: a file registers its class with TOLVANE_TEST_CLASS and the shared
// main (test_main.cpp) runs them, failing if any fails.
//
// The command line is Qt Test's, for every class at once:
//
//   test_x                       runs every class
//   test_x f g:row               runs the functions named (a data row after
//                                the colon), in whichever classes hold them
//   test_x -class NameTest ...   runs only that class (repeatable), all of
//                                its functions or those named
//   test_x -functions            lists what can be run (-datatags, with
//                                the data rows)
//
// Qt Test's own options (-v2, -o, -maxwarnings N, ...) go to each class
// run. A function that no chosen class holds, or a class that is not
// registered, is refused with one line on stderr and exit status 1.

#include <QObject>

#include <functional>
#include <memory>

namespace tolvane::test {

using Factory = std::function<std::unique_ptr<QObject>()>;
bool registerClass(const QMetaObject &type, Factory factory);

} // namespace tolvane::test

#define TOLVANE_TEST_CLASS(Class)                                                                                      \
    static const bool tolvaneRegistered##Class =                                                                       \
        tolvane::test::registerClass(Class::staticMetaObject, [] { return std::make_unique<Class>(); });
