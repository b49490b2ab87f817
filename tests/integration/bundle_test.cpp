// `cmake --install` makes a self-contained bundle folder: the program, its modules, its
// desktop entry and icons. The installed copy runs from there on its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "config/built_in.h"
#include "support/agent_process.h"
#include "support/desktop_file_validate.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

TEST(BundleTest, InstallGivesAWorkingBundleFolder) {
  TempDir dir;
  auto bundle = dir.path() / "Quillmar Agent";
  std::string command = "cmake --install '" + std::string(QUILLMAR_BINARY_DIR) + "' --prefix '" +
                        bundle.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::string id = config::built_in().identifier;
  EXPECT_TRUE(std::filesystem::is_regular_file(bundle / "bin" / "quillmar_agent"));
  // The marker that lets the updater replace this folder, and nothing else.
  EXPECT_EQ(read_file(bundle / "quillmar-agent.bundle"), id + "\n");
  // The desktop shell, the web view and the PDF renderer, loaded when needed (the desktop
  // and label printer tests run them).
  for (const char* module :
       {"libquillmar_shell_gtk.so", "libquillmar_webview.so", "libquillmar_render.so"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle / "lib" / "quillmar-agent" / module))
        << module;
  }
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    auto icon = bundle / "share" / "icons" / "hicolor" / size / "apps" / (id + ".png");
    EXPECT_EQ(read_file(icon).substr(1, 3), "PNG") << icon;
  }
  std::string entry = read_file(bundle / "share" / "applications" / (id + ".desktop"));
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  EXPECT_NE(entry.find("\nName=Quillmar Agent\n"), std::string::npos) << entry;
  // The shell matches the window to this entry and hands a launch its activation token.
  EXPECT_NE(entry.find("\nStartupWMClass=" + id + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupNotify=true\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + (bundle / "bin" / "quillmar_agent").string() + "\"\n"),
            std::string::npos)
      << entry;

  // The installed program needs nothing from the build tree.
  AgentProcess agent(dir.path() / "home");
  agent.set_binary(bundle / "bin" / "quillmar_agent");
  agent.start();
  EXPECT_TRUE(agent.wait_for_stderr("quillmar-agent: no display, running without a tray\n"));
  int status = agent.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What the desktop's own checkers say of the bundle's desktop entry and its AppStream
// metainfo: nothing but one known complaint. desktop-file-validate before 0.27 does not
// know the SingleMainWindow key (Desktop Entry 1.5); it is kept for the desktops that
// read it, with X-GNOME-SingleWindow beside it for the older ones.
TEST(BundleTest, TheDesktopEntryAndTheMetainfoPassTheirValidators) {
  TempDir dir;
  auto bundle = dir.path() / "bundle";
  std::string command = "cmake --install '" + std::string(QUILLMAR_BINARY_DIR) + "' --prefix '" +
                        bundle.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string id = config::built_in().identifier;
  const auto entry = bundle / "share" / "applications" / (id + ".desktop");
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nKeywords=label;labels;print;printer;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSingleMainWindow=true\n"), std::string::npos) << text;

  EXPECT_EQ(desktop_file_complaints(entry), "");
  std::string said;

  const auto metainfo = bundle / "share" / "metainfo" / (id + ".metainfo.xml");
  EXPECT_EQ(
      run_program({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()}, &said),
      0)
      << said;
  EXPECT_NE(read_file(metainfo).find("<id>" + id + "</id>"), std::string::npos);
  // The version, for whoever supports an install.
  EXPECT_EQ(read_file(bundle / "VERSION"), config::built_in().version + "\n");
}

// On a display, a desktop module that cannot load (a library it needs cut short, as a
// hidden or broken one shows) leaves the agent without a tray: its one line says so and
// why, not "no display".
TEST(BundleTest, ADesktopModuleThatCannotLoadOnADisplayIsNamedWithWhy) {
  TempDir dir;
  auto bundle = dir.path() / "bundle";
  std::string command = "cmake --install '" + std::string(QUILLMAR_BINARY_DIR) + "' --prefix '" +
                        bundle.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  write_file(bundle / "lib" / "quillmar-agent" / "libquillmar_shell_gtk.so", "");

  AgentProcess agent(dir.path() / "home", {{"DISPLAY", ":4321"}});
  agent.set_binary(bundle / "bin" / "quillmar_agent");
  agent.start();
  const std::string line =
      "quillmar-agent: a display is named but the desktop shell did not load, running without a "
      "tray: ";
  ASSERT_TRUE(agent.wait_for_stderr(line)) << agent.stderr_text();
  const std::string text = agent.stderr_text();
  const std::string rest = text.substr(text.find(line) + line.size());
  EXPECT_NE(rest.substr(0, rest.find('\n')).find("file too short"), std::string::npos) << text;
  EXPECT_EQ(text.find("no display"), std::string::npos) << text;
  int status = agent.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quillmar::test_support
