/*
 * Settles QT_QPA_PLATFORM by walking a short table of displays in order of preference. Each
 * display whose variable is filled must pass a plugin check and then a probe, and both outcomes
 * come down to one string: empty for usable, otherwise the reason. The usable platforms are joined
 * into the variable; the reasons are reported only when none is usable.
 */
#include "app/display_platform.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(TOLVANE_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace app {

namespace {

// Where Qt looks for a platform plugin, in its own order.
QStringList platformPluginFolders()
{
    // The first variable names the plugin folder itself, while the other paths are parents that
    // get "/platforms" appended: QT_PLUGIN_PATH=/a:/b yields /a/platforms and /b/platforms.
    QStringList folders;
    const QString platformPath = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!platformPath.isEmpty())
        folders << platformPath;
    for (const QString &path : qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts))
        folders << path + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    return folders;
}

bool pluginInstalled(const QStringList &fileNames)
{
    // One file name found in one folder is enough; the names are alternatives, not a set.
    for (const QString &folder : platformPluginFolders())
        for (const QString &name : fileNames)
            if (QFileInfo(folder + QLatin1Char('/') + name).isFile())
                return true;
    return false;
}

// Empty when the compositor's socket accepts a connection; else why not.
QString waylandProblem(const QByteArray &display)
{
    // A relative name lies in the runtime folder, as libwayland finds it.
    QByteArray path = display;
    // "wayland-0" with a runtime folder of /run/user/1000 becomes /run/user/1000/wayland-0. An
    // absolute path is used as given, and the runtime folder is then not needed.
    if (!path.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return QStringLiteral("XDG_RUNTIME_DIR is not set");
        path = runtime + '/' + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because one byte must stay free for the terminating zero. The copy
    // below does not write it; the zero-initialised structure supplies it.
    if (std::size_t(path.size()) >= sizeof address.sun_path)
        return QStringLiteral("the socket path is too long");
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (connected)
        return {};
    // Both values go into a single arg() call, so a "%2" inside the path is not taken for a
    // placeholder.
    return QStringLiteral("cannot connect to %1: %2")
        .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(error)));
}

// Empty when the X server accepts a connection; else why not.
QString x11Problem(const QByteArray &display)
{
#if defined(TOLVANE_HAVE_XCB)
    // xcb_connect returns a connection object even on failure, so the error is read from it, and
    // it must be disconnected either way, after the reading.
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0)
        return QStringLiteral("cannot open the X display");
#else
    // Built without xcb, no probe is made, and the display counts as usable once its plugin is
    // found.
    Q_UNUSED(display)
#endif
    return {};
}

struct Candidate {
    const char *variable;
    const char *platform;
    QStringList pluginFiles;
    QString (*displayProblem)(const QByteArray &display);
};

} // namespace

bool chooseDisplayPlatform(std::ostream &diagnostics)
{
    // A variable that is set but empty also ends the choice here.
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return qgetenv("QT_QPA_PLATFORM") == "offscreen";

    const Candidate candidates[] = {
        {"WAYLAND_DISPLAY",
         "wayland",
         {QStringLiteral("libqwayland-generic.so"), QStringLiteral("libqwayland-egl.so")},
         waylandProblem},
        {"DISPLAY", "xcb", {QStringLiteral("libqxcb.so")}, x11Problem},
    };
    QStringList usable;
    QStringList problems;
    for (const Candidate &candidate : candidates) {
        const QByteArray display = qgetenv(candidate.variable);
        // An unset or empty variable leaves no entry in `problems`, which is how "no display
        // found" is told apart from displays that failed.
        if (display.isEmpty())
            continue;
        const QString named =
            QStringLiteral("%1=%2").arg(QLatin1String(candidate.variable), QString::fromLocal8Bit(display));
        QString problem =
            pluginInstalled(candidate.pluginFiles)
                ? candidate.displayProblem(display)
                : QStringLiteral("Qt's %1 platform plugin is not installed").arg(QLatin1String(candidate.platform));
        if (problem.isEmpty())
            usable << QLatin1String(candidate.platform);
        else
            problems << named + QStringLiteral(": ") + problem;
    }
    // With both displays usable the value is "wayland;xcb", in table order; a problem with the
    // other display goes unreported.
    if (!usable.isEmpty()) {
        // Qt tries them in turn should the first fail after all.
        qputenv("QT_QPA_PLATFORM", usable.join(QLatin1Char(';')).toLatin1());
        return false;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString why = problems.isEmpty()
                            ? QStringLiteral("no display found")
                            : QStringLiteral("no usable display (%1)").arg(problems.join(QStringLiteral("; ")));
    // Whether port 113 is served is told once the listener listens, not here.
    diagnostics << why.toStdString() << "; running headless on the offscreen platform." << std::endl;
    return true;
}

} // namespace app
