/*
 * Tests whether a display answers by opening a connection to it and closing it at once.
 * displayProblem reads the environment and arguments, then hands each display name to the Wayland
 * or X check, which turns it into a socket path or a host and port. A check yields only true or
 * false; the wording of a failure is chosen at the end.
 */
#include "app/display.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Unset and empty variables look the same to callers. The view points into the environment itself,
// so it must not outlive a change to that variable.
std::string_view variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// Connects to a local socket, by path or, with a leading '@', in the
// abstract namespace; connecting creates nothing.
bool reachUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, as the terminating zero needs a byte; the zeroed address
    // already supplies it.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    // An abstract name is exactly the bytes counted, so a terminator included in the length would
    // name another socket. A path does count its terminator.
    if (path[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        length += 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return reached;
}

bool reachTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool reached = false;
    // A host may resolve to several addresses; the first that accepts ends the loop.
    for (addrinfo* a = found; a != nullptr && !reached; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        reached = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return reached;
}

// An X display, "[HOST]:NUMBER[.SCREEN]": its local socket, or its port.
bool reachX(std::string_view display) {
    // The last colon splits the name, since a host can hold colons itself: "::1:0" gives host
    // "::1" and number 0.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host(display.substr(0, colon));
    const std::string_view rest = display.substr(colon + 1);
    const std::string number(rest.substr(0, rest.find('.')));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return reachUnix(path) || reachUnix("@" + path);
    }
    // A path to a socket, as XQuartz-like launchers set it.
    if (host[0] == '/') return reachUnix(host + ":" + std::string(rest));
    // Display N listens on port 6000 + N, so "localhost:10" is tried at 6010.
    return reachTcp(host, 6000 + std::atoi(number.c_str()));
}

// A relative name is looked up in XDG_RUNTIME_DIR, and fails when that is unset.
bool reachWayland(std::string_view display) {
    if (!display.empty() && display[0] == '/') return reachUnix(std::string(display));
    const std::string_view runtime = variable("XDG_RUNTIME_DIR");
    return !runtime.empty() && reachUnix(std::string(runtime) + "/" + std::string(display));
}

}  // namespace

std::string displayProblem(int argc, const char* const* argv) {
    if (!variable("QT_QPA_PLATFORM").empty()) return {};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == "-platform" || arg == "-display" || arg.rfind("-platform=", 0) == 0 || arg.rfind("-display=", 0) == 0) {
            return {};
        }
    }
    const std::string_view x = variable("DISPLAY");
    const std::string_view wayland = variable("WAYLAND_DISPLAY");
    if (x.empty() && wayland.empty()) return "no display (DISPLAY or WAYLAND_DISPLAY is not set)";
    // Either display is enough. When both are set and fail, the message names only the X one.
    if (!wayland.empty() && reachWayland(wayland)) return {};
    if (!x.empty() && reachX(x)) return {};
    if (!x.empty()) return "cannot reach the display '" + std::string(x) + "' (DISPLAY)";
    return "cannot reach the Wayland display '" + std::string(wayland) + "' (WAYLAND_DISPLAY)";
}
