#include "print/dispatch.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "base/base64.h"
#include "base/os_error.h"
#include "print/destinations.h"
#include "print/temp_dir.h"

extern char** environ;

namespace quillmar::print {
namespace {

// One decoded piece: whole base64 groups and whole pages, and small enough to stay in the
// cache between decoding it and writing it out.
constexpr std::size_t kPieceSize = 192 * 1024;

// Documents larger than this go to CUPS through a FIFO of this capacity; smaller ones
// through a file, whose cost is small at that size.
constexpr std::size_t kPipeSize = 1 << 20;

// Payloads larger than this are validated on a thread of their own while the printer is
// looked up; below, a thread costs more than it saves.
constexpr std::size_t kParallelValidation = 4 << 20;

// Writes all of data to fd; errno on failure.
std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Decodes the payload, which validate() has accepted, into fd a piece at a time, so the
// document is never in memory whole, and closes fd; errno on failure (fd closed either
// way).
std::expected<void, int> write_decoded_and_close(int fd, std::string_view data_base64) {
  auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
  base64::Decoder decoder(data_base64);
  std::expected<void, int> result;
  while (result && !decoder.done()) {
    auto n = decoder.next(std::span<char>(piece.get(), kPieceSize));
    // Cannot fail after validate(); were it to, no half document may reach a printer.
    result = n ? write_all(fd, std::string_view(piece.get(), *n))
               : std::expected<void, int>(std::unexpected(EINVAL));
  }
  if (::close(fd) != 0 && errno != EINTR && result) result = std::unexpected(errno);
  return result;
}

// The decoded size of base64 that validate() has accepted (always padded).
std::size_t decoded_size(std::string_view data_base64) {
  std::size_t padding = 0;
  if (data_base64.ends_with('=')) padding = data_base64.ends_with("==") ? 2 : 1;
  return data_base64.size() / 4 * 3 - padding;
}

// Hands the document to CUPS through a private submission file. The error is the driver
// error text.
std::expected<void, std::string> submit_through_file(const std::string& queue,
                                                     std::string_view data_base64) {
  std::string path = temp_dir() + "/quillmar-submit-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (auto written = write_decoded_and_close(fd, data_base64); !written) {
    ::unlink(path.c_str());
    return std::unexpected(os_error_text(written.error()));
  }
  // cupsPrintFile has sent the whole file by the time it returns.
  int job_id = cupsPrintFile(queue.c_str(), path.c_str(), path.c_str(), 0, nullptr);
  ::unlink(path.c_str());
  if (job_id > 0) return {};
  return std::unexpected(std::string("cupsPrintFile"));
}

// Creates a FIFO under a fresh random name in temp_dir(), as mkstemp does for files.
std::expected<std::string, int> make_fifo() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return std::unexpected(EAGAIN);
    std::string path = temp_dir() + "/quillmar-submit-";
    for (unsigned char r : random) path += kChars[r % (sizeof kChars - 1)];
    if (::mkfifo(path.c_str(), 0600) == 0) return path;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Decodes the payload into the FIFO's non-blocking descriptor fd, waiting for room as
// CUPS reads; stops early (ECANCELED) once `stop` is readable, i.e. once cupsPrintFile
// has returned. Closes fd either way: the last writer's close is CUPS's end of file, so
// that cupsPrintFile returns even after a failure here (and its job is then cancelled).
std::expected<void, int> feed_fifo(int fd, int stop, std::string_view data_base64) {
  auto feed = [&]() -> std::expected<void, int> {
    auto piece = std::make_unique_for_overwrite<char[]>(kPieceSize);
    base64::Decoder decoder(data_base64);
    while (!decoder.done()) {
      auto n = decoder.next(std::span<char>(piece.get(), kPieceSize));
      if (!n) return std::unexpected(EINVAL);  // cannot happen after validate()
      std::string_view rest(piece.get(), *n);
      while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written > 0) {
          rest.remove_prefix(static_cast<std::size_t>(written));
          continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(errno);
        // The pipe is full. Waiting for POLLOUT would wake us for every 4 KiB that CUPS
        // reads; a 1 ms nap lets a few hundred KiB of room build up, well within the pipe.
        pollfd wait[1] = {{stop, POLLIN, 0}};
        if (::poll(wait, 1, 1) < 0 && errno != EINTR) return std::unexpected(errno);
        if (wait[0].revents != 0) return std::unexpected(ECANCELED);
      }
    }
    return {};
  };
  auto fed = feed();
  ::close(fd);
  return fed;
}

// Hands a large document to CUPS through a private submission FIFO, decoding while CUPS
// reads: the document never lands in the page cache, and decoding overlaps the transfer.
// The error is the driver error text.
//
// We hold the FIFO open for reading and writing, so CUPS's open never waits for a
// writer and a CUPS failure can never leave us blocked in write(). Closing our end is
// CUPS's end of file, so it must not happen before CUPS has opened the FIFO: the caller
// sends only documents larger than the pipe, which cannot all be written until CUPS has
// opened it and read some. Returns nothing when no FIFO or helper thread could be set up
// (a file system without FIFOs, say), so that the caller uses a file instead.
std::optional<std::expected<void, std::string>> submit_through_fifo(
    const std::string& queue, std::string_view data_base64) {
  auto path = make_fifo();
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int stop = fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    if (fd >= 0) ::close(fd);
    ::unlink(path->c_str());
    return std::nullopt;
  }
  // Fewer wake-ups with a larger pipe; the default one works too.
  ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kPipeSize));

  std::expected<void, int> fed;
  std::optional<std::thread> feeder;
  try {
    feeder.emplace([&fed, fd, stop, data_base64] { fed = feed_fifo(fd, stop, data_base64); });
  } catch (const std::system_error&) {
    ::close(fd);
    ::close(stop);
    ::unlink(path->c_str());
    return std::nullopt;
  }
  const int job_id = cupsPrintFile(queue.c_str(), path->c_str(), path->c_str(), 0, nullptr);
  const std::uint64_t one = 1;
  while (::write(stop, &one, sizeof one) < 0 && errno == EINTR) {
  }
  feeder->join();
  ::close(stop);
  ::unlink(path->c_str());
  if (job_id <= 0 && (fed || fed.error() == ECANCELED)) {
    return std::unexpected(std::string("cupsPrintFile"));
  }
  if (!fed) {
    // CUPS saw an end of file too early: that job must not print.
    if (job_id > 0) cupsCancelJob(queue.c_str(), job_id);
    return std::unexpected(os_error_text(fed.error()));
  }
  return std::expected<void, std::string>{};  // not {}: that would be "no FIFO"
}

std::expected<void, std::string> submit_to_cups(const std::string& queue,
                                                std::string_view data_base64) {
  if (decoded_size(data_base64) > kPipeSize) {
    if (auto submitted = submit_through_fifo(queue, data_base64)) return std::move(*submitted);
  }
  return submit_through_file(queue, data_base64);
}

// Writes the fallback file; its full path, or the OS error text.
std::expected<std::string, std::string> write_fallback_file(std::string_view format,
                                                            std::string_view data_base64) {
  const std::string dir = temp_dir();
  int err = EEXIST;
  // A clash means another request took the same nanosecond, or someone planted the name.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string path = dir + "/" + fallback_file_name(format, std::chrono::system_clock::now());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (auto written = write_decoded_and_close(fd, data_base64); !written) {
      return std::unexpected(os_error_text(written.error()));
    }
    return path;
  }
  return std::unexpected(os_error_text(err));
}

// Runs `lp PATH` and waits for it; the fallback error text on failure.
std::expected<void, std::string> run_lp(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard streams stay; sockets and files the agent opened without O_CLOEXEC do not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  char program[] = "lp";
  std::string argument = path;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, "lp", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    return std::unexpected("failed to invoke OS print verb (lp): " + os_error_text(err));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected("failed to invoke OS print verb (lp): " + os_error_text(errno));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected("lp exited with status " + exit_status_text(status));
}

std::expected<void, std::string> print_with_lp(std::string_view format,
                                               std::string_view data_base64) {
  auto path = write_fallback_file(format, data_base64);
  if (!path) return std::unexpected(std::move(path.error()));
  return run_lp(*path);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "SIGSTKFLT";
#endif
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
#ifdef SIGPWR
    case SIGPWR:
      return "SIGPWR";
#endif
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

// Validates the payload and, meanwhile, runs look_up (which mostly waits for the
// scheduler) on this thread, so that it keeps this thread's libcups connection. A small
// payload is validated first and look_up runs only when it is valid.
template <typename LookUp>
std::expected<void, std::string> validate_while(std::string_view data_base64, LookUp& look_up) {
  std::expected<void, std::string> valid;
  std::optional<std::thread> validator;
  if (data_base64.size() > kParallelValidation) {
    try {
      validator.emplace([&valid, data_base64] { valid = base64::validate(data_base64); });
    } catch (const std::system_error&) {
      // Without a thread, one after the other.
    }
  }
  if (!validator) {
    valid = base64::validate(data_base64);
    if (valid) look_up();
    return valid;
  }
  look_up();
  validator->join();
  return valid;
}

}  // namespace

std::string unsupported_format_text(std::string_view format) {
  return "unsupported format '" + std::string(format) + "' (expected one of [\"png\", \"pdf\"])";
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = signal_name(signal)) text.append(" (").append(name).append(")");
    if (WCOREDUMP(status)) text.append(" (core dumped)");
    return text;
  }
  if (WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status);
    std::string text = "stopped (not terminated) by signal: " + std::to_string(signal);
    if (const char* name = signal_name(signal)) text.append(" (").append(name).append(")");
    return text;
  }
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(status));
  return "unrecognised wait status: " + std::to_string(status) + " " + hex;
}

std::string fallback_file_name(std::string_view format, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const long long ns =
      since_epoch.count() < 0
          ? 0
          : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(kFallbackPrefix) + std::to_string(ns) + (format == "pdf" ? ".pdf" : ".png");
}

std::expected<void, std::string> dispatch(std::optional<std::string_view> printer,
                                          std::string_view format, std::string_view data_base64) {
  if (format != "png" && format != "pdf") return std::unexpected(unsupported_format_text(format));

  // The whole payload is checked before anything is submitted, and a bad payload is
  // reported before an unknown printer; it is decoded only into the files below.
  std::optional<PrintDestination> destination;
  auto look_up = [&] {
    destination = printer ? find_printer_by_name(*printer) : default_printer();
  };
  auto valid = validate_while(data_base64, look_up);
  if (!valid) return std::unexpected("invalid base64 payload: " + valid.error());
  if (!destination) {
    if (printer) return std::unexpected("printer not found: " + std::string(*printer));
    return std::unexpected(std::string("no default printer configured on this system"));
  }

  auto driver = submit_to_cups(destination->queue_name, data_base64);
  if (driver) return {};

  // `lp` prints on the system's default destination, whichever printer was chosen above.
  auto fallback = print_with_lp(format, data_base64);
  if (fallback) return {};
  return std::unexpected("print failed via printer driver (" + driver.error() +
                         "); OS print-verb fallback also failed (" + fallback.error() + ")");
}

}  // namespace quillmar::print
