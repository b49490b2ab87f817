#include "updates/update_log.h"

#include <mutex>

#include "base/file.h"
#include "base/utf8.h"

namespace quillmar::updates {

namespace {

// Serialises read-append-cut-replace across overlapping update runs.
std::mutex log_mutex;

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string append_log_line(std::string log, std::uint64_t seconds, std::string_view message) {
  log += '[';
  log += std::to_string(seconds);
  log += "] ";
  log += message;
  log += '\n';
  if (log.size() <= kUpdateLogLimit) return log;

  size_t cut = log.size() - kUpdateLogLimit;
  while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80) ++cut;
  if (size_t nl = log.find('\n', cut); nl != std::string::npos) cut = nl + 1;
  log.erase(0, cut);
  return log;
}

void log_update_event(const std::filesystem::path& log_dir, std::string_view message,
                      const Clock& clock) {
  const std::filesystem::path path = log_dir / kUpdateLogName;
  std::lock_guard lock(log_mutex);
  // The data folder, private whichever of its files comes first.
  file::create_dirs(path.parent_path(), 0700);
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  std::string log = file::read_all(path).value_or(std::string());
  if (!utf8::is_valid(log)) log.clear();
  // Replaced, not rewritten in place: a kill or a full disk halfway keeps the earlier lines.
  // Its temporary copy is 0600, as is the result, also where an older version left the log
  // readable by others.
  (void)file::replace_atomically(path, append_log_line(std::move(log), unix_seconds(now), message),
                                 file::Durability::kProcess);
}

void remove_update_log_leftovers(const std::filesystem::path& log_dir) {
  file::remove_leftover_temporaries(log_dir / kUpdateLogName);
}

}  // namespace quillmar::updates
