// SPDX-License-Identifier: MIT
/* Clicks the left button at the pointer COUNT times, PERIOD milliseconds
 * apart on average, and prints what happens, each line stamped with
 * CLOCK_MONOTONIC nanoseconds:
 *   click N NS           press and release of click N sent to the X server
 *   ping N NS            the window's N-th port write seen in PANEL_TRACE;
 *                        a _NET_WM_PING sent to WINDOW
 *   pong N NS            WINDOW's answer to ping N: its event loop ran again
 *   save NS EVENT NAME   IN_MOVED_TO or IN_CLOSE_WRITE of NAME in DIR
 *   map NS ID TITLE      a top-level window mapped
 * It stops TAIL milliseconds after the last click.
 * Usage: click_probe WINDOW COUNT PERIOD JITTER TAIL DIR PANEL_TRACE
 *
 * Each gap between clicks is PERIOD plus or minus up to JITTER milliseconds,
 * the same pseudo-random series in every run: clicks exactly as far apart as
 * the clock's ticks would keep meeting them at one phase for the whole run,
 * and the outcome would depend on where the first click fell.
 *
 * The ping is sent only once the click's handler has begun (its port write
 * is the handler's first step), so it queues behind the click and its answer
 * marks the loop's return from the handler; a ping sent with the click could
 * be answered before Qt delivers the click to the button.
 * The clicks go through XTest, as xdotool's do; libXtst comes with xdotool,
 * so it is loaded at run time rather than built against. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

typedef int (*FakeButton)(Display*, unsigned int, Bool, unsigned long);

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void print_title(Display* display, Window window)
{
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* text = NULL;
    if (XGetWindowProperty(display, window, name, 0, 256, False, utf8, &type, &format, &items, &left, &text)
            == Success
        && text) {
        printf(" %s\n", (char*)text);
        XFree(text);
        return;
    }
    char* old = NULL;
    if (XFetchName(display, window, &old) && old) {
        printf(" %s\n", old);
        XFree(old);
        return;
    }
    printf(" \n");
}

static void send_ping(Display* display, Window target, Atom protocols, Atom ping, long tag)
{
    XEvent message;
    memset(&message, 0, sizeof message);
    message.xclient.type = ClientMessage;
    message.xclient.window = target;
    message.xclient.message_type = protocols;
    message.xclient.format = 32;
    message.xclient.data.l[0] = (long)ping;
    message.xclient.data.l[1] = tag;
    message.xclient.data.l[2] = (long)target;
    XSendEvent(display, target, False, NoEventMask, &message);
    XFlush(display);
}

int main(int argc, char* argv[])
{
    if (argc != 8) {
        fprintf(stderr, "usage: %s WINDOW COUNT PERIOD JITTER TAIL DIR PANEL_TRACE\n", argv[0]);
        return 2;
    }
    const Window target = strtoul(argv[1], NULL, 0);
    const int count = atoi(argv[2]);
    const int64_t period = atoll(argv[3]) * 1000000;
    const int64_t jitter = atoll(argv[4]) * 1000000;
    const int64_t tail = atoll(argv[5]) * 1000000;
    const char* dir = argv[6];
    const char* trace_path = argv[7];

    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    FakeButton fake_button = xtst ? (FakeButton)dlsym(xtst, "XTestFakeButtonEvent") : NULL;
    if (!fake_button) {
        fprintf(stderr,
            "click_probe: cannot load XTestFakeButtonEvent from libXtst.so.6: %s; install xdotool\n",
            dlerror());
        return 1;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "click_probe: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    /* Qt sends its answer to a ping to the root window, for the window
     * manager, with StructureNotifyMask: with no window manager running,
     * anyone selecting it on the root gets the answer. */
    XSelectInput(display, root, SubstructureNotifyMask | StructureNotifyMask);
    XSync(display, False);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir, IN_MOVED_TO | IN_CLOSE_WRITE) < 0
        || inotify_add_watch(watch, trace_path, IN_MODIFY) < 0) {
        fprintf(stderr, "click_probe: cannot watch %s and %s: %s\n", dir, trace_path, strerror(errno));
        return 1;
    }
    const int trace = open(trace_path, O_RDONLY | O_CLOEXEC);
    if (trace < 0) {
        fprintf(stderr, "click_probe: cannot open %s: %s\n", trace_path, strerror(errno));
        return 1;
    }
    int lines_seen = 0;

    /* Clicks must land on WINDOW, and only once its event loop runs: until
     * then a click may be dropped and every later one taken for the one
     * before it. */
    Window root_back, child;
    int root_x, root_y, x, y;
    unsigned int buttons;
    XQueryPointer(display, root, &root_back, &child, &root_x, &root_y, &x, &y, &buttons);
    if (child != target) {
        fprintf(stderr,
            "click_probe: the pointer is over window 0x%lx, not 0x%lx; raise the window and move the pointer "
            "onto its button first\n",
            child, target);
        return 1;
    }
    send_ping(display, target, protocols, ping, -1);
    for (const int64_t give_up = now_ns() + 10000000000LL;;) {
        XEvent event;
        while (XPending(display)) {
            XNextEvent(display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == protocols
                && (Atom)event.xclient.data.l[0] == ping && event.xclient.data.l[1] == -1)
                goto answered;
        }
        if (now_ns() > give_up) {
            fprintf(stderr, "click_probe: window 0x%lx did not answer a ping within 10 s\n", target);
            return 1;
        }
        struct pollfd fd = { ConnectionNumber(display), POLLIN, 0 };
        poll(&fd, 1, 100);
    }
answered:;

    unsigned seed = 1;
    int64_t next = now_ns() + period;
    int sent = 0;
    for (;;) {
        const int64_t now = now_ns();
        if (sent < count && now >= next) {
            printf("click %d %lld\n", sent, (long long)now_ns());
            fake_button(display, 1, True, 0);
            fake_button(display, 1, False, 0);
            XFlush(display);
            ++sent;
            next += period + (jitter ? (int64_t)(rand_r(&seed) % (2 * jitter + 1)) - jitter : 0);
            if (sent == count)
                next = now + tail;
            continue;
        }
        const int64_t deadline = next;
        if (sent == count && now >= deadline)
            break;

        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            const int64_t at = now_ns();
            if (event.type == ClientMessage && event.xclient.message_type == protocols
                && (Atom)event.xclient.data.l[0] == ping && event.xclient.window == root) {
                printf("pong %ld %lld\n", event.xclient.data.l[1], (long long)at);
            } else if (event.type == MapNotify) {
                printf("map %lld 0x%lx", (long long)at, event.xmap.window);
                print_title(display, event.xmap.window);
            }
        }

        struct pollfd fds[2] = { { ConnectionNumber(display), POLLIN, 0 }, { watch, POLLIN, 0 } };
        const int64_t wait = deadline - now_ns();
        poll(fds, 2, wait > 0 ? (int)((wait + 999999) / 1000000) : 0);

        char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
        ssize_t got;
        while ((got = read(watch, buffer, sizeof buffer)) > 0) {
            const int64_t at = now_ns();
            for (char* p = buffer; p < buffer + got;) {
                const struct inotify_event* e = (const struct inotify_event*)p;
                if (e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE))
                    printf("save %lld %s %s\n", (long long)at,
                        (e->mask & IN_MOVED_TO) ? "MOVED_TO" : "CLOSE_WRITE", e->len ? e->name : "");
                p += sizeof *e + e->len;
            }
            char text[4096];
            ssize_t n;
            while ((n = read(trace, text, sizeof text)) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (text[i] != '\n')
                        continue;
                    send_ping(display, target, protocols, ping, lines_seen);
                    printf("ping %d %lld\n", lines_seen, (long long)now_ns());
                    ++lines_seen;
                }
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
