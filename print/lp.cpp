#include "print/lp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/os_error.h"
#include "print/print_error.h"
#include "print/temp_dir.h"

extern char** environ;

namespace quillmar::print {
namespace {

// Creates the fallback file, empty; its descriptor and full path, or the OS error text.
std::expected<std::pair<UniqueFd, std::string>, std::string> create_fallback_file(
    std::string_view extension) {
  const std::string dir = temp_dir();
  int err = EEXIST;
  // A clash means another request took the same nanosecond, or someone planted the name.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string path = dir + "/" + fallback_file_name(extension, std::chrono::system_clock::now());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      err = errno;
      continue;
    }
    return std::pair{std::move(fd), std::move(path)};
  }
  return std::unexpected(os_error_text(err));
}

// The file lp gets; its full path, or the OS error text. It is created under its own name
// first; the submission file CUPS refused, when there is one, then takes that name (it
// holds the decoded document already), else the document is decoded into it.
std::expected<std::string, std::string> lp_file(PreparedDocument& prepared) {
  const Document& document = prepared.document();
  auto created =
      document.raw ? create_private_file(kRawPrefix) : create_fallback_file(document.extension);
  if (!created) return std::unexpected(std::move(created.error()));
  auto& [fd, path] = *created;
  if (prepared.move_file_to(path)) return std::move(path);
  if (auto written = write_decoded(std::move(fd), document); !written) {
    // A full disk must not keep what it took: no empty or partial file stays.
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(written.error()));
  }
  return std::move(path);
}

// Reads the descriptor to its end (or its first error).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    // lp writes a line; a runaway stand-in must not fill the memory.
    if (out.size() < 64 * 1024) out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs `lp ARGUMENTS` and waits for it; its output, or the fallback error text.
std::expected<std::string, std::string> run_lp(const std::vector<std::string>& arguments) {
  auto not_invoked = [](int err) {
    return std::unexpected(print_error(PrintFault::kLpNotInvoked, os_error_text(err)));
  };
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return not_invoked(errno);
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  // Standard input and error stay; sockets and files the agent opened without O_CLOEXEC
  // do not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  char program[] = "lp";
  argv.push_back(program);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, "lp", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.close();
  if (err != 0) return not_invoked(err);

  std::string output = read_all(read_end.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return not_invoked(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  return std::unexpected(print_error(PrintFault::kLpExited, exit_status_text(status)));
}

// " (SIGNAME)", or nothing for a signal without a name (the real-time ones). glibc's
// abbreviations are the Linux names, except that it calls 29 POLL where Linux says IO.
std::string signal_name_suffix(int signal) {
  const char* name = signal == SIGIO ? "IO" : ::sigabbrev_np(signal);
  return name ? std::string(" (SIG") + name + ")" : std::string();
}

}  // namespace

std::expected<std::optional<JobRef>, std::string> print_with_lp(const std::string& queue,
                                                                PreparedDocument& prepared,
                                                                const JobOptions& options) {
  auto path = lp_file(prepared);
  if (!path) return std::unexpected(std::move(path.error()));
  auto output = run_lp(lp_arguments(queue, prepared.document(), options, *path));
  // Once lp has exited it has sent the document to the scheduler, or never will: a page
  // that retries a failing printer must not fill the disk.
  ::unlink(path->c_str());
  if (!output) return std::unexpected(std::move(output.error()));
  return job_from_lp_output(*output);
}

std::vector<std::string> lp_arguments(const std::string& queue, const Document& document,
                                      const JobOptions& options, const std::string& path) {
  std::vector<std::string> out = {"-d", queue};
  if (options.copies) out.insert(out.end(), {"-n", std::to_string(*options.copies)});
  if (options.media) out.insert(out.end(), {"-o", "media=" + *options.media});
  if (options.scaling) {
    out.insert(out.end(),
               {"-o", "print-scaling=" + std::string(scaling_keyword(*options.scaling))});
  }
  if (options.orientation) {
    out.insert(out.end(), {"-o", "orientation-requested=" +
                                     std::to_string(static_cast<int>(*options.orientation))});
  }
  if (document.raw) out.insert(out.end(), {"-o", "raw"});
  // The title is the job-name the scheduler keeps, by which a "once" job is found again.
  if (options.name) out.insert(out.end(), {"-t", *options.name});
  out.push_back("--");
  // lp makes one job of the files named, in order.
  for (int i = 0; i < options.documents.value_or(1); ++i) out.push_back(path);
  return out;
}

std::optional<JobRef> job_from_lp_output(std::string_view output) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t at = 0;
  while (at < output.size()) {
    while (at < output.size() && space(output[at])) ++at;
    std::size_t end = at;
    while (end < output.size() && !space(output[end])) ++end;
    const std::string_view word = output.substr(at, end - at);
    at = end;
    const auto dash = word.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == word.size()) continue;
    const std::string_view digits = word.substr(dash + 1);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const int number = std::stoi(std::string(digits));
    if (number <= 0) continue;
    return JobRef{std::string(word.substr(0, dash)), number};
  }
  return std::nullopt;
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "signal: " + std::to_string(signal) + signal_name_suffix(signal) +
           (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status);
    return "stopped (not terminated) by signal: " + std::to_string(signal) +
           signal_name_suffix(signal);
  }
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(status));
  return "unrecognised wait status: " + std::to_string(status) + " " + hex;
}

std::string fallback_file_name(std::string_view extension,
                               std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const long long ns =
      since_epoch.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(kFallbackPrefix) + std::to_string(ns) + "." + std::string(extension);
}

}  // namespace quillmar::print
