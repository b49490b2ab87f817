/*
 * Keeps a small text history of rolled-back versions and answers from it whether a version is held
 * back for now. Recording rereads the history, appends an entry, drops the oldest beyond the limit
 * and replaces the file. Asking rereads it too, so the file is the only state between calls.
 */
#include "updates/rollbacks.h"

#include <charconv>
#include <vector>

#include "base/file.h"

namespace quillmar::updates {

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::uint64_t seconds = 0;
  std::string version;
  std::string reason;
};

std::vector<Entry> read_entries(const fs::path& data_dir) {
  std::vector<Entry> entries;
  auto text = file::read_all(data_dir / kRollbacksFile);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a torn last line is dropped
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const size_t a = line.find(' ');
    // Only the first two blanks separate fields, so the reason keeps its own: "1700000000 0.2.3
    // did not start" splits at 10 and 16.
    const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    Entry e;
    // The number must reach up to the first blank: "12x 0.2.3 why" is skipped, and reading goes on
    // with the next line.
    if (std::from_chars(line.data(), line.data() + a, e.seconds).ptr != line.data() + a) continue;
    e.version = line.substr(a + 1, b - a - 1);
    e.reason = line.substr(b + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::uint64_t now(const Clock& clock) {
  return unix_seconds(clock ? clock() : std::chrono::system_clock::now());
}

}  // namespace

void remember_rollback(const fs::path& data_dir, std::string_view version, std::string_view reason,
                       const Clock& clock) {
  std::vector<Entry> entries = read_entries(data_dir);
  entries.push_back({now(clock), std::string(version), std::string(reason)});
  if (entries.size() > kMaxRollbacks) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxRollbacks));
  }
  std::string out;
  for (const Entry& e : entries) {
    std::string reason_line = e.reason;
    for (char& c : reason_line) {
      // A line break inside a reason would split the entry when it is read back.
      if (c == '\n' || c == '\r') c = ' ';
    }
    out += std::to_string(e.seconds) + " " + e.version + " " + reason_line + "\n";
  }
  (void)file::create_dirs(data_dir, 0700);
  (void)file::replace_atomically(data_dir / kRollbacksFile, out, file::Durability::kProcess);
}

std::optional<std::string> left_alone(const fs::path& data_dir, std::string_view version,
                                      const Clock& clock) {
  // Capping the subtraction at the current time gives 0 for a clock near 1970, where unsigned
  // arithmetic would wrap round.
  const std::uint64_t since =
      now(clock) -
      std::min<std::uint64_t>(
          now(clock), std::chrono::duration_cast<std::chrono::seconds>(kLeaveAlone).count());
  int interrupted = 0;
  std::optional<std::string> reason;
  for (const Entry& e : read_entries(data_dir)) {
    if (e.version != version || e.seconds < since) continue;
    if (e.reason == kInterrupted) {
      // The first recent interruption gives no reason by itself, the second does; any other reason
      // counts at once.
      if (++interrupted < 2) continue;
    }
    reason = e.reason;
  }
  return reason;
}

}  // namespace quillmar::updates
