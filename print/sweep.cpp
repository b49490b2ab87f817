#include "print/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "base/diag.h"
#include "base/utf8.h"
#include "print/temp_dir.h"

namespace quillmar::print {
namespace {

// Compared without rounding to seconds: an age of 3599.9 s is too young, exactly 3600 s is enough.
constexpr std::chrono::seconds kMinimumAge{3600};

bool is_fallback_name(std::string_view name) {
  if (!name.starts_with(kFallbackPrefix)) return false;
  // The last dot decides: "quillmar-print-1.pdf.tmp" has the extension "tmp" and stays.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return (extension == "pdf" || extension == "png") && utf8::is_valid(name);
}

bool is_private_name(std::string_view name) {
  for (std::string_view prefix : {kSubmissionPrefix, kRawPrefix}) {
    // A bare prefix must be refused here, since all_of is true for an empty suffix.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view suffix = name.substr(prefix.size());
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
  }
  return false;
}

// Whether the entry is one the sweep may remove, whatever its age.
bool is_ours(int dir_fd, const char* name, const struct stat& own) {
  if (is_fallback_name(name)) {
    // own describes the link itself, so a link needs a second stat that follows it; a dangling
    // link fails that and stays.
    if (!S_ISLNK(own.st_mode)) return S_ISREG(own.st_mode);
    struct stat target;
    return ::fstatat(dir_fd, name, &target, 0) == 0 && S_ISREG(target.st_mode);
  }
  // Never a link: a name that only looks like ours may point anywhere.
  return is_private_name(name) && (S_ISREG(own.st_mode) || S_ISFIFO(own.st_mode)) &&
         own.st_uid == ::geteuid();
}

std::chrono::system_clock::time_point modification_time(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::uint64_t sweep_temp_dir(const std::string& dir, std::chrono::system_clock::time_point now) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  // Owned by stream: closedir closes it, so it is not closed separately.
  const int dir_fd = ::dirfd(stream);
  std::uint64_t removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!is_fallback_name(name) && !is_private_name(name)) continue;

    struct stat own;  // the entry itself: a link's own time
    if (::fstatat(dir_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!is_ours(dir_fd, entry->d_name, own)) continue;

    const auto modified = modification_time(own);
    if (modified > now || now - modified < kMinimumAge) continue;

    // Removes the entry only; a link's target is left alone.
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

std::uint64_t sweep_temp_dir() {
  return sweep_temp_dir(temp_dir(), std::chrono::system_clock::now());
}

boost::asio::awaitable<void> sweep_task(Runtime& runtime) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const std::uint64_t removed = co_await runtime.blocking([] { return sweep_temp_dir(); });
    if (removed != 0) diag::line("swept " + std::to_string(removed) + " stale print spool file(s)");
    timer.expires_after(std::chrono::seconds(3600));
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace quillmar::print
