#include "test_main.h"

#include <QApplication>
#include <QMetaMethod>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tolvane::test {
namespace {

struct Registered {
    const QMetaObject *type;
    Factory make;
};

std::vector<Registered> &classes()
{
    static std::vector<Registered> all;
    return all;
}

// Qt Test's options that take the next argument as their value.
const QSet<QByteArray> OptionsWithValue{
    "-o",    "-eventdelay",   "-keydelay",      "-mousedelay", "-maxwarnings", "-repeat",
    "-seed", "-minimumvalue", "-minimumtotal", "-iterations", "-median",      "-perfcounter"};

// The functions Qt Test would run in the class, in their order: its private
// slots without parameters, apart from the fixtures and the data tables.
QList<QByteArray> testFunctions(const QMetaObject &type)
{
    static const QSet<QByteArray> Fixtures{"initTestCase", "cleanupTestCase", "init", "cleanup"};
    QList<QByteArray> names;
    for (int i = type.methodOffset(); i < type.methodCount(); ++i) {
        const QMetaMethod method = type.method(i);
        const QByteArray name = method.name();
        if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private
            && method.parameterCount() == 0 && !name.endsWith("_data") && !Fixtures.contains(name))
            names.append(name);
    }
    return names;
}

bool namedAs(const QMetaObject &type, const QByteArray &name)
{
    const QByteArray full = type.className();
    return full == name || full.endsWith("::" + name);
}

struct Selection {
    QList<QByteArray> options;   // passed to every class run
    QList<QByteArray> functions; // "name" or "name:row"
    QList<QByteArray> classNames;
    bool help = false;
    bool listFunctions = false;
    bool listDataTags = false;
};

Selection readArguments(int argc, char **argv)
{
    Selection selection;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument = argv[i];
        if (argument == "-class") {
            // An empty name matches no class, so a missing one is refused.
            selection.classNames.append(i + 1 < argc ? argv[++i] : "");
        } else if (argument == "-functions") {
            selection.listFunctions = true;
        } else if (argument.startsWith('-')) {
            selection.help = selection.help || argument == "-help";
            selection.listDataTags = selection.listDataTags || argument == "-datatags";
            selection.options.append(argument);
            if (OptionsWithValue.contains(argument) && i + 1 < argc)
                selection.options.append(argv[++i]);
        } else {
            selection.functions.append(argument);
        }
    }
    return selection;
}

int refuse(const QByteArray &complaint)
{
    std::fprintf(stderr, "%s (-functions lists what can be run)\n", complaint.constData());
    return 1;
}

// Qt Test lists a class's functions and then ends the process; all the
// chosen classes' are wanted, in Qt Test's form.
void printFunctions(const std::vector<const Registered *> &chosen)
{
    for (const Registered *entry : chosen)
        for (const QByteArray &name : testFunctions(*entry->type))
            std::printf("%s()\n", name.constData());
}

int runClass(const Registered &entry, const QList<QByteArray> &arguments)
{
    std::vector<char *> argv;
    argv.reserve(std::size_t(arguments.size()) + 1);
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    std::unique_ptr<QObject> testObject = entry.make();
    return QTest::qExec(testObject.get(), int(argv.size()) - 1, argv.data());
}

// Qt Test ends the process once it has listed a class's data rows, so each
// class lists its own in a child.
int runClassInChild(const Registered &entry, const QList<QByteArray> &arguments)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
        std::_Exit(runClass(entry, arguments));
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

bool registerClass(const QMetaObject &type, Factory factory)
{
    classes().push_back({&type, std::move(factory)});
    return true;
}

} // namespace tolvane::test

int main(int argc, char **argv)
{
    using namespace tolvane::test;
    // Run by hand without a display, Qt would abort looking for one; CTest
    // picks the offscreen platform, and so does a run by hand.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Selection selection = readArguments(argc, argv);

    std::vector<const Registered *> chosen;
    for (const QByteArray &name : selection.classNames) {
        const auto before = chosen.size();
        for (const Registered &entry : classes())
            if (namedAs(*entry.type, name))
                chosen.push_back(&entry);
        if (chosen.size() == before)
            return refuse("No test class '" + name + "' here");
    }
    if (selection.classNames.isEmpty())
        for (const Registered &entry : classes())
            chosen.push_back(&entry);
    // Qt Test's help is the same for every class, and it ends the process:
    // this main's own option goes before it.
    if (selection.help) {
        std::printf(" -class NAME : runs only the test class NAME (repeatable); function names\n"
                    "               then pick among its functions alone\n");
        chosen.resize(std::min<std::size_t>(chosen.size(), 1));
    }

    // Each function named goes to the chosen classes that hold it.
    std::vector<QList<QByteArray>> functionsOf(chosen.size());
    for (const QByteArray &function : selection.functions) {
        const QByteArray name = function.split(':').first();
        bool found = false;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (testFunctions(*chosen[i]->type).contains(name)) {
                functionsOf[i].append(function);
                found = true;
            }
        }
        if (!found)
            return refuse("Unknown test function: '" + name + "'");
    }

    if (selection.listFunctions) {
        printFunctions(chosen);
        return 0;
    }

    int failed = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        if (!selection.functions.isEmpty() && functionsOf[i].isEmpty())
            continue;
        const QList<QByteArray> arguments = QList<QByteArray>{argv[0]} + selection.options + functionsOf[i];
        const int status = selection.listDataTags ? runClassInChild(*chosen[i], arguments)
                                                  : runClass(*chosen[i], arguments);
        failed += status != 0 ? 1 : 0;
    }
    return failed == 0 ? 0 : 1;
}
