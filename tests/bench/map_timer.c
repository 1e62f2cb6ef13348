// SPDX-License-Identifier: MIT
/* Starts a program and prints the milliseconds from its start to the first
 * top-level window it maps, and to the first drawing into that window (its
 * first paint, seen through the X Damage extension), then stops it.
 * Usage: map_timer PROGRAM [ARG...]
 * Prints "MAP PAINT"; PAINT is "-" when the server has no Damage. */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char* argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "map_timer: cannot open the display\n");
        return 1;
    }
    int damage_event = 0, damage_error = 0;
    const Bool damage = XDamageQueryExtension(display, &damage_event, &damage_error);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    const double start = now_ms();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int code = 1;
    double mapped = -1;
    Window window = None;
    struct pollfd fd = { ConnectionNumber(display), POLLIN, 0 };
    while (now_ms() - start < 10000) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            /* A window's damage is watched from its creation: the program
             * paints only after its map has been answered with an expose,
             * so no drawing comes before the watch. A window whose
             * background is None gets no damage from its map itself. */
            if (event.type == CreateNotify && damage) {
                XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
            } else if (event.type == MapNotify && mapped < 0) {
                mapped = now_ms() - start;
                window = event.xmap.window;
                if (!damage)
                    goto done;
            } else if (event.type == damage_event + XDamageNotify && mapped >= 0
                && ((XDamageNotifyEvent*)&event)->drawable == window) {
                printf("%.1f %.1f\n", mapped, now_ms() - start);
                code = 0;
                goto finished;
            }
        }
        poll(&fd, 1, 100);
    }
    if (mapped < 0) {
        fprintf(stderr, "map_timer: no window mapped within 10 s\n");
        goto finished;
    }
    if (damage) {
        fprintf(stderr, "map_timer: the mapped window was not painted within 10 s\n");
        goto finished;
    }
done:
    printf("%.1f -\n", mapped);
    code = 0;
finished:
    kill(child, SIGTERM);
    waitpid(child, NULL, 0);
    XCloseDisplay(display);
    return code;
}
