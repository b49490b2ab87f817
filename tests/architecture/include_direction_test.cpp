// The module map of ARCHITECTURE.md, checked against the sources: every `#include "…"` of a
// module folder names its own module or one its line in the map allows. The graph is read
// from ARCHITECTURE.md itself, so the page and this test cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QUILLMAR_SOURCE_DIR;

// The header that only config/ may read; an include of it counts as one of config/.
constexpr char kBuildSettings[] = "build_settings.h";
// Desktop libraries: only shell/gtk/, the module loaded at run time, includes them, and
// only it includes its own headers (the rest of the agent knows the module through
// shell/desktop_module.h).
const char* const kDesktopHeaders[] = {"<gtk/",       "<gdk/", "<webkit2/",
                                       "<libayatana", "<glib", "\"shell/gtk/"};
// The same for the PDF renderer's module, print/poppler/ (print/render_module.h).
const char* const kRendererHeaders[] = {"<poppler/", "\"print/poppler/"};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Module -> the modules it may include, from the map's code block under "## Modules":
// lines of the form "a, b -> c, d" (a parenthesised right side names no module).
std::map<std::string, std::set<std::string>> read_map() {
  std::ifstream page(kSource / "ARCHITECTURE.md");
  std::map<std::string, std::set<std::string>> map;
  bool in_section = false;
  bool in_block = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## ")) in_section = line == "## Modules";
    if (!in_section) continue;
    if (line.starts_with("```")) {
      if (in_block) break;
      in_block = true;
      continue;
    }
    const auto arrow = line.find("->");
    if (!in_block || arrow == std::string::npos) continue;
    const std::string right = trim(line.substr(arrow + 2));
    const auto uses = right.starts_with("(") ? std::vector<std::string>{} : split(right);
    for (const std::string& module : split(line.substr(0, arrow))) {
      map[module].insert(uses.begin(), uses.end());
    }
  }
  return map;
}

struct Include {
  std::string target;  // as written between the quotes or brackets, with them
  int line;
};

std::vector<Include> includes_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Include> out;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = trim(line);
    if (!line.starts_with("#include")) continue;
    out.push_back({trim(line.substr(std::string_view("#include").size())), number});
  }
  return out;
}

// The module an include names: the folder of "folder/file.h", config for the build
// settings, nothing for a header from outside.
std::string module_of(const std::string& target,
                      const std::map<std::string, std::set<std::string>>& map) {
  if (!target.starts_with('"')) return {};
  const std::string path = target.substr(1, target.find('"', 1) - 1);
  if (path == kBuildSettings) return "config";
  const auto slash = path.find('/');
  if (slash == std::string::npos) return {};
  const std::string folder = path.substr(0, slash);
  return map.contains(folder) ? folder : std::string();
}

// Every include against the map, as "file:line: module includes target".
std::vector<std::string> wrong_way_includes() {
  const auto map = read_map();
  std::vector<std::string> faults;
  for (const auto& [module, allowed] : map) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / module)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".in")) continue;
      const std::string name = fs::relative(entry.path(), kSource).string();
      const bool desktop_module = name.starts_with("shell/gtk/");
      const bool renderer_module = name.starts_with("print/poppler/");
      for (const Include& include : includes_of(entry.path())) {
        const std::string target = module_of(include.target, map);
        bool wrong = !target.empty() && target != module && !allowed.contains(target);
        for (const char* desktop : kDesktopHeaders) {
          if (!desktop_module && include.target.starts_with(desktop)) wrong = true;
        }
        for (const char* renderer : kRendererHeaders) {
          if (!renderer_module && include.target.starts_with(renderer)) wrong = true;
        }
        if (wrong) {
          faults.push_back(name + ":" + std::to_string(include.line) + ": " + module +
                           " includes " + include.target);
        }
      }
    }
  }
  return faults;
}

TEST(IncludeDirectionTest, TheMapNamesEveryModuleFolder) {
  const auto map = read_map();
  for (const char* module :
       {"app", "server", "updates", "config", "protocol", "pairing", "print", "shell", "base"}) {
    EXPECT_TRUE(map.contains(module)) << module;
  }
}

TEST(IncludeDirectionTest, EveryIncludeFollowsTheMap) {
  const auto faults = wrong_way_includes();
  std::string all;
  for (const auto& fault : faults) all += fault + "\n";
  EXPECT_TRUE(faults.empty()) << "includes against ARCHITECTURE.md's module map:\n" << all;
}

}  // namespace
}  // namespace quillmar::test_support
