// What ARCHITECTURE.md says of threads, mutexes and the objects that exist once, checked
// against the sources where it can be read off them: every mutex a module declares is in
// the page's list of mutexes (and every one listed is declared), every file that starts a
// thread is named in the thread table (and every file named there starts one), and below
// app/ nothing makes an object that exists once per process for itself: no function-local
// static object, no static data member, no static function handing out its own class,
// except where the page names the file.
//
// The sources are read as text, with comments, literals and preprocessor lines blanked, and
// braces tell namespaces, classes and code apart: enough for the house style. The
// SourceScan rows plant each kind of fault to show that it is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::test_support {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QUILLMAR_SOURCE_DIR;

// Every module folder; all but app/ are "below app/".
const char* const kModules[] = {"app",      "base",   "config", "pairing", "print",
                                "protocol", "server", "shell",  "updates"};

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with comments, string and character literals and preprocessor lines replaced by
// spaces; newlines are kept, so that every offset keeps its line.
std::string code_of(std::string_view text) {
  std::string out(text);
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < std::min(to, out.size()); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  bool line_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t end = i + 1;
    if (line_start && c == '#') {
      end = i;
      while (end < text.size() && !(text[end] == '\n' && text[end - 1] != '\\')) ++end;
    } else if (text.substr(i, 2) == "//") {
      end = std::min(text.find('\n', i), text.size());
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t close = text.find("*/", i + 2);
      end = close == std::string_view::npos ? text.size() : close + 2;
    } else if (c == '"' && i > 0 && text[i - 1] == 'R') {
      const std::size_t open = std::min(text.find('(', i), text.size());
      const std::string close = ")" + std::string(text.substr(i + 1, open - i - 1)) + "\"";
      const std::size_t at = text.find(close, open);
      end = at == std::string_view::npos ? text.size() : at + close.size();
    } else if (c == '"' || (c == '\'' && !(i > 0 && identifier_char(text[i - 1])))) {
      end = i + 1;
      while (end < text.size() && text[end] != c && text[end] != '\n') {
        end += text[end] == '\\' ? 2 : 1;
      }
      end = std::min(end + 1, text.size());
    } else {
      if (c == '\n') line_start = true;
      if (c != ' ' && c != '\t' && c != '\n') line_start = false;
      i = end;
      continue;
    }
    blank(i, end);
    i = end;
  }
  return out;
}

std::string squeeze(std::string_view s) {  // runs of white space as one space, trimmed
  std::string out;
  for (char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int line_at(std::string_view text, std::size_t offset) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// What one file holds, each with its line.
struct Found {
  std::vector<std::pair<std::string, int>> mutexes;          // Class::member_, or namespace::name
  std::vector<int> thread_starts;                            // lines naming a thread to start
  std::vector<std::pair<std::string, int>> process_objects;  // what, as declared
};

// The constants a static may be: numbers, enums, texts and tables of them.
bool constant_type(const std::string& type, const std::set<std::string>& enums) {
  static const std::regex kScalar(
      R"(^(bool|char|int|unsigned|long|float|double|std::size_t|size_t|std::u?int(8|16|32|64)_t)"
      R"(|std::string_view|std::array<.*>)([ *&]|$))");
  if (std::regex_search(type, kScalar)) return true;
  std::string name = type.substr(0, type.find_first_of(" *&<["));
  if (const auto colons = name.rfind("::"); colons != std::string::npos) {
    name = name.substr(colons + 2);
  }
  return enums.contains(name);
}

// What a static declaration makes, when it makes an object that exists once; else empty.
// function: the declaration went on with "("; owner: the class it is declared in.
std::string process_object(const std::string& decl, bool in_code, bool function,
                           const std::string& owner, const std::set<std::string>& enums) {
  if (!decl.starts_with("static ")) return {};
  const std::string rest = decl.substr(std::string_view("static ").size());
  const bool constant = rest.starts_with("constexpr ") || rest.starts_with("inline constexpr ") ||
                        (rest.starts_with("const ") && constant_type(rest.substr(6), enums)) ||
                        rest.starts_with("std::once_flag ");
  if (constant) return {};
  if (in_code) return "function-local static object";
  if (!function) return "static data member";
  // A static function handing out its own class: the accessor of a singleton.
  const std::regex hands_out_own("^(const )?([\\w:]+::)?" + owner + " ?[&*] ?\\w+$");
  if (std::regex_search(rest, hands_out_own)) return "static accessor";
  return {};
}

Found scan(std::string_view text, const std::set<std::string>& enums) {
  static const std::regex kNamespaceHead(R"((^|\W)namespace( ([\w:]+))?$)");
  static const std::regex kClassHead(R"((^|\W)(class|struct|union|enum( class)?) (\w+))");
  static const std::regex kTemplate(R"(^template ?<.*?> ?)");
  static const std::regex kMutex(
      R"((^|\W)std::(recursive_|shared_|timed_|recursive_timed_|shared_timed_)?mutex (\w+)$)");
  static const std::regex kThreadStart(
      R"(std::j?thread\b(?!\s*::)|\bpthread_create\s*\(|\bthread_pool\b(?!\s*&)|)"
      R"(\bg_thread_(try_)?new\b|\bstd::async\b)");

  const std::string code = code_of(text);
  Found found;
  for (std::sregex_iterator m(code.begin(), code.end(), kThreadStart), end; m != end; ++m) {
    const int line = line_at(code, static_cast<std::size_t>(m->position()));
    if (found.thread_starts.empty() || found.thread_starts.back() != line) {
      found.thread_starts.push_back(line);
    }
  }

  enum class Kind { kNamespace, kClass, kCode };
  struct Scope {
    Kind kind;
    std::string name;
  };
  std::vector<Scope> scopes;
  const auto kind = [&] { return scopes.empty() ? Kind::kNamespace : scopes.back().kind; };
  const auto named = [&](Kind k) {
    for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
      if (s->kind == k && !s->name.empty()) return s->name;
    }
    return std::string();
  };
  std::size_t statement = 0;  // where the declaration or statement being read began
  bool looked = false;        // its first part has been looked at
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c != ';' && c != '{' && c != '}' && c != '=' && c != '(' && c != ':') continue;
    const std::string part = squeeze(std::string_view(code).substr(statement, i - statement));
    if (c == ':') {
      // "public:" and the like begin the next declaration; "::" is part of a name.
      if (code.substr(i, 2) == "::" || (i > 0 && code[i - 1] == ':')) continue;
      if (part == "public" || part == "private" || part == "protected") {
        statement = i + 1;
        looked = false;
      }
      continue;
    }
    if (!looked && c != '}' && !part.empty()) {
      looked = true;
      const int line = line_at(code, code.find_first_not_of(" \t\n", statement));
      std::smatch m;
      if (c != '(' && kind() != Kind::kCode && std::regex_search(part, m, kMutex)) {
        const std::string owner = named(Kind::kClass);
        std::string space = named(Kind::kNamespace);
        if (const auto colons = space.rfind("::"); colons != std::string::npos) {
          space = space.substr(colons + 2);
        }
        found.mutexes.emplace_back((owner.empty() ? space : owner) + "::" + m[3].str(), line);
      }
      if (kind() != Kind::kNamespace) {
        const std::string what =
            process_object(part, kind() == Kind::kCode, c == '(', named(Kind::kClass), enums);
        if (!what.empty()) found.process_objects.emplace_back(what + ": " + part, line);
      }
    }
    if (c == '{') {
      const std::string head = std::regex_replace(part, kTemplate, "");
      const std::string before_paren = head.substr(0, head.find('('));
      std::smatch m;
      if (std::regex_search(head, m, kNamespaceHead)) {
        scopes.push_back({Kind::kNamespace, m[3].str()});
      } else if (head == "extern") {  // extern "C", its literal blanked
        scopes.push_back({Kind::kNamespace, ""});
      } else if (before_paren.find('=') == std::string::npos &&
                 std::regex_search(before_paren, m, kClassHead)) {
        scopes.push_back({Kind::kClass, m[4].str()});
      } else {
        scopes.push_back({Kind::kCode, ""});
      }
    } else if (c == '}' && !scopes.empty()) {
      scopes.pop_back();
    }
    if (c == ';' || c == '{' || c == '}') {
      statement = i + 1;
      looked = false;
    }
  }
  return found;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of the page's section "## <title>", up to the next such section.
std::vector<std::string> section(const std::string& title) {
  std::ifstream page(kSource / "ARCHITECTURE.md");
  std::vector<std::string> lines;
  bool in_section = false;
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## ")) in_section = line == "## " + title;
    if (in_section) lines.push_back(line);
  }
  return lines;
}

// The names in backquotes in text.
std::vector<std::string> backquoted(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('`'); at != std::string_view::npos;) {
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at + 1, end - at - 1));
    at = text.find('`', end + 1);
  }
  return out;
}

struct Source {
  std::string name;  // relative to the source folder
  std::string text;
};

// Every header and source of the modules; shell/gtk/ included.
std::vector<Source> module_sources() {
  std::vector<Source> out;
  for (const char* module : kModules) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / module)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      out.push_back({fs::relative(entry.path(), kSource).string(), read_all(entry.path())});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
  return out;
}

// The enums the modules declare, by name: statics of their type are constants.
std::set<std::string> enum_names(const std::vector<Source>& sources) {
  static const std::regex kEnum(R"(\benum( class| struct)? (\w+))");
  std::set<std::string> names;
  for (const Source& source : sources) {
    const std::string code = squeeze(code_of(source.text));
    for (std::sregex_iterator m(code.begin(), code.end(), kEnum), end; m != end; ++m) {
      names.insert((*m)[2].str());
    }
  }
  return names;
}

std::string lines_of(const std::vector<std::string>& faults) {
  std::string all;
  for (const std::string& fault : faults) all += fault + "\n";
  return all;
}

// The mutexes the page lists: the lines "- `Name::name`..." of its "Threads" section.
std::set<std::string> listed_mutexes() {
  std::set<std::string> names;
  for (const std::string& line : section("Threads")) {
    if (!line.starts_with("- `")) continue;
    const std::string name = backquoted(line).front();
    if (name.find("::") != std::string::npos) names.insert(name);
  }
  return names;
}

// The files the thread table names in its "Started in" column.
std::set<std::string> files_starting_threads() {
  std::set<std::string> files;
  int column = -1;
  for (const std::string& line : section("Threads")) {
    if (!line.starts_with("|")) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(squeeze(cell));
    if (column < 0) {
      const auto at = std::find(cells.begin(), cells.end(), "Started in");
      if (at != cells.end()) column = static_cast<int>(at - cells.begin());
      continue;
    }
    if (static_cast<std::size_t>(column) >= cells.size()) continue;
    for (const std::string& name : backquoted(cells[static_cast<std::size_t>(column)])) {
      files.insert(name);
    }
  }
  return files;
}

// The files the page's "Objects that exist once" section names as still holding one.
std::set<std::string> excused_files() {
  std::set<std::string> files;
  for (const std::string& line : section("Objects that exist once")) {
    if (!line.starts_with("- `")) continue;
    // The files before the colon.
    for (const std::string& name : backquoted(line.substr(0, line.find("`:") + 1))) {
      files.insert(name);
    }
  }
  return files;
}

TEST(ThreadsAndObjects, EveryMutexIsInThePagesList) {
  const std::set<std::string> listed = listed_mutexes();
  std::set<std::string> declared;
  std::vector<std::string> faults;
  for (const Source& source : module_sources()) {
    for (const auto& [name, line] : scan(source.text, {}).mutexes) {
      declared.insert(name);
      if (!listed.contains(name)) {
        faults.push_back(source.name + ":" + std::to_string(line) + ": `" + name +
                         "` is not in ARCHITECTURE.md's list of mutexes");
      }
    }
  }
  for (const std::string& name : listed) {
    if (!declared.contains(name)) {
      faults.push_back("ARCHITECTURE.md lists `" + name + "`, which no module declares");
    }
  }
  EXPECT_TRUE(faults.empty()) << lines_of(faults)
                              << "(each mutex is a line \"- `Class::member_`: what it guards\" "
                                 "under \"## Threads\"; one outside a class `namespace::name`)";
}

TEST(ThreadsAndObjects, EveryFileThatStartsAThreadIsInTheThreadTable) {
  const std::set<std::string> named = files_starting_threads();
  ASSERT_FALSE(named.empty()) << "no \"Started in\" column in ARCHITECTURE.md's thread table";
  std::set<std::string> starting;
  std::vector<std::string> faults;
  for (const Source& source : module_sources()) {
    const Found found = scan(source.text, {});
    if (found.thread_starts.empty()) continue;
    starting.insert(source.name);
    if (!named.contains(source.name)) {
      faults.push_back(source.name + ":" + std::to_string(found.thread_starts.front()) +
                       ": starts a thread, and the thread table names no such file");
    }
  }
  for (const std::string& name : named) {
    if (!starting.contains(name)) {
      faults.push_back("ARCHITECTURE.md's thread table names `" + name +
                       "`, which starts no thread");
    }
  }
  EXPECT_TRUE(faults.empty()) << lines_of(faults)
                              << "(a thread's row names the file that starts it in its "
                                 "\"Started in\" column)";
}

TEST(ThreadsAndObjects, NothingBelowAppMakesAnObjectThatExistsOnce) {
  const std::vector<Source> sources = module_sources();
  const std::set<std::string> enums = enum_names(sources);
  const std::set<std::string> excused = excused_files();
  std::set<std::string> holding;
  std::vector<std::string> faults;
  for (const Source& source : sources) {
    if (source.name.starts_with("app/")) continue;
    for (const auto& [what, line] : scan(source.text, enums).process_objects) {
      holding.insert(source.name);
      if (excused.contains(source.name)) continue;
      faults.push_back(source.name + ":" + std::to_string(line) + ": " + what);
    }
  }
  for (const std::string& name : excused) {
    if (!holding.contains(name)) {
      faults.push_back("ARCHITECTURE.md names `" + name + "`, which holds no such object now");
    }
  }
  EXPECT_TRUE(faults.empty()) << lines_of(faults)
                              << "(make it in app/ and hand it down; see ARCHITECTURE.md, "
                                 "\"Objects that exist once\")";
}

// The scan itself, on planted sources: each row is a file and what the scan finds in it.
struct Plant {
  const char* name;
  std::string source;
  std::vector<std::string> found;  // "mutex Name @line", "thread @line", "what @line"
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

std::vector<std::string> summary(const Found& found) {
  std::vector<std::string> out;
  for (const auto& [name, line] : found.mutexes) {
    out.push_back("mutex " + name + " @" + std::to_string(line));
  }
  for (int line : found.thread_starts) out.push_back("thread @" + std::to_string(line));
  for (const auto& [what, line] : found.process_objects) {
    out.push_back(what.substr(0, what.find(':')) + " @" + std::to_string(line));
  }
  return out;
}

class SourceScan : public ::testing::TestWithParam<Plant> {};

TEST_P(SourceScan, FindsWhatIsPlanted) {
  EXPECT_EQ(summary(scan(GetParam().source, {"Kernel"})), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, SourceScan,
    ::testing::Values(
        Plant{"FunctionLocalStaticObject",
              "namespace quillmar::server {\n"
              "const PrintService& system_print_service() {\n"
              "  static const SystemPrintService service;\n"
              "  return service;\n"
              "}\n"
              "}  // namespace quillmar::server\n",
              {"function-local static object @3"}},
        Plant{"StaticAccessorAndItsObject",
              "namespace quillmar::updates {\n"
              "class Handover {\n"
              " public:\n"
              "  static Handover& process();\n"
              "  static Handover* maybe() { static Handover* h = new Handover(); return h; }\n"
              "  static const Handover& given_or_process(const Handover* given);\n"
              "};\n"
              "}\n",
              {"static accessor @4", "static accessor @5", "function-local static object @5",
               "static accessor @6"}},
        Plant{"StaticDataMember",
              "struct Budget {\n  static Budget shared;\n  static inline int count = 0;\n};\n",
              {"static data member @2", "static data member @3"}},
        Plant{"ConstantsAndLibrarySetUpAreNotObjects",
              "int f() {\n"
              "  static constexpr int kMax = 3;\n"
              "  static const int once = sodium_init();\n"
              "  static const Kernel best = pick();\n"
              "  static const char* const kWanted[] = {\"a\"};\n"
              "  static const std::array<double, 3> table = [] { return std::array<double, 3>{}; "
              "}();\n"
              "  static std::once_flag init;\n"
              "  return static_cast<int>(kMax);\n"
              "}\n"
              "class Lock {\n"
              " public:\n"
              "  static std::expected<Lock, std::string> acquire(int fd);\n"
              "  static constexpr int kTries = 3;\n"
              "  static const std::string& name();\n"
              "  static Display* display();\n"
              "};\n"
              "static int helper(int x) { return x; }\n",
              {}},
        Plant{"CommentsAndLiteralsAreNotCode",
              "// static Foo foo; std::mutex m;\n"
              "/* std::thread t; */\n"
              "const char* a = \"static Foo foo; std::thread\";\n"
              "const char* b = R\"x(std::mutex m;)\" static Foo f;)x\";\n"
              "#include <thread>\n"
              "char c = '{';\n",
              {}},
        Plant{"MutexesByClassOrNamespace",
              "namespace quillmar::print {\n"
              "class Browse {\n"
              "  class Inner {\n"
              "    std::mutex mutex_;\n"
              "  };\n"
              "  void f() { std::mutex local; std::lock_guard lock(mutex_); }\n"
              "  mutable std::shared_mutex start_mutex_;  // one at a time\n"
              "};\n"
              "namespace {\n"
              "std::mutex log_mutex;\n"
              "}\n"
              "}\n",
              {"mutex Inner::mutex_ @4", "mutex Browse::start_mutex_ @7",
               "mutex print::log_mutex @10"}},
        Plant{"ThreadsStarted",
              "void f() {\n"
              "  std::thread([] {}).detach();\n"
              "  std::jthread feeder;\n"
              "  pthread_create(&t, nullptr, run, nullptr);\n"
              "  std::thread::id main;\n"
              "  std::this_thread::yield();\n"
              "  void g(boost::asio::thread_pool& pool);\n"
              "}\n"
              "boost::asio::thread_pool pool_{1};\n",
              {"thread @2", "thread @3", "thread @4", "thread @9"}}),
    [](const ::testing::TestParamInfo<Plant>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillmar::test_support
