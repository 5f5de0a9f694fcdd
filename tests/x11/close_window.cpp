// Asks a window to close the way a window manager does when the user clicks its close box:
// a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent to the window itself.
//
//     ombrix_close_window WINDOW-ID
//
// WINDOW-ID is decimal or 0x hexadecimal, as xwininfo prints it; the display is $DISPLAY.
// Exits 0 once the X server has taken the message, 1 when it refused it, 2 on a wrong call.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Disconnect
{
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

// The atom of name, or XCB_ATOM_NONE when the server does not answer.
xcb_atom_t atomOf(xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie
        = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

int main(int argc, char* argv[])
{
    char* end = nullptr;
    const unsigned long window = argc == 2 ? std::strtoul(argv[1], &end, 0) : 0;
    if (argc != 2 || *end != '\0' || window == 0) {
        std::fprintf(stderr, "Usage: %s WINDOW-ID\n", argv[0]);
        return 2;
    }
    const std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(connection.get())) {
        std::fprintf(stderr, "Cannot connect to the X display \"%s\"\n", std::getenv("DISPLAY"));
        return 1;
    }
    const xcb_atom_t protocols = atomOf(connection.get(), "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atomOf(connection.get(), "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE) {
        std::fprintf(stderr, "The X server names no WM_PROTOCOLS or WM_DELETE_WINDOW atom\n");
        return 1;
    }

    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window);
    message.type = protocols;
    message.data.data32[0] = deleteWindow;
    message.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_void_cookie_t sent
        = xcb_send_event_checked(connection.get(), 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                                 reinterpret_cast<const char*>(&message));
    if (xcb_generic_error_t* error = xcb_request_check(connection.get(), sent)) {
        std::fprintf(stderr, "The X server refused the message to window 0x%lx (error %d)\n", window,
                     error->error_code);
        std::free(error);
        return 1;
    }
    return 0;
}
