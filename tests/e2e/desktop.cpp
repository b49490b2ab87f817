/*
 * Gives end-to-end tests a private desktop to run the program on, then lets them observe and drive
 * it from outside. Xvfb and Weston each fork a display server, wait until it answers and kill it
 * when destroyed, while Screenshot turns the screen of either one into raw RGB bytes that can be
 * probed by pixel. Tray finds a process's tray item and menu over the session bus; its find() has
 * to succeed first, because the other calls use the bus name and object paths it stores.
 * StatusNotifierWatcher and XEmbedTray play the desktop's side of the two tray protocols. Since
 * other processes react in their own time, startup and lookup poll through eventually(), and
 * failed requests mostly come back as empty results so that a poll can try again.
 */
#include "e2e/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace quillmar::test_support {

// Polls check about every 20 ms until it holds or the time is up. The check runs at least once,
// even with a zero timeout, and once more after the last sleep. The deadline is only looked at
// between checks, so a slow check can overrun it. Exceptions from check pass straight through.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Windows vanish while we look at them; a failed request is an answer, not a crash.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// False tells the server to create a missing atom, so a name that no program has used yet still
// gives a usable atom, and the lookup of it just finds nothing.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Reads one 32-bit number from a window property. A missing property, one of another type or a
// vanished window gives nullopt; a longer array gives its first element.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  // Xlib hands out format 32 data as an array of C longs, which are 8 bytes on 64-bit Linux, so
  // the cast has to be to unsigned long and not to a 32-bit type. A property of the wrong type
  // arrives with count 0 and fails this test.
  if (count == 1 && format == 32) value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

// Looks only at the first entry of the window type list. A window that sets no type counts as not
// normal, which keeps helper windows, menus and tooltips out of windows_of().
bool normal_window(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), 0, 1, False, XA_ATOM, &type, &format,
                         &count, &after, &data) != Success ||
      !data) {
    return false;
  }
  bool normal =
      count == 1 && *reinterpret_cast<Atom*>(data) == atom(d, "_NET_WM_WINDOW_TYPE_NORMAL");
  XFree(data);
  return normal;
}

std::string utf8_title(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 1024 reads at most 4096 bytes of title. There is no
  // fallback to the older WM_NAME: a window without _NET_WM_NAME has an empty title here.
  if (XGetWindowProperty(d, w, atom(d, "_NET_WM_NAME"), 0, 1024, False, atom(d, "UTF8_STRING"),
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

}  // namespace

// Starts the server in a child process and learns its display number through a pipe. With
// -displayfd the server picks a free number itself and writes it once it is ready for clients, so
// parallel runs do not collide and no separate wait is needed.
Xvfb::Xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The write end stays open across exec, and the server is told its descriptor number as text.
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until the newline. Each wait lasts at most
  // 10 seconds. If the server dies or cannot be executed, the pipe closes and read returns 0,
  // which works only because the parent has closed its own copy of the write end.
  while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  // The text "99\n" becomes the display name ":99".
  name_ = ":" + number.substr(0, number.find('\n'));
  // Xlib's default handler ends the process on an error such as BadWindow. The handler is global
  // to the process, so it stays in force after this object is gone, and exists() and the other
  // queries depend on it.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) throw std::runtime_error("cannot connect to Xvfb at " + name_);
}

Xvfb::~Xvfb() {
  // The connection has to be closed while the server still runs: Xlib treats a lost server as
  // fatal and would end the test process. Waiting for the child afterwards keeps it from staying
  // behind as a zombie.
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Finds the normal windows of a process with exactly this title. Only direct children of the root
// window are examined, so a window that a window manager has put inside a frame would not be
// found.
std::vector<Window> Xvfb::windows_of(pid_t pid, const std::string& title) const {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> found;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                  &count)) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    auto owner = cardinal(display_, children[i], "_NET_WM_PID");
    // The cheap owner test comes first, so type and title are requested only for windows of the
    // right process. A window that vanishes between these requests fails one of them and is left
    // out.
    if (owner && static_cast<pid_t>(*owner) == pid && normal_window(display_, children[i]) &&
        utf8_title(display_, children[i]) == title) {
      found.push_back(children[i]);
    }
  }
  if (children) XFree(children);
  return found;
}

std::string Xvfb::title(Window window) const { return utf8_title(display_, window); }

bool Xvfb::exists(Window window) const {
  XWindowAttributes attrs;
  return XGetWindowAttributes(display_, window, &attrs) != 0;
}

bool Xvfb::viewable(Window window) const {
  XWindowAttributes attrs;
  // IsViewable is stricter than mapped: every ancestor has to be mapped too. It says nothing about
  // whether other windows cover this one.
  return XGetWindowAttributes(display_, window, &attrs) && attrs.map_state == IsViewable;
}

// Unlike cardinal(), takes any property name from the test and returns a signed value. It gives
// nullopt unless exactly one 32-bit item was read.
std::optional<long> Xvfb::cardinal_property(Window window, const std::string& name) const {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> value;
  if (XGetWindowProperty(display_, window, atom(display_, name.c_str()), 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 1) {
    value = *reinterpret_cast<const long*>(data);
  }
  if (data) XFree(data);
  return value;
}

// Returns the instance name first and the class second. Both are empty if the window is gone or
// has no hint; Xlib allocates the two strings separately, so each is freed by itself.
std::pair<std::string, std::string> Xvfb::class_hint(Window window) const {
  XClassHint hint{};
  if (!XGetClassHint(display_, window, &hint)) return {};
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "",
                                          hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// Toolkits often give the focus to an inner child window, so this climbs from the focused window
// towards the root and accepts the given window anywhere on the way.
bool Xvfb::focused(Window window) const {
  Window focus;
  int revert;
  XGetInputFocus(display_, &focus, &revert);
  Window root = DefaultRootWindow(display_);
  // None and PointerRoot are special values and not windows, so they must not reach XQueryTree.
  // Stopping at the root means the root itself is never reported as focused.
  while (focus != None && focus != PointerRoot && focus != root) {
    if (focus == window) return true;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, focus, &root_return, &parent, &children, &count)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

Xvfb::Geometry Xvfb::geometry(Window window) const {
  XWindowAttributes attrs{};
  XGetWindowAttributes(display_, window, &attrs);
  int x = 0, y = 0;
  Window child;
  // The x and y in the attributes are relative to the parent window, so the window's own corner
  // (0, 0) is translated into root coordinates instead. The results start at zero, which is what
  // remains if the window is gone.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attrs.width, attrs.height};
}

// Asks the window to close the way a window manager does when its close button is pressed. The
// program decides what to do with it, so a caller has to wait and check for the result.
void Xvfb::request_close(Window window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(display_, "WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom(display_, "WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  // Nothing here waits for a reply, so without the flush the event could sit in Xlib's buffer.
  XFlush(display_);
}

// Takes X keysym names such as "Return" and presses and releases them one after another. No
// modifier is held, so "A" presses the A key without Shift. The events go to whichever window has
// the focus.
void Xvfb::type(const std::vector<std::string>& keys) const {
  for (const auto& key : keys) {
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(key.c_str()));
    if (code == 0) throw std::runtime_error("no key " + key);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
    // Leaves the program time to handle one key before the next arrives; four keys take at least
    // 600 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

// Moves the pointer first, because a button event carries no position and lands wherever the
// pointer is. Coordinates are relative to the root window, as geometry() returns them.
void Xvfb::click(int x, int y, unsigned button) const {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XFlush(display_);
}

// A tray announces itself by owning a selection named after its screen, "_NET_SYSTEM_TRAY_S0" for
// screen 0, so an owner means that a tray is running.
bool Xvfb::xembed_tray() const {
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
  return XGetSelectionOwner(display_, atom(display_, name.c_str())) != None;
}

Screenshot::Screenshot(const Xvfb& x, const std::string& save_as) {
  width_ = DisplayWidth(x.display(), DefaultScreen(x.display()));
  height_ = DisplayHeight(x.display(), DefaultScreen(x.display()));
  // The rgb: format is bare pixel data, three bytes each, without a header. That makes at() a
  // matter of arithmetic, but the size has to be known from elsewhere, here from the display.
  std::string command =
      "DISPLAY=" + x.display_name() + " import -window root -depth 8 'rgb:" + save_as + ".rgb'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("import failed: " + command);
  rgb_ = read_file(save_as + ".rgb");
  // To look at them afterwards: QUILLMAR_E2E_SHOTS=<folder>.
  if (const char* keep = std::getenv("QUILLMAR_E2E_SHOTS"); keep && *keep) {
    auto png =
        std::filesystem::path(keep) / (std::filesystem::path(save_as).filename().string() + ".png");
    // The size has to be passed along since the raw file does not contain it. The result is
    // ignored because the PNG is only a copy for people; a failure here must not fail the test.
    std::string convert = "convert -size " + std::to_string(width_) + "x" +
                          std::to_string(height_) + " -depth 8 'rgb:" + save_as + ".rgb' '" +
                          png.string() + "'";
    (void)std::system(convert.c_str());
  }
  // For 1024 by 768 this expects 2359296 bytes. The check guarantees that at() can index every
  // pixel inside the bounds.
  if (rgb_.size() != static_cast<std::size_t>(width_) * height_ * 3) {
    throw std::runtime_error("unexpected screenshot size " + std::to_string(rgb_.size()));
  }
}

Weston::Weston() {
  // Process id and clock together give each instance its own directory, so several can run at
  // once. It serves as runtime directory, holding the socket, and also collects the log and the
  // screenshots.
  dir_ = std::filesystem::temp_directory_path() /
         ("quillmar-weston-" + std::to_string(::getpid()) + "-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir_);
  // A runtime directory is expected to be accessible to its owner alone.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The log lies in the instance's directory so that the constructor can quote it when the
    // compositor does not come up.
    int log = ::open((dir_ / "weston.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execlp("weston", "weston", "--backend=headless-backend.so", "--use-pixman",
             "--socket=wayland-quillmar", "--width=1024", "--height=768", "--idle-time=0",
             "--debug", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The scene graph answers once the shell has set up its panel and background.
  if (!eventually([&] { return scene_graph().find("background for output") != std::string::npos; },
                  std::chrono::seconds(20))) {
    throw std::runtime_error("weston did not start: " + read_file(dir_ / "weston.log"));
  }
}

// The compositor is stopped and reaped before its directory goes, so it cannot write there during
// the removal. The error_code overload keeps a failed removal from throwing out of the destructor.
Weston::~Weston() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Runs a shell command as a client of this compositor and returns its standard output. The exit
// status is dropped, so a failed client looks like one that printed little or nothing. A hanging
// client is ended after 10 seconds. The working directory is the instance's own, so files that a
// client drops there can be found by screenshot().
std::string Weston::run_client(const std::string& command) const {
  std::string line = "cd '" + dir_.string() + "' && XDG_RUNTIME_DIR='" + dir_.string() +
                     "' WAYLAND_DISPLAY='" + display_name() + "' timeout 10 " + command +
                     " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

std::string Weston::scene_graph() const { return run_client("weston-debug scene-graph"); }

// Finds a window in the text of the scene graph. A line with "View " opens a section, and the
// lines after it belong to that view until the next such line. If several views match, the last
// one wins; if none does, the result is nullopt.
std::optional<Weston::View> Weston::toplevel(pid_t pid, const std::string& title) const {
  std::string graph = scene_graph();
  // The trailing comma and the quotes around the title make the matches exact: process 12 does not
  // match "PID 123, ", and a title does not match a longer one that begins the same way.
  std::string needle = "role xdg_toplevel, PID " + std::to_string(pid) + ", ";
  std::string named = "top-level window '" + title + "'";
  std::istringstream lines(graph);
  std::string line;
  std::optional<View> view;
  bool in_view = false;
  std::regex rect(R"(\((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\))");
  // Reads two corners, not a corner and a size: "(100, 50) -> (900, 650)" gives 100, 50, 900, 650.
  auto parse = [&](const std::string& text) {
    std::smatch m;
    std::regex_search(text, m, rect);
    return Rect{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  };
  while (std::getline(lines, line)) {
    if (line.find("View ") != std::string::npos) {
      in_view = line.find(needle) != std::string::npos && line.find(named) != std::string::npos;
      if (in_view) view = View{};
      continue;
    }
    if (!in_view) continue;
    if (line.find("position: (") != std::string::npos) view->position = parse(line);
    if (line.find("[opaque: (") != std::string::npos) view->opaque = parse(line);
    // A fully opaque view prints no rectangle of its own, so its position is used. This relies on
    // the position line coming before the opaque line.
    if (line.find("[fully opaque]") != std::string::npos) view->opaque = view->position;
  }
  return view;
}

// Saves the output as raw RGB and returns the path of the file. The client picks the picture's
// name itself, so old PNG files are removed first and whatever PNG exists afterwards must be the
// new one.
std::string Weston::screenshot(const std::string& save_as) const {
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().extension() == ".png") std::filesystem::remove(entry.path());
  }
  run_client("weston-screenshooter");
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().extension() != ".png") continue;
    std::string command =
        "convert '" + entry.path().string() + "' -depth 8 'rgb:" + save_as + ".rgb'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("convert failed: " + command);
    return save_as + ".rgb";
  }
  throw std::runtime_error("weston-screenshooter left no picture");
}

Screenshot::Screenshot(const Weston& weston, const std::string& save_as) {
  // These have to match the --width and --height that the Weston constructor passes to the
  // compositor.
  width_ = 1024;
  height_ = 768;
  rgb_ = read_file(weston.screenshot(save_as));
  if (rgb_.size() != static_cast<std::size_t>(width_) * height_ * 3) {
    throw std::runtime_error("unexpected screenshot size " + std::to_string(rgb_.size()));
  }
}

Screenshot::Rgb Screenshot::at(int x, int y) const {
  // No real colour has a component of -1, so a point outside the picture never equals an expected
  // colour.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
  // Rows follow each other without padding: with a width of 1024, the point (10, 2) starts at byte
  // (2 * 1024 + 10) * 3 = 6174.
  std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
  // A plain char may be signed, in which case a byte like 0xE0 would come out as -32 instead of
  // 224.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(rgb_[i + k]); };
  return {byte(0), byte(1), byte(2)};
}

Tray::Tray() {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    std::string text = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("no session bus: " + text);
  }
}

Tray::~Tray() {
  if (bus_) g_object_unref(bus_);
}

namespace {

// Makes a blocking call of at most 5 seconds. Errors, including a reply of another type than
// reply_type, are discarded and show up as null. A floating args value is consumed; the caller has
// to unref a reply that is not null.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* interface, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), interface, method, args,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

}  // namespace

// Goes from a process id to its tray menu: bus connection, then item path, then menu path. Each
// attempt starts from the beginning, since the program may still be connecting or building its
// menu.
bool Tray::find(pid_t pid, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        GVariant* names = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
        if (!names) return false;
        GVariantIter* iter;
        const char* name;
        // Forgets the owner from an earlier attempt, so that a connection that has since closed is
        // not taken for a match.
        owner_.clear();
        g_variant_get(names, "(as)", &iter);
        // The names are borrowed from the reply, so it must be kept until the loop is done.
        while (g_variant_iter_next(iter, "&s", &name)) {
          // Unique names such as ":1.42" start with a colon. Well-known names are skipped because
          // they only point to one of these connections. If the process has several, the last one
          // listed is used.
          if (name[0] != ':') continue;
          GVariant* owner_pid =
              call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
          if (!owner_pid) continue;
          guint32 value = 0;
          g_variant_get(owner_pid, "(u)", &value);
          g_variant_unref(owner_pid);
          if (static_cast<pid_t>(value) == pid) owner_ = name;
        }
        g_variant_iter_free(iter);
        g_variant_unref(names);
        if (owner_.empty()) return false;

        GVariant* xml = call(bus_, owner_, "/org/ayatana/NotificationItem",
                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
        if (!xml) return false;
        const char* text;
        g_variant_get(xml, "(&s)", &text);
        std::smatch m;
        std::string doc = text;
        g_variant_unref(xml);
        // The item's name is not known beforehand, so it is taken from the first named node in the
        // introspection data.
        if (!std::regex_search(doc, m, std::regex("<node name=\"([^\"]+)\""))) return false;
        item_path_ = "/org/ayatana/NotificationItem/" + m[1].str();
        auto menu = property("Menu");
        if (!menu) return false;
        menu_path_ = *menu;
        // A menu with a single entry is not accepted yet, so polling goes on until at least two
        // are there.
        return layout().size() > 1;
      },
      timeout);
}

// Returns strings and object paths as they are and other types in GVariant's text form, so a
// boolean reads "true" or "false". Needs the owner and item path from find().
std::optional<std::string> Tray::property(const std::string& name) const {
  GVariant* reply = call(bus_, owner_, item_path_, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    text = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// Fetches the menu afresh on each call and returns its top-level entries; submenus are not
// followed. The list is empty before find() has got a menu path and when the call fails.
std::vector<TrayItem> Tray::layout() const {
  std::vector<TrayItem> items;
  if (menu_path_.empty()) return items;
  GVariant* reply =
      call(bus_, owner_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return items;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayItem item;
    GVariant* props;
    // The @ formats hand over the properties as a value that has to be unreferenced, and the null
    // pointer skips the entry's own children.
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
    GVariantIter iter;
    const char* key;
    GVariant* value;
    g_variant_iter_init(&iter, props);
    // Programs may omit properties that have their default value, so fields without a matching key
    // keep what TrayItem starts with.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      std::string k = key;
      if (k == "label") item.label = g_variant_get_string(value, nullptr);
      if (k == "type") item.type = g_variant_get_string(value, nullptr);
      if (k == "enabled") item.enabled = g_variant_get_boolean(value);
      if (k == "toggle-type") item.toggle_type = g_variant_get_string(value, nullptr);
      if (k == "toggle-state") item.toggle_state = g_variant_get_int32(value);
      g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    items.push_back(item);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

std::optional<TrayItem> Tray::item(const std::string& label) const {
  for (const auto& item : layout()) {
    if (item.label == label) return item;
  }
  return std::nullopt;
}

// Looks the entry up by label just before the click, so the id belongs to the current menu. True
// means that the program answered the event, not that the action behind it has finished.
bool Tray::click(const std::string& label) const {
  auto target = item(label);
  if (!target) return false;
  GVariant* reply =
      call(bus_, owner_, menu_path_, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", target->id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Sends the same event as click() but does not wait, which suits an action that blocks the program
// or ends it before it could reply. True means only that the message left this process.
bool Tray::click_without_answer(const std::string& label) const {
  auto target = item(label);
  if (!target) return false;
  GDBusMessage* message = g_dbus_message_new_method_call(owner_.c_str(), menu_path_.c_str(),
                                                         "com.canonical.dbusmenu", "Event");
  g_dbus_message_set_body(
      message, g_variant_new("(isvu)", target->id, "clicked", g_variant_new_int32(0), 0u));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  // Sending only queues the message for GDBus's worker thread; the flush waits until it has been
  // written out.
  bool sent = g_dbus_connection_send_message(bus_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                             nullptr) &&
              g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(message);
  return sent;
}

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// GDBus checks incoming calls against this description, so on_call and on_get are reached only for
// the methods and properties listed here.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

}  // namespace

// Shared between the test's thread and the loop thread. The private context makes the callbacks
// run on the loop thread, whatever the test does with the default context. Only items is touched
// by both while the loop runs, hence the mutex.
struct StatusNotifierWatcher::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> items;  // guarded by mutex

  // Records each registered item and announces it. An item giving "/item" from the sender ":1.42"
  // is stored as ":1.42/item". Registering a host needs no bookkeeping and just gets the empty
  // reply.
  static void on_call(GDBusConnection* connection, const char* sender, const char*, const char*,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* state = static_cast<State*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service;
      g_variant_get(params, "(&s)", &service);
      // An item may give only its object path; the sender then names it.
      std::string item = service[0] == '/' ? std::string(sender) + service : service;
      {
        // The lock ends with this block, so it is not held while the signal is sent.
        std::lock_guard lock(state->mutex);
        state->items.push_back(item);
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", item.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*,
                          const char* property, GError**, gpointer data) {
    auto* state = static_cast<State*>(data);
    std::string name = property;
    // Always claims that a host is present, since programs may show no tray item without one.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left at this point, as the other two declared
    // properties have returned above.
    std::lock_guard lock(state->mutex);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : state->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
};

// Claims the watcher name on the session bus and starts serving it on a thread of its own. Throws
// if the bus cannot be reached or another watcher already holds the name.
StatusNotifierWatcher::StatusNotifierWatcher() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // GDBus delivers calls for an object to the context that was the thread's default when the
  // object was registered, so this has to come before the registration.
  g_main_context_push_thread_default(s.context);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // Opens a separate connection instead of the shared one that g_bus_get_sync gives Tray, so the
    // destructor can close it without cutting off anyone else.
    s.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  static const GDBusInterfaceVTable vtable{State::on_call, State::on_get, nullptr, {}};
  bool owned = false;
  if (s.bus) {
    s.node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The object is registered before the name is requested, so a program that sees the name
    // appear finds the object there. Calls that arrive before the thread starts wait in the
    // context.
    g_dbus_connection_register_object(s.bus, "/StatusNotifierWatcher", s.node->interfaces[0],
                                      &vtable, &s, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      // Result 1 means that this connection is now the primary owner. Without queueing, a name
      // held by someone else gives another code and no error, which is why the message below falls
      // back to "the name is taken".
      owned = result == 1;
      g_variant_unref(reply);
    }
  }
  g_main_context_pop_thread_default(s.context);
  std::string text = error ? error->message : "the name is taken";
  g_clear_error(&error);
  if (!owned) throw std::runtime_error("no StatusNotifierWatcher: " + text);
  // Started only after the name is owned, so the throw above never leaves a running thread behind.
  // The reference stays valid because State lives on the heap and the destructor joins the thread
  // before freeing it.
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  State& s = *state_;
  if (s.thread.joinable()) {
    // From inside the loop, so that a loop that has not started yet still ends.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s.loop, nullptr);
    // Attaching gives the context its own reference, so the local one can be dropped at once.
    g_source_attach(quit, s.context);
    g_source_unref(quit);
    // The callbacks use the connection and the item list, so the thread has to be finished before
    // anything below is released.
    s.thread.join();
  }
  if (s.bus) {
    // Closing the connection also gives up the watcher name, so a later instance can claim it.
    g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
  }
  if (s.node) g_dbus_node_info_unref(s.node);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
}

// Returns a copy made under the lock, since the loop thread may add an item at any moment.
std::vector<std::string> StatusNotifierWatcher::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

// Runs trayer on the given display and returns only once it owns the tray selection, so a program
// started afterwards finds a tray to dock into.
XEmbedTray::XEmbedTray(const Xvfb& x) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::setenv("DISPLAY", x.display_name().c_str(), 1);
    ::execlp("trayer", "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
             "--height", "32", "--transparent", "false", "--tint", "0x1e293b",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!eventually([&] { return x.xembed_tray(); }))
    throw std::runtime_error("trayer did not start");
}

XEmbedTray::~XEmbedTray() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Lists the direct children of a process whose executable path contains "webkit2gtk". Processes
// that exit during the scan are simply left out.
std::vector<pid_t> web_processes_of(pid_t pid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    // Entries of /proc that are not processes, such as "self", convert to 0 and are skipped.
    pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
    if (child <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces and parentheses, so the
    // fields are counted from the last one. From "812 (a (b) c) S 790 ..." the rest is "S 790
    // ...", which gives state S and parent 790.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid) continue;
    std::error_code ec;
    // The link cannot be read if the process has exited or belongs to another user; the error_code
    // turns that into a skip instead of an exception.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    if (!ec && exe.string().find("webkit2gtk") != std::string::npos) found.push_back(child);
  }
  ::closedir(proc);
  return found;
}

// Tells whether a process has a file mapped whose path contains needle, for example a shared
// library. A process that is gone has no readable map and gives false.
bool maps_file(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode path
    auto slash = line.find('/');
    // The path is the only column with a slash, so searching from there keeps needle from matching
    // an address or inode number. Anonymous mappings have no slash and are passed over.
    if (slash != std::string::npos && line.find(needle, slash) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillmar::test_support
