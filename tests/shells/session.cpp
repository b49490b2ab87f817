/*
 * Starts a real desktop shell under a private home, drives it with keys and clicks, and reads its
 * screen. DesktopSession gathers one environment, starts the buses and then the shell as process
 * groups with a time limit, and stops them in reverse order. Screenshots become Picture objects,
 * which use ImageMagick and Tesseract to find colours and words. Keys reach X11 through XTest and
 * the Wayland session through mutter's remote desktop. Start-up steps wait until the result can be
 * seen, and one that does not get there throws, with the logs in the message.
 */
#include "shells/session.h"

#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; spawn copies it.
extern char** environ;

namespace quillmar::test_support {

using namespace std::chrono_literals;

namespace {

// Every process of a session ends by this, however the test ends.
constexpr std::chrono::seconds kSessionLimit{150};

// The cast is needed because isspace is undefined for negative values, which the bytes of UTF-8
// text become where char is signed.
std::string without_space(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command line; its standard output, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A command that printed something and then failed counts as failed, so its partial output is
  // dropped.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The form ImageMagick takes for a crop: a box at 10, 20 that is 300 wide and 200 high gives
// "300x200+10+20".
std::string geometry(Box b) {
  return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) +
         "+" + std::to_string(b.y);
}

// The panel of the XFCE session: one panel along the top with the notification area, which
// shows status-notifier items and XEmbed icons.
constexpr const char* kXfcePanel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="tasklist"/>
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-3" type="string" value="systray"/>
  </property>
</channel>
)";

// Whether a tray host has registered with the session's StatusNotifierWatcher.
bool status_notifier_host(const std::string& bus) {
  // The bus address is set for this one command, so it asks the session's bus and not the one of
  // the test run. While no watcher is on the bus the command fails and the answer is simply false,
  // which lets callers poll from the start.
  auto reply =
      output_of("DBUS_SESSION_BUS_ADDRESS=" + quoted(bus) +
                " gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                "org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null");
  return reply && reply->find("true") != std::string::npos;
}

}  // namespace

// White space is dropped on both sides because text recognition may split or join words: "Up to
// date" is found in "Upto date". An empty expectation always matches.
bool reads(const std::string& text, const std::string& expected) {
  return without_space(text).find(without_space(expected)) != std::string::npos;
}

// --- Picture ---

Picture::Picture(std::filesystem::path png) : png_(std::move(png)) {
  auto size = output_of("identify -format '%w %h' " + quoted(png_.string()));
  if (!size) throw std::runtime_error("not a picture: " + png_.string());
  std::istringstream(*size) >> width_ >> height_;
  auto rgb = png_;
  // Raw RGB has no header, just three bytes for each pixel, row after row, so find_colour can
  // compute a pixel's place directly.
  rgb.replace_extension(".rgb");
  if (run_program({"convert", png_.string(), "-depth", "8", "rgb:" + rgb.string()}) != 0) {
    throw std::runtime_error("convert failed: " + png_.string());
  }
  rgb_ = read_file(rgb);
  // The raw pixels are in memory by now; the PNG stays, because cropping, text recognition and
  // saving all start from it.
  std::filesystem::remove(rgb);
}

// Writes an enlarged two-tone crop next to the picture and returns its path. The name carries the
// corner and the inversion: "0-menu.png" at 10, 20 becomes "0-menu-10-20-inverted.png". Boxes with
// the same corner but another size share a file, so the result has to be read before the next such
// call.
std::filesystem::path Picture::scaled(Box region, bool invert) const {
  auto out = png_;
  out.replace_filename(png_.stem().string() + "-" + std::to_string(region.x) + "-" +
                       std::to_string(region.y) + (invert ? "-inverted" : "") + ".png");
  // The +repage drops the offset of the crop, so positions in the new picture count from its own
  // corner. The 300% is undone by the divisions by 3 in words; change both together.
  std::vector<std::string> command{"convert",        png_.string(), "-crop",
                                   geometry(region), "+repage",     "-colorspace",
                                   "Gray",           "-resize",     "300%"};
  // Made black on white: light text on dark (the page, GNOME's menus) with the dim grey of
  // the page's last line, or dark text on light (the menus of XFCE and Plasma) with the
  // grey of a disabled item.
  if (invert) {
    // Whatever is brighter than 30% turns white and the negation then makes it black, so even dim
    // grey text on a dark ground is kept.
    command.insert(command.end(), {"-threshold", "30%", "-negate"});
  } else {
    // Only what is brighter than 80% stays white, so grey text on a light ground still turns
    // black.
    command.insert(command.end(), {"-threshold", "80%"});
  }
  command.push_back(out.string());
  if (run_program(command) != 0) throw std::runtime_error("convert failed: " + png_.string());
  return out;
}

// Reads the region in both polarities and joins the results, since one screen can hold light and
// dark parts. The wanted texts are looked for in the joined text, so one may come from each pass,
// and the second pass is skipped once all are found. With nothing wanted both passes run.
std::string Picture::text(std::optional<Box> region, const std::vector<std::string>& wanted) const {
  Box r = region.value_or(Box{0, 0, width_, height_});
  std::string all;
  for (bool invert : {true, false}) {
    // Mode 11 looks for sparse text in no particular order, which suits labels scattered over a
    // screen. A failed reading adds nothing and is not an error.
    auto text =
        output_of("tesseract " + quoted(scaled(r, invert).string()) + " - --psm 11 2>/dev/null");
    if (text) all += *text + "\n";
    if (!wanted.empty() &&
        std::all_of(wanted.begin(), wanted.end(), [&](const auto& t) { return reads(all, t); })) {
      break;
    }
  }
  return all;
}

// Both passes run here, so a word that is legible in each is listed twice, possibly with slightly
// different boxes. Callers have to cope with such repeats.
std::vector<Word> Picture::words(std::optional<Box> region) const {
  Box r = region.value_or(Box{0, 0, width_, height_});
  std::vector<Word> words;
  for (bool invert : {false, true}) {
    auto tsv = output_of("tesseract " + quoted(scaled(r, invert).string()) +
                         " - --psm 11 tsv 2>/dev/null");
    if (!tsv) continue;
    std::istringstream lines(*tsv);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      // level page block paragraph line word left top width height confidence text
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      // Level 5 rows are the words; lower levels describe the page, blocks, paragraphs and lines.
      // A row whose text is empty splits into only 11 fields, so the size is tested before f[11]
      // is touched.
      if (f.size() < 12 || f[0] != "5" || without_space(f[11]).empty()) continue;
      // Takes back the enlargement and adds the region's corner, giving positions in the whole
      // picture: a left edge of 330 in a region at x 100 becomes 330 / 3 + 100 = 210.
      Box b{std::stoi(f[6]) / 3 + r.x, std::stoi(f[7]) / 3 + r.y, std::stoi(f[8]) / 3,
            std::stoi(f[9]) / 3};
      words.push_back({f[11], b});
    }
  }
  return words;
}

// Returns the smallest box around all matching pixels in the region, or nothing when there are
// fewer than min_pixels. The matches need not touch, so two separate spots give one box that spans
// both. Parts of the region outside the picture are ignored.
std::optional<Box> Picture::find_colour(int r, int g, int b, Box region, int tolerance,
                                        int min_pixels) const {
  int x0 = width_, y0 = height_, x1 = -1, y1 = -1, n = 0;
  for (int y = std::max(region.y, 0); y < std::min(region.y + region.height, height_); ++y) {
    for (int x = std::max(region.x, 0); x < std::min(region.x + region.width, width_); ++x) {
      // In a picture 1024 wide, the pixel at x 10, y 2 starts at byte (2 * 1024 + 10) * 3 = 6174.
      // The product is formed as size_t.
      std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
      // The bytes sit in a string, whose char may be signed: without the cast a value of 200 could
      // read as -56 and miss its colour.
      auto at = [&](std::size_t k) { return static_cast<unsigned char>(rgb_[i + k]); };
      if (std::abs(at(0) - r) <= tolerance && std::abs(at(1) - g) <= tolerance &&
          std::abs(at(2) - b) <= tolerance) {
        ++n;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  }
  if (n < min_pixels) return std::nullopt;
  // Both edges belong to the box, hence the one added: columns 5 to 7 are 3 wide.
  return Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

void Picture::save(const std::filesystem::path& to, Box region, int max_width) const {
  std::filesystem::create_directories(to.parent_path());
  std::vector<std::string> command{"convert", png_.string(), "-crop", geometry(region), "+repage"};
  // Wide crops are shrunk and narrow ones are never enlarged. With only a width given, the height
  // follows in proportion.
  if (region.width > max_width) {
    command.insert(command.end(), {"-resize", std::to_string(max_width) + "x"});
  }
  command.insert(command.end(), {"-strip", "-colors", "256", to.string()});
  if (run_program(command) != 0) throw std::runtime_error("cannot save " + to.string());
}

// --- DesktopSession ---

// A remote-desktop session of mutter's, through which a program types on a compositor that
// has no keyboard of its own. It lasts as long as the connection that created it.
struct DesktopSession::RemoteKeyboard {
  // Connects, creates a session and starts it, each step only after the one before succeeded, so
  // one error variable serves all three. The connection is made from the address because the usual
  // session bus would be that of the test run.
  explicit RemoteKeyboard(const std::string& address) {
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      if (GVariant* reply =
              call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                   "CreateSession", nullptr, "(o)", &error)) {
        // The &o form borrows the string from the reply, so it must be copied into session before
        // the reply is released.
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        session = path;
        g_variant_unref(reply);
        if (GVariant* started = call(session, "org.gnome.Mutter.RemoteDesktop.Session", "Start",
                                     nullptr, nullptr, &error)) {
          g_variant_unref(started);
        }
      }
    }
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    if (!text.empty() || session.empty()) throw std::runtime_error("no remote keyboard: " + text);
  }
  ~RemoteKeyboard() {
    if (bus) {
      // Closing it outright ends the remote session now, and not when the last reference happens
      // to go.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  RemoteKeyboard(const RemoteKeyboard&) = delete;
  RemoteKeyboard& operator=(const RemoteKeyboard&) = delete;

  // Gives back a reply the caller must unref, or null with the error filled in. A call waits at
  // most 5000 milliseconds. Without a reply type, any reply is accepted.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type, GError** error) const {
    return g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", path.c_str(),
                                       interface, method, args,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
  }
  void key(unsigned keysym, bool down) const {
    GError* error = nullptr;
    GVariant* reply =
        call(session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
             g_variant_new("(ub)", keysym, down), nullptr, &error);
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    if (!reply) throw std::runtime_error("the remote keyboard failed: " + text);
    g_variant_unref(reply);
  }

  GDBusConnection* bus = nullptr;
  std::string session;
};

DesktopSession::DesktopSession(const ShellKind& kind, const std::filesystem::path& home)
    : kind_(kind), home_(home) {
  std::filesystem::create_directories(home_ / "run");
  // The XDG rules ask for a runtime folder that only its owner can enter, so the mode is set
  // explicitly and does not depend on the umask.
  std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
  env_ = {{"HOME", home_.string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
          {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
          {"XDG_CACHE_HOME", (home_ / ".cache").string()},
          {"XDG_RUNTIME_DIR", (home_ / "run").string()},
          {"LANG", "C.UTF-8"},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"}};
  // The display and the desktop's name first: the services the bus starts take them from
  // the bus's environment.
  if (kind_.name.starts_with("gnome")) {
    env_["XDG_CURRENT_DESKTOP"] = "GNOME";
  } else if (kind_.name == "xfce") {
    env_["XDG_CURRENT_DESKTOP"] = "XFCE";
  } else {
    env_["XDG_CURRENT_DESKTOP"] = "KDE";
    env_["KDE_FULL_SESSION"] = "true";
    env_["KDE_SESSION_VERSION"] = "5";
  }
  if (kind_.wayland) {
    env_["WAYLAND_DISPLAY"] = (home_ / "run" / "wayland-quillmar").string();
    env_["XDG_SESSION_TYPE"] = "wayland";
  } else {
    x_ = std::make_unique<Xvfb>();
    env_["DISPLAY"] = x_->display_name();
    env_["XDG_SESSION_TYPE"] = "x11";
  }
  // The session's bus, and a stand-in for the system bus, where the shells ask for logins,
  // accounts and power and find nobody. Both are started with the private home, as is
  // everything they start (dconf's service writes the settings there).
  for (const auto& [name, variable] : {std::pair{"bus", "DBUS_SESSION_BUS_ADDRESS"},
                                       std::pair{"system_bus", "DBUS_SYSTEM_BUS_ADDRESS"}}) {
    auto socket = home_ / "run" / name;
    groups_.push_back(spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=unix:path=" + socket.string()},
                            std::string(name) + ".log", kSessionLimit));
    // The variable is handed out only once the socket exists, since a program started earlier
    // would find no bus to connect to. The second daemon and the shell inherit what has been set
    // so far.
    if (!eventually([&] { return std::filesystem::exists(socket); }, 10s)) {
      throw std::runtime_error(std::string("the ") + name + " did not start: " + log());
    }
    env_[variable] = "unix:path=" + socket.string();
  }

  if (kind_.name.starts_with("gnome")) {
    start_gnome();
  } else if (kind_.name == "xfce") {
    start_xfce();
  } else if (kind_.name == "plasma") {
    start_plasma();
  } else {
    throw std::runtime_error("no such shell: " + kind_.name);
  }
}

// The remote keyboard closes first, while its bus is still up. Then all groups are told to end,
// newest first, so that the shells go before the buses they use. Waiting happens in a second loop,
// which lets them shut down side by side; a leader still there after five seconds is killed. The
// negative pid addresses the whole group, which works because spawn makes each child a group
// leader.
DesktopSession::~DesktopSession() {
  stop_other_window();
  keyboard_.reset();
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) ::kill(-*it, SIGTERM);
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(*it, &status, WNOHANG) == *it; }, 5s)) {
      ::kill(-*it, SIGKILL);
      ::waitpid(*it, &status, 0);
    }
    // What the leader left in its group.
    ::kill(-*it, SIGKILL);
  }
}

// Starts a program inside the session and returns the pid of the timeout command around it, which
// leads a process group of its own and which the caller has to reap. At the limit the program is
// told to end, and five seconds later it is killed.
pid_t DesktopSession::spawn(const std::vector<std::string>& argv, const std::string& log_name,
                            std::chrono::seconds limit) const {
  std::vector<std::string> args{"timeout", "-k", "5", std::to_string(limit.count())};
  args.insert(args.end(), argv.begin(), argv.end());
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed before the session's own values go in: a Wayland session sets no DISPLAY, and its
  // programs would otherwise open windows on the display of the test run.
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"}) {
    env.erase(name);
  }
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after the list is complete, since growing it could move the strings.
  // All of this is built before the fork, so the child has no memory to allocate, which could hang
  // if another thread held the allocator's lock.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> cargs;
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);
  auto log_path = home_ / log_name;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    // Opened for appending because the commands of run share one log.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::close_range(3, ~0U, 0);
    ::chdir(home_.c_str());
    ::execvpe(cargs[0], cargs.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int DesktopSession::run(const std::vector<std::string>& argv) const {
  pid_t pid = spawn(argv, "commands.log", 30s);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command ended by a signal gives -1. One that could not be started gives 127, the value the
  // child exits with.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string DesktopSession::log() const {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    if (entry.path().extension() != ".log") continue;
    std::string text = read_file(entry.path());
    // Only the last 6000 bytes of each log are kept, where the reason for a failure is most likely
    // to be.
    if (text.size() > 6000) text = "…" + text.substr(text.size() - 6000);
    all += "== " + entry.path().filename().string() + "\n" + text;
  }
  return all;
}

// The value is in GVariant text form, so strings inside a list need quotes of their own, as in
// "['a']". It needs the session's bus, which must be running already.
void DesktopSession::set_setting(const std::string& schema, const std::string& key,
                                 const std::string& value) const {
  if (run({"gsettings", "set", schema, key, value}) != 0) {
    throw std::runtime_error("gsettings set " + schema + " " + key + " failed: " + log());
  }
}

// What a program needs to appear in this session. The home, config, data and runtime folders and
// the system bus are left out, so the caller has to settle those. A name the session does not set,
// such as DISPLAY under Wayland, is absent from the result.
std::map<std::string, std::string> DesktopSession::environment() const {
  std::map<std::string, std::string> env;
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "NO_AT_BRIDGE",
        "GTK_A11Y", "LANG", "DBUS_SESSION_BUS_ADDRESS", "XDG_CACHE_HOME"}) {
    if (auto it = env_.find(name); it != env_.end()) env[name] = it->second;
  }
  return env;
}

Picture DesktopSession::screenshot(const std::string& name) const {
  // The running number keeps pictures of the same name apart, as when start_gnome takes "started"
  // again and again.
  auto png = home_ / "shots" / (std::to_string(shots_++) + "-" + name + ".png");
  std::filesystem::create_directories(png.parent_path());
  if (x_) {
    if (run_program({"import", "-display", x_->display_name(), "-window", "root", png.string()}) !=
        0) {
      throw std::runtime_error("import failed");
    }
  } else if (run({"gnome-screenshot", "-f", png.string()}) != 0 || !std::filesystem::exists(png)) {
    throw std::runtime_error("gnome-screenshot failed: " + log());
  }
  return Picture(png);
}

void DesktopSession::key(const std::string& name, bool down) const {
  // Takes X keysym names, such as "Escape" or "a"; an unknown name throws before anything is sent.
  KeySym sym = XStringToKeysym(name.c_str());
  if (sym == NoSymbol) throw std::runtime_error("no key " + name);
  // The remote keyboard exists only in a Wayland session, once the shell is up. In the other
  // sessions the X display takes the key.
  if (keyboard_) {
    keyboard_->key(static_cast<unsigned>(sym), down);
  } else {
    Display* d = x_->display();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    // Xlib holds requests back in a buffer; without the flush the key could wait there while the
    // caller sleeps.
    XFlush(d);
  }
}

void DesktopSession::keys(const std::vector<std::string>& keys) const {
  for (const auto& k : keys) {
    key(k, true);
    key(k, false);
    // Gives the shell time to act on a key, for instance to open a menu, before the next one
    // arrives.
    std::this_thread::sleep_for(150ms);
  }
}

// The held key goes down first and comes up last, with a pause so that the shell has noted it
// before the second key is pressed.
void DesktopSession::chord(const std::string& held, const std::string& k) const {
  key(held, true);
  std::this_thread::sleep_for(100ms);
  keys({k});
  key(held, false);
}

void DesktopSession::type_text(const std::string& text) const {
  std::vector<std::string> keys;
  // Each character serves as its own key name. That holds for letters and digits, while a space or
  // a full stop has a longer name and makes key throw.
  for (char c : text) keys.emplace_back(1, c);
  this->keys(keys);
}

void DesktopSession::click(int x, int y) const {
  if (!x_) throw std::runtime_error("no pointer in this session");
  // As a hand does: the pointer comes to rest over the item before the button goes down,
  // so the shell has seen it enter.
  Display* d = x_->display();
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(200ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(50ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

void DesktopSession::start_other_window() {
  // Only one such window is tracked, so an earlier one is ended before its pid is overwritten.
  stop_other_window();
  // This program, in the part of main.cpp that only shows that window.
  other_window_ =
      spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "--other-window"},
            "other-window.log", kSessionLimit);
}

void DesktopSession::stop_other_window() {
  // The check also protects this program: a pid of 0 passed to kill would address its own group.
  // Setting -1 afterwards makes a second call do nothing.
  if (other_window_ <= 0) return;
  ::kill(-other_window_, SIGTERM);
  ::waitpid(other_window_, nullptr, 0);
  other_window_ = -1;
}

void DesktopSession::start_gnome() {
  // Settings in the session's own dconf database (under its home): no notification banners
  // over the windows, no animations to wait for, and the AppIndicator extension where asked.
  std::vector<std::vector<std::string>> settings{
      {"org.gnome.desktop.notifications", "show-banners", "false"},
      {"org.gnome.desktop.interface", "enable-animations", "false"},
  };
  if (kind_.appindicator) {
    settings.push_back({"org.gnome.shell", "disable-user-extensions", "false"});
    settings.push_back(
        {"org.gnome.shell", "enabled-extensions", "['ubuntu-appindicators@ubuntu.com']"});
  }
  // Written before the shell starts, so that it comes up with them already in force.
  for (const auto& s : settings) set_setting(s[0], s[1], s[2]);
  if (kind_.wayland) {
    // Headless, drawn by llvmpipe into a virtual monitor; without Xwayland, so that every
    // program of the session is a Wayland client.
    groups_.push_back(spawn({"gnome-shell", "--wayland", "--headless", "--no-x11",
                             "--wayland-display=wayland-quillmar", "--virtual-monitor", "1024x768"},
                            "gnome-shell.log", kSessionLimit));
  } else {
    groups_.push_back(
        spawn({"gnome-shell", "--x11", "--replace"}, "gnome-shell.log", kSessionLimit));
  }
  // The shell announces in its log that it is ready, so the log is searched until that line
  // appears or a minute has passed.
  if (!eventually(
          [&] {
            return read_file(home_ / "gnome-shell.log").find("GNOME Shell started") !=
                   std::string::npos;
          },
          60s)) {
    throw std::runtime_error("GNOME Shell did not start:\n" + log());
  }
  // Made after the shell is up, because mutter offers the service, and before the first key,
  // because a Wayland session has no other way to type.
  if (kind_.wayland) keyboard_ = std::make_unique<RemoteKeyboard>(bus());
  {
    // A session starts in the overview; Escape leaves it, and the top bar turns black.
    if (!eventually(
            [&] {
              // Escape is pressed anew at each try, since one sent too early may be lost.
              keys({"Escape"});
              Picture p = screenshot("started");
              // Samples a strip of the top bar to the right of the middle: at a width of 1024 it
              // starts at x 612. Of its 100 by 10 = 1000 pixels, at least 500 must be black to
              // within 2 in each channel.
              return p.find_colour(0, 0, 0, Box{p.width() / 2 + 100, 0, 100, 10}, 2, 500)
                  .has_value();
            },
            30s)) {
      throw std::runtime_error("GNOME Shell stays in its overview:\n" + log());
    }
  }
  if (kind_.appindicator && !eventually([&] { return status_notifier_host(bus()); }, 30s)) {
    throw std::runtime_error("the AppIndicator extension is not the tray host:\n" + log());
  }
}

void DesktopSession::start_xsettings() {
  if (!x_) throw std::runtime_error("no X server in this session");
  groups_.push_back(spawn({"/usr/libexec/gsd-xsettings"}, "gsd-xsettings.log", kSessionLimit));
  Display* d = x_->display();
  Atom selection = XInternAtom(d, "_XSETTINGS_S0", False);
  // A settings manager for screen 0 makes itself known by owning this selection, so an owner means
  // that programs started from now on will find their settings.
  if (!eventually([&] { return XGetSelectionOwner(d, selection) != None; }, 30s)) {
    throw std::runtime_error("gsd-xsettings did not start:\n" + log());
  }
}

void DesktopSession::start_xfce() {
  auto channels = home_ / ".config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
  std::filesystem::create_directories(channels);
  // Written before the panel starts, so that its first layout is already this one and the tray is
  // in it.
  write_file(channels / "xfce4-panel.xml", kXfcePanel);
  groups_.push_back(spawn({"xfwm4", "--compositor=off"}, "xfwm4.log", kSessionLimit));
  groups_.push_back(spawn({"xfce4-panel"}, "xfce4-panel.log", kSessionLimit));
  // Both kinds of tray have to be there, the XEmbed one on the display and the status-notifier
  // host on the bus, because icons of either kind may be shown.
  if (!eventually([&] { return x_->xembed_tray() && status_notifier_host(bus()); }, 60s)) {
    throw std::runtime_error("the XFCE panel shows no notification area:\n" + log());
  }
}

void DesktopSession::start_plasma() {
  groups_.push_back(spawn({"kwin_x11", "--replace"}, "kwin.log", kSessionLimit));
  groups_.push_back(spawn({"plasmashell", "--no-respawn"}, "plasmashell.log", kSessionLimit));
  // The tray host registers late in the start of the desktop, so its presence stands for a shell
  // that is ready for icons.
  if (!eventually([&] { return status_notifier_host(bus()); }, 90s)) {
    throw std::runtime_error("Plasma shows no system tray:\n" + log());
  }
}

}  // namespace quillmar::test_support
