/* xkeys: exact key events and window close requests for the tests and
 * benchmarks of the window, on the X display of $DISPLAY.
 *
 * Unlike xdotool it sends exactly the X keycodes asked for (no modifiers of
 * its own, no Num Lock toggles), through the XTest extension.
 *
 *   xkeys [-t] COMMAND...
 *     down KEYCODE     press the key with this X keycode (evdev: Esc 9, 1 10)
 *     up KEYCODE       release it
 *     tap KEYCODE      press, 40 ms, release
 *     sleep MS         wait
 *     close WINDOW     ask the window (decimal or 0x id) to close, as a
 *                      window manager does: WM_PROTOCOLS / WM_DELETE_WINDOW
 *     focus WINDOW     give the window the keyboard focus (0: the root
 *                      window, so that no window of a program has it)
 *   -t prints "down|up KEYCODE MICROSECONDS" for every key event: when it
 *      was sent, in microseconds of the monotonic clock.
 *
 * Build: cc -O2 -o xkeys xkeys.c -lX11 -lXtst
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int print_times = 0;

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static int number(const char* text, long* value) {
  char* end = NULL;
  *value = strtol(text, &end, 0);
  return end != text && *end == '\0';
}

static void key(Display* display, long keycode, int down) {
  const long long sent = now_us();
  XTestFakeKeyEvent(display, (unsigned)keycode, down ? True : False, CurrentTime);
  XSync(display, False);
  if (print_times) {
    printf("%s %ld %lld\n", down ? "down" : "up", keycode, sent);
    fflush(stdout);
  }
}

static void close_window(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(NULL);
  int event_base, error_base, major, minor;
  int i = 1;
  if (!display) {
    fprintf(stderr, "xkeys: cannot open the display\n");
    return 1;
  }
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    fprintf(stderr, "xkeys: the display has no XTest extension\n");
    return 1;
  }
  if (i < argc && strcmp(argv[i], "-t") == 0) {
    print_times = 1;
    ++i;
  }
  for (; i < argc; i += 2) {
    long value = 0;
    if (i + 1 >= argc || !number(argv[i + 1], &value)) {
      fprintf(stderr, "xkeys: %s needs a number\n", argv[i]);
      return 2;
    }
    if (strcmp(argv[i], "down") == 0) {
      key(display, value, 1);
    } else if (strcmp(argv[i], "up") == 0) {
      key(display, value, 0);
    } else if (strcmp(argv[i], "tap") == 0) {
      key(display, value, 1);
      sleep_ms(40);
      key(display, value, 0);
    } else if (strcmp(argv[i], "sleep") == 0) {
      sleep_ms(value);
    } else if (strcmp(argv[i], "close") == 0) {
      close_window(display, (Window)value);
    } else if (strcmp(argv[i], "focus") == 0) {
      XSetInputFocus(display, value ? (Window)value : DefaultRootWindow(display), RevertToPointerRoot, CurrentTime);
      XSync(display, False);
    } else {
      fprintf(stderr, "xkeys: unknown command %s\n", argv[i]);
      return 2;
    }
  }
  XCloseDisplay(display);
  return 0;
}
