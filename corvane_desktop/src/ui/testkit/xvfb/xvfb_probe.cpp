// corvane_xvfb_probe <picture.png> [title]: on the X server of DISPLAY, waits
// (up to 30 s) for a mapped top-level window named `title` ("Corvane") that
// has left its start-up picture (its WM_WINDOW_ROLE is set and is not
// "corvane.splash"), stays the same X window for 2.5 s and whose screen area
// is painted (more than one colour), writes the whole screen to
// <picture.png>, then sends the window a close request (WM_DELETE_WINDOW),
// as a window manager's close button does, again to any window that replaces
// it. Exit 0 on success, 1 with a line on stderr otherwise.
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool titled(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  bool match = false;
  if (XFetchName(d, w, &name) && name) {
    match = title == name;
    XFree(name);
  }
  return match;
}

std::string roleOf(Display* d, Window w);

// The first mapped window named `title` with a WM_WINDOW_ROLE under `root`,
// depth first. (The web engine maps a 1x1 helper window of the same name.)
Window findWindow(Display* d, Window root, const std::string& title) {
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && titled(d, children[i], title) &&
        !roleOf(d, children[i]).empty()) {
      found = children[i];
    } else {
      found = findWindow(d, children[i], title);
    }
  }
  if (children) XFree(children);
  return found;
}

// The window's WM_WINDOW_ROLE, empty when it has none.
std::string roleOf(Display* d, Window w) {
  const Atom role = XInternAtom(d, "WM_WINDOW_ROLE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, role, 0, 256, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return out;
}

bool settled(Display* d, Window w) {
  const std::string role = roleOf(d, w);
  return !role.empty() && role != "corvane.splash";
}

bool painted(const QImage& img) {
  if (img.isNull()) return false;
  const QRgb first = img.pixel(0, 0);
  for (int y = 0; y < img.height(); y += 4) {
    for (int x = 0; x < img.width(); x += 4) {
      if (img.pixel(x, y) != first) return true;
    }
  }
  return false;
}

// The window manager's close button: WM_DELETE_WINDOW through WM_PROTOCOLS.
void askToClose(Display* d, Window w) {
  XEvent e;
  std::memset(&e, 0, sizeof(e));
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvane_xvfb_probe <picture.png> [title]\n");
    return 2;
  }
  const std::string title = argc > 2 ? argv[2] : "Corvane";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "corvane_xvfb_probe: cannot open the display\n");
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Window w = 0;
  QImage shot;
  int settledPolls = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const Window found = findWindow(d, DefaultRootWindow(d), title);
    // The page that replaced the splash draws in a later frame, and a page
    // with a GPU-drawn part (the captcha's web view) makes Qt replace the
    // top-level X window about a second later: grab once the same settled
    // window has been found for 2.5 s.
    settledPolls = (found && found == w && settled(d, found)) ? settledPolls + 1 : 0;
    w = found;
    if (settledPolls >= 25) {
      XWindowAttributes a;
      XGetWindowAttributes(d, w, &a);
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      if (painted(screen.copy(x, y, a.width, a.height))) {
        shot = screen;
        break;
      }
    }
    QThread::msleep(100);
  }
  if (!w || shot.isNull()) {
    std::fprintf(stderr, "corvane_xvfb_probe: no painted window \"%s\" within 30 s\n", title.c_str());
    return 1;
  }
  if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "corvane_xvfb_probe: cannot write %s\n", argv[1]);
    return 1;
  }
  // As a window manager does, the close request goes to the window mapped
  // now; should Qt still replace the window after it, the new one gets it.
  // Done once no window has been mapped for 2 s (a replacement is mapped
  // well within that).
  const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto lastSeen = std::chrono::steady_clock::now();
  Window asked = 0;
  while (std::chrono::steady_clock::now() < closeDeadline &&
         std::chrono::steady_clock::now() - lastSeen < std::chrono::seconds(2)) {
    const Window now = findWindow(d, DefaultRootWindow(d), title);
    if (now) {
      lastSeen = std::chrono::steady_clock::now();
      if (now != asked) {
        askToClose(d, now);
        asked = now;
      }
    }
    QThread::msleep(100);
  }
  XCloseDisplay(d);
  return 0;
}
