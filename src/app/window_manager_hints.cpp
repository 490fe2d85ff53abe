/*
 * Talks to the X server over the xcb connection Qt already holds, for window states the window
 * manager acts on. Each call fetches the connection, turns property names into atoms, then either
 * rewrites a property on the window itself or sends a message to its root; nothing is kept between
 * calls. Without an X11 connection, or without an atom for the property, a call returns having
 * changed nothing. Builds without xcb get empty bodies under the same signatures, so callers need
 * no platform check.
 */
#include "app/window_manager_hints.h"

#include <QGuiApplication>
#include <QWidget>

#if defined(TOLVANE_HAVE_XCB) && QT_CONFIG(xcb)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace app {

namespace {

// xcb allocates its replies with malloc and leaves them to the caller, so they must go to free,
// not delete.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};

xcb_connection_t *x11Connection()
{
    // The interface is null when Qt runs on another platform plugin, such as Wayland, even in a
    // build that has xcb.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    // The 0 (only_if_exists) lets the server create a name it does not know yet, so NONE comes
    // back only when the request fails.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::uint16_t(qstrlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The Motif window manager hints: which of the fields that follow count,
// then the allowed functions and the decorations, as bit sets.
enum MotifHintsField { MotifFlags, MotifFunctions, MotifDecorations, MotifInputMode, MotifStatus, MotifFieldCount };
constexpr std::uint32_t MotifFunctionsGiven = 1u << 0;
constexpr std::uint32_t MotifDecorationsGiven = 1u << 1;

// A client asks for a change of _NET_WM_STATE by a message to the root
// window, which the window manager alone receives.
enum NetWmStateAction : std::uint32_t { NetWmStateRemove = 0 };
constexpr std::uint32_t SourceIsApplication = 1;

} // namespace

void keepOffTaskbar(QWidget *window)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return;
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t wanted[] = {internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    if (state == XCB_ATOM_NONE)
        return;

    // Keep whatever else the state holds; Qt merges its own atoms in the
    // same way when it maps the window.
    std::vector<xcb_atom_t> atoms;
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, FreeReply> reply(xcb_get_property_reply(connection, cookie, nullptr));
    // A window without the property answers with format 0 and no type; the list then starts empty.
    if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
        const auto *held = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
        // The value's length is in bytes: 8 bytes are two atoms.
        atoms.assign(held, held + xcb_get_property_value_length(reply.get()) / sizeof(xcb_atom_t));
    }
    for (xcb_atom_t atom : wanted) {
        // Held atoms are not added twice: a state with only SKIP_TASKBAR gains just SKIP_PAGER,
        // and a repeated call adds nothing.
        if (atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) == atoms.end())
            atoms.push_back(atom);
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, std::uint32_t(atoms.size()),
                        atoms.data());
}

void allowNoWindowFunctions(QWidget *window)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return;
    const xcb_atom_t motifHints = internAtom(connection, "_MOTIF_WM_HINTS");
    if (motifHints == XCB_ATOM_NONE)
        return;
    std::uint32_t hints[MotifFieldCount] = {};
    // A field marked as given but left zero means "none"; unmarked, it would be ignored and the
    // window manager's defaults would stand.
    hints[MotifFlags] = MotifFunctionsGiven | MotifDecorationsGiven; // and both empty
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), motifHints, motifHints, 32,
                        MotifFieldCount, hints);
}

void dropShadedAndBelow(QWidget *window)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return;
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    if (state == XCB_ATOM_NONE)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window->winId());
    message.type = state;
    message.data.data32[0] = NetWmStateRemove;
    // One message has room for two states, so a single request drops both.
    message.data.data32[1] = internAtom(connection, "_NET_WM_STATE_SHADED");
    message.data.data32[2] = internAtom(connection, "_NET_WM_STATE_BELOW");
    message.data.data32[3] = SourceIsApplication;
    // The root of the window's own screen, which need not be the first.
    std::unique_ptr<xcb_get_geometry_reply_t, FreeReply> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, message.window), nullptr));
    if (!geometry)
        return;
    xcb_send_event(connection, 0, geometry->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    // xcb buffers requests; without the flush the message could wait until something else sends
    // the buffer.
    xcb_flush(connection);
}

} // namespace app

#else

namespace app {

void keepOffTaskbar(QWidget *)
{
}

void allowNoWindowFunctions(QWidget *)
{
}

void dropShadedAndBelow(QWidget *)
{
}

} // namespace app

#endif
