// corvane_xvfb_probe <picture.png> [title]: on the X server of DISPLAY, waits
// (up to five minutes) for a mapped top-level window named `title` ("Corvane") that
// has left its start-up picture (its WM_WINDOW_ROLE is set and is not
// "corvane.splash"), stays the same X window for 2.5 s and whose screen area
// is painted (more than one colour), writes the whole screen to
// <picture.png>, then sends the window a close request (WM_DELETE_WINDOW),
// as a window manager's close button does, again to any window that replaces
// it. Exit 0 on success, 1 with a line on stderr otherwise.
//
// corvane_xvfb_probe --script <file> <shots folder> [title]: plays a user's
// session from a script, one step a line (blank lines and "#" lines
// skipped), through the X server's test extension (real pointer and key
// events, as a person's):
//   window              wait for the settled, painted window (as above)
//   click X Y           a left click at X, Y of the window
//   wheel X Y N [MS]    the pointer to X, Y and the wheel turned N notches
//                       down (up when N is negative), MS milliseconds apart
//                       (a person's pace; at once when not given)
//   type TEXT           the text typed, a key at a time
//   key NAME [ctrl]     one key by its X name (Return, Tab, End, ...)
//   until COMMAND       run `sh -c COMMAND` until it exits 0 (five minutes
//                       at most)
//   settle              wait until the window's picture has not changed for
//                       1.5 s (two minutes at most)
//   shot NAME           the whole screen to <shots folder>/NAME.png
//   colour X Y W H RRGGBB MIN MAX NAME
//                       wait (a minute at most) until the rectangle X, Y, W,
//                       H of the window holds from MIN to MAX pixels of the
//                       colour RRGGBB (each channel within 24 of it: a
//                       state's colour as the theme paints its texts and
//                       icons); prints "NAME: <n> pixels of #RRGGBB" with
//                       the count it ended on (and, when it fails, the
//                       screen to NAME-colour.png)
//   painted X Y W H MIN NAME
//                       wait (a minute at most) until the rectangle X, Y, W, H
//                       of the window holds at least MIN dark pixels (text
//                       and icons: grey level under 128), as a painted list
//                       does and a blank one does not; prints "NAME: <n>
//                       dark pixels" with the count it ended on (and,
//                       when it fails, the screen to NAME-blank.png)
//   close               the close request, as above
// Each step that cannot be done ends the run with 1 and a line naming it,
// the last screenshot the script took and a picture of the screen as it was
// then (<shots folder>/probe-<pid>-failed-line-N.png); a failed `until` adds what its
// command printed the last time.
//
// Every wait passes as soon as its condition holds; its limit is what a
// two-core machine loaded by a parallel test stage needs (a window start
// there has taken over a minute), so only a real hang reaches it. The
// tests that play scripts allow for several such limits in their own time.
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// The X test extension's three calls (libXtst), declared here: the machine
// has its library but not its development header.
extern "C" {
Bool XTestFakeKeyEvent(Display* display, unsigned int keycode, Bool isPress, unsigned long delay);
Bool XTestFakeButtonEvent(Display* display, unsigned int button, Bool isPress, unsigned long delay);
Bool XTestFakeMotionEvent(Display* display, int screen, int x, int y, unsigned long delay);
}

namespace {

// The limits of the waits (see above). Each is far above what a quiet
// machine needs; a test's own time limit must allow for one of them.
constexpr auto kWindowWait = std::chrono::minutes(5);
constexpr auto kUntilWait = std::chrono::minutes(5);
constexpr auto kSettleWait = std::chrono::minutes(2);
constexpr auto kPaintedWait = std::chrono::minutes(1);

std::string minutes(std::chrono::seconds limit) {
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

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

// The settled, painted window named `title` and its screen picture; 0 when
// none came within kWindowWait.
Window waitForWindow(Display* d, const std::string& title, QImage* picture) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
  Window w = 0;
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
        if (picture) *picture = screen;
        return w;
      }
    }
    QThread::msleep(100);
  }
  return 0;
}

// As a window manager does, the close request goes to the window mapped
// now; should Qt still replace the window after it, the new one gets it.
// Done once no window has been mapped for 2 s (a replacement is mapped well
// within that).
void closeWindow(Display* d, const std::string& title) {
  const auto closeDeadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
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
}

// One key pressed and released, with Shift when the keysym sits on the
// key's second level, and Ctrl when asked.
bool pressKey(Display* d, KeySym sym, bool ctrl) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
  const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
  const KeyCode ctrlCode = XKeysymToKeycode(d, XK_Control_L);
  if (ctrl) XTestFakeKeyEvent(d, ctrlCode, True, 0);
  if (shift) XTestFakeKeyEvent(d, shiftCode, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (shift) XTestFakeKeyEvent(d, shiftCode, False, 0);
  if (ctrl) XTestFakeKeyEvent(d, ctrlCode, False, 0);
  XFlush(d);
  QThread::msleep(15);
  return true;
}

// The window's picture on the screen now.
QImage windowPicture(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return {};
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(x, y, a.width, a.height);
}

// The pixels of `area` (window coordinates) darker than mid-grey.
int darkPixels(const QImage& picture, const QRect& area) {
  const QRect inside = area.intersected(picture.rect());
  int dark = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) dark += qGray(picture.pixel(x, y)) < 128 ? 1 : 0;
  }
  return dark;
}

// The pixels of `area` (window coordinates) within 24 of `colour` in each
// channel.
int pixelsOf(const QImage& picture, const QRect& area, QRgb colour) {
  const QRect inside = area.intersected(picture.rect());
  int n = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb p = picture.pixel(x, y);
      n += std::abs(qRed(p) - qRed(colour)) <= 24 && std::abs(qGreen(p) - qGreen(colour)) <= 24 &&
                   std::abs(qBlue(p) - qBlue(colour)) <= 24
               ? 1
               : 0;
    }
  }
  return n;
}

int runScript(Display* d, const char* scriptPath, const std::string& shots, const std::string& title) {
  std::ifstream script(scriptPath);
  if (!script) {
    std::fprintf(stderr, "corvane_xvfb_probe: cannot read %s\n", scriptPath);
    return 1;
  }
  Window w = 0;
  std::string line;
  std::string lastShot;
  int number = 0;
  while (std::getline(script, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string step;
    words >> step;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto fail = [&](const std::string& why) {
      // What the probe saw last, so that a true fault is clear from the
      // test's output alone.
      const std::string picture =
          shots + "/probe-" + std::to_string(::getpid()) + "-failed-line-" + std::to_string(number) + ".png";
      const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
          QString::fromLocal8Bit(picture.c_str()), "PNG");
      std::fprintf(stderr, "corvane_xvfb_probe: line %d (%s): %s\n", number, line.c_str(), why.c_str());
      std::fprintf(stderr, "corvane_xvfb_probe: last screenshot taken: %s; the screen now: %s\n",
                   lastShot.empty() ? "none" : (lastShot + ".png").c_str(), saved ? picture.c_str() : "not saved");
      return 1;
    };
    // Qt may have replaced the top-level X window since: the current one.
    if (step != "window" && step != "until" && w) {
      if (const Window now = findWindow(d, DefaultRootWindow(d), title)) w = now;
    }
    if (step == "window") {
      w = waitForWindow(d, title, nullptr);
      if (!w) return fail("no painted window \"" + title + "\" within " + minutes(kWindowWait));
    } else if (step == "click") {
      int x = 0, y = 0;
      std::istringstream(rest) >> x >> y;
      if (!w) return fail("no window yet");
      int rx = 0, ry = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
      XTestFakeMotionEvent(d, -1, rx, ry, 0);
      XFlush(d);
      QThread::msleep(60);
      XTestFakeButtonEvent(d, 1, True, 0);
      XTestFakeButtonEvent(d, 1, False, 0);
      XFlush(d);
      QThread::msleep(100);
    } else if (step == "wheel") {
      int x = 0, y = 0, notches = 0, pause = 0;
      std::istringstream(rest) >> x >> y >> notches >> pause;
      if (!w) return fail("no window yet");
      int rx = 0, ry = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
      XTestFakeMotionEvent(d, -1, rx, ry, 0);
      XFlush(d);
      QThread::msleep(60);
      // X's wheel is buttons 4 (up) and 5 (down), one click a notch.
      const unsigned int button = notches < 0 ? 4 : 5;
      for (int i = 0; i < std::abs(notches); ++i) {
        XTestFakeButtonEvent(d, button, True, 0);
        XTestFakeButtonEvent(d, button, False, 0);
        if (pause > 0) {
          XFlush(d);
          QThread::msleep(static_cast<unsigned long>(pause));
        } else if (i % 25 == 24) {
          XFlush(d);
        }
      }
      XFlush(d);
      QThread::msleep(100);
    } else if (step == "type") {
      for (const unsigned char c : rest) {
        if (c < 0x20 || c > 0x7e || !pressKey(d, static_cast<KeySym>(c), false))
          return fail(std::string("cannot type ") + static_cast<char>(c));
      }
    } else if (step == "key") {
      std::istringstream parts(rest);
      std::string name, modifier;
      parts >> name >> modifier;
      const KeySym sym = XStringToKeysym(name.c_str());
      if (sym == NoSymbol || !pressKey(d, sym, modifier == "ctrl")) return fail("no key " + name);
    } else if (step == "until") {
      const auto deadline = std::chrono::steady_clock::now() + kUntilWait;
      bool met = false;
      // The command reaches the shell whole, whatever quotes it holds; what
      // it prints is kept for the failure's line.
      const std::string output = shots + "/.probe-" + std::to_string(::getpid()) + "-until-output";
      ::setenv("CORVANE_PROBE_STEP", rest.c_str(), 1);
      ::setenv("CORVANE_PROBE_OUTPUT", output.c_str(), 1);
      while (!met && std::chrono::steady_clock::now() < deadline) {
        met = std::system("sh -c \"$CORVANE_PROBE_STEP\" >\"$CORVANE_PROBE_OUTPUT\" 2>&1") == 0;
        if (!met) QThread::msleep(200);
      }
      std::string said;
      if (std::ifstream last{output}) said.assign(std::istreambuf_iterator<char>(last), {});
      std::remove(output.c_str());
      while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
      if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
      if (!met) {
        return fail("not true within " + minutes(kUntilWait) +
                    (said.empty() ? std::string("; the command printed nothing") : "; the command printed: " + said));
      }
    } else if (step == "settle") {
      if (!w) return fail("no window yet");
      const auto deadline = std::chrono::steady_clock::now() + kSettleWait;
      QImage last = windowPicture(d, w);
      auto sameSince = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - sameSince < std::chrono::milliseconds(1500)) {
        if (std::chrono::steady_clock::now() > deadline) return fail("the window kept changing for " + minutes(kSettleWait));
        QThread::msleep(150);
        if (const Window now = findWindow(d, DefaultRootWindow(d), title)) w = now;
        const QImage next = windowPicture(d, w);
        if (next != last) {
          last = next;
          sameSince = std::chrono::steady_clock::now();
        }
      }
    } else if (step == "painted") {
      int x = 0, y = 0, width = 0, height = 0, least = 0;
      std::string name;
      std::istringstream(rest) >> x >> y >> width >> height >> least >> name;
      if (!w) return fail("no window yet");
      const auto deadline = std::chrono::steady_clock::now() + kPaintedWait;
      int dark = darkPixels(windowPicture(d, w), QRect(x, y, width, height));
      while (dark < least && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(100);
        if (const Window now = findWindow(d, DefaultRootWindow(d), title)) w = now;
        dark = darkPixels(windowPicture(d, w), QRect(x, y, width, height));
      }
      std::printf("%s: %d dark pixels\n", name.c_str(), dark);
      std::fflush(stdout);
      if (dark < least) {
        // The blank window, for whoever reads the failure.
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
            QString::fromLocal8Bit((shots + "/" + name + "-blank.png").c_str()), "PNG");
        return fail("blank: " + std::to_string(dark) + " dark pixels after " + minutes(kPaintedWait));
      }
    } else if (step == "colour") {
      int x = 0, y = 0, width = 0, height = 0, least = 0, most = 0;
      std::string hex, name;
      std::istringstream(rest) >> x >> y >> width >> height >> hex >> least >> most >> name;
      if (!w) return fail("no window yet");
      const QRgb colour = static_cast<QRgb>(std::strtoul(hex.c_str(), nullptr, 16)) | 0xff000000u;
      const QRect area(x, y, width, height);
      const auto deadline = std::chrono::steady_clock::now() + kPaintedWait;
      int n = pixelsOf(windowPicture(d, w), area, colour);
      while ((n < least || n > most) && std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(100);
        if (const Window now = findWindow(d, DefaultRootWindow(d), title)) w = now;
        n = pixelsOf(windowPicture(d, w), area, colour);
      }
      std::printf("%s: %d pixels of #%s\n", name.c_str(), n, hex.c_str());
      std::fflush(stdout);
      if (n < least || n > most) {
        QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
            QString::fromLocal8Bit((shots + "/" + name + "-colour.png").c_str()), "PNG");
        return fail(std::to_string(n) + " pixels of #" + hex + ", not " + std::to_string(least) + " to " +
                    std::to_string(most) + ", after " + minutes(kPaintedWait));
      }
    } else if (step == "shot") {
      const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      const std::string file = shots + "/" + rest + ".png";
      if (!screen.save(QString::fromLocal8Bit(file.c_str()), "PNG")) return fail("cannot write " + file);
      lastShot = rest;
    } else if (step == "close") {
      closeWindow(d, title);
    } else {
      return fail("no such step");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvane_xvfb_probe <picture.png> [title]\n");
    return 2;
  }
  if (std::string(argv[1]) == "--script") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: corvane_xvfb_probe --script <file> <shots folder> [title]\n");
      return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      std::fprintf(stderr, "corvane_xvfb_probe: cannot open the display\n");
      return 1;
    }
    const int code = runScript(d, argv[2], argv[3], argc > 4 ? argv[4] : "Corvane");
    XCloseDisplay(d);
    return code;
  }
  const std::string title = argc > 2 ? argv[2] : "Corvane";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "corvane_xvfb_probe: cannot open the display\n");
    return 1;
  }
  QImage shot;
  const Window w = waitForWindow(d, title, &shot);
  if (!w || shot.isNull()) {
    std::fprintf(stderr, "corvane_xvfb_probe: no painted window \"%s\" within %s\n", title.c_str(),
                 minutes(kWindowWait).c_str());
    return 1;
  }
  if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "corvane_xvfb_probe: cannot write %s\n", argv[1]);
    return 1;
  }
  closeWindow(d, title);
  XCloseDisplay(d);
  return 0;
}
