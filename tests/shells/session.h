// The real desktop shells from Debian's packages, each in a session of its own: a private
// home, a session bus and a stand-in system bus started with that home, an Xvfb (or none,
// for a headless Wayland compositor), and the shell's processes, each process group killed
// when the session ends and each process ended by a time limit however the test ends.
//
// What the test sees of the screen goes through screenshots and OCR (tesseract), as a user
// sees it: no question is asked of the shell itself.
//
// Everything here is for one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/desktop.h"

namespace quillmar::test_support {

struct ShellKind {
  std::string name;                   // "gnome-x11": the test's name and its screenshot's
  std::vector<std::string> programs;  // what must be installed to run it
  bool tray = false;                  // whether it has a tray host for the icon
  bool wayland = false;
  bool appindicator = false;  // GNOME with the AppIndicator extension
};

// A rectangle of the screen.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// A word tesseract read, where it stands on the screen.
struct Word {
  std::string text;
  Box box;
};

// A screenshot as a PNG file, and what can be read from it.
class Picture {
 public:
  explicit Picture(std::filesystem::path png);
  const std::filesystem::path& path() const { return png_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The text of the region (the whole picture by default), scaled up and read twice: once
  // as light text on a dark background, once as dark text on a light one; the second
  // reading is left out when the first holds every wanted text.
  std::string text(std::optional<Box> region = std::nullopt,
                   const std::vector<std::string>& wanted = {}) const;
  // The words of the region with where they stand, in screen coordinates.
  std::vector<Word> words(std::optional<Box> region = std::nullopt) const;
  // The smallest box around the pixels within tolerance of the colour, in the region;
  // nothing when fewer than min_pixels match.
  std::optional<Box> find_colour(int r, int g, int b, Box region, int tolerance = 24,
                                 int min_pixels = 20) const;
  // Saves the region, scaled to at most max_width, as a PNG.
  void save(const std::filesystem::path& to, Box region, int max_width) const;

 private:
  std::filesystem::path scaled(Box region, bool invert) const;
  std::filesystem::path png_;
  int width_ = 0;
  int height_ = 0;
  std::string rgb_;
};

// Whether text holds expected, ignoring white space in both.
bool reads(const std::string& text, const std::string& expected);

class DesktopSession {
 public:
  // Starts the shell of that kind with home as the user's home and waits until it is
  // ready to show windows (and its tray, where it has one); throws when it cannot.
  DesktopSession(const ShellKind& kind, const std::filesystem::path& home);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // What a program started in this session needs: DISPLAY or WAYLAND_DISPLAY and the like.
  std::map<std::string, std::string> environment() const;
  // The X server of an X11 session; nothing on Wayland.
  const Xvfb* x() const { return x_.get(); }
  Picture screenshot(const std::string& name) const;
  // Presses and releases each key (a keysym name such as "F10"): on X through XTest, on
  // Wayland through the compositor's remote-desktop interface, as a remote keyboard.
  void keys(const std::vector<std::string>& keys) const;
  // Holds the first key down while the second is pressed ("Alt_L", "F4").
  void chord(const std::string& held, const std::string& key) const;
  void type_text(const std::string& text) const;
  // A click of the first button; X only (a headless compositor has no pointer to move).
  void click(int x, int y) const;
  // The shell's log, for failures.
  std::string log() const;
  // Sets a key in the session's own dconf database, as the shell's settings would; throws
  // when it cannot.
  void set_setting(const std::string& schema, const std::string& key,
                   const std::string& value) const;

  // GNOME on X11: starts the settings daemon's part that hands the session's settings (fonts,
  // text scaling) to X programs as XSETTINGS, as a full GNOME session on X11 runs it, and
  // waits until it owns the screen's XSETTINGS selection; throws when it does not.
  void start_xsettings();

  // Starts a plain window that fills the screen ("Other window"), as another program
  // would; gone with the session or when stop_other_window is called.
  void start_other_window();
  void stop_other_window();

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log_name,
              std::chrono::seconds limit) const;
  void start_gnome();
  void start_xfce();
  void start_plasma();
  const std::string& bus() const { return env_.at("DBUS_SESSION_BUS_ADDRESS"); }
  int run(const std::vector<std::string>& argv) const;  // waits; the exit status

  ShellKind kind_;
  std::filesystem::path home_;
  void key(const std::string& name, bool down) const;
  std::unique_ptr<Xvfb> x_;
  struct RemoteKeyboard;
  std::unique_ptr<RemoteKeyboard> keyboard_;  // Wayland only
  std::map<std::string, std::string> env_;    // of every process the session starts
  std::vector<pid_t> groups_;                 // each a process group, killed at the end
  pid_t other_window_ = -1;
  mutable int shots_ = 0;  // numbers the screenshots in the order taken
};

}  // namespace quillmar::test_support
