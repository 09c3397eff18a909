// Starts a program and prints how long it took until its top-level window with the given title was mapped
// on the X display, in milliseconds; then closes the window as a window manager would and waits for the
// program to end. The root window is watched before the launch, so the time comes from the map event
// itself, not from polling.
//   kestrune_mapwait TITLE PROGRAM [ARGUMENT...]
// The program's own output is discarded.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

namespace {

constexpr double kTimeoutMs = 120000;

double nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

[[noreturn]] void die(const char* why)
{
    std::fprintf(stderr, "kestrune_mapwait: %s\n", why);
    std::exit(1);
}

std::string title(Display* display, Window window)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, netName, 0, 4096, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data && type == utf8 && format == 8)
        text.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return text;
}

void askToClose(Display* display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The program's exit status once it has ended, or -1 while it runs.
int ended(pid_t child)
{
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        die("usage: kestrune_mapwait TITLE PROGRAM [ARGUMENT...]");
    const std::string wanted = argv[1];
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        die("cannot open the X display");
    // A window can be gone again before it is looked at (Wine maps and destroys short-lived ones).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const double start = nowMs();
    const pid_t child = fork();
    if (child < 0)
        die("cannot start the program");
    if (child == 0) {
        close(ConnectionNumber(display));
        // Only the time matters here, not what the program says.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[2], argv + 2);
        _exit(127);
    }

    // A title can come after the map, so mapped windows are watched until one has the wanted title.
    std::set<Window> mapped;
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Window found = None;
    double shown = 0;
    while (found == None) {
        while (found == None && XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == root) {
                const Window window = event.xmap.window;
                mapped.insert(window);
                XSelectInput(display, window, PropertyChangeMask);
                if (title(display, window) == wanted)
                    found = window;
            } else if (event.type == PropertyNotify && event.xproperty.atom == netName
                       && mapped.count(event.xproperty.window) && title(display, event.xproperty.window) == wanted) {
                found = event.xproperty.window;
            }
            if (found != None)
                shown = nowMs();
        }
        if (found != None)
            break;
        if (ended(child) >= 0)
            die("the program ended before its window was mapped");
        if (nowMs() - start > kTimeoutMs) {
            kill(child, SIGKILL);
            die("no window with that title was mapped in time");
        }
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, 100);
    }

    std::printf("%.3f\n", shown - start);
    std::fflush(stdout);
    askToClose(display, found);
    const double asked = nowMs();
    int status = -1;
    while ((status = ended(child)) < 0) {
        if (nowMs() - asked > 30000) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            die("the program did not close its window");
        }
        usleep(2000);
    }
    XCloseDisplay(display);
    return status == 0 ? 0 : 1;
}
