#include "shell/headless_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "shell/paths.h"
#include "shell/per_user.h"

namespace quillmar::shell {

namespace {

// SIGINT and SIGTERM arrive on whatever thread does not block them (libraries start
// threads of their own before main), so the handler only writes a byte here.
int signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  // The handler can interrupt code between a failed call and its look at errno, and write may
  // change errno, so the value is put back.
  int saved = errno;
  char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

std::expected<void, std::string> catch_exit_signals() {
  // The pipe must exist before the handlers are installed, since they write to it. O_CLOEXEC keeps
  // both ends out of a program that replaces or is started by this process.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    return std::unexpected("unable to create a pipe: " + os_error_text(errno));
  }
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  // System calls that support it resume after the handler instead of failing with EINTR in code
  // that knows nothing of these signals.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return std::unexpected("unable to handle signals: " + os_error_text(errno));
    }
  }
  return {};
}

// Stands in for plain and checkable items alike; the check state is dropped because nothing
// displays it.
class TextItem : public CheckMenuItem {
 public:
  explicit TextItem(std::string text) : text_(std::move(text)) {}
  void set_text(std::string text) override {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void set_checked(bool) override {}

 private:
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

class NoMenu : public Menu {};

class HeadlessShell final : public Shell, public std::enable_shared_from_this<HeadlessShell> {
 public:
  HeadlessShell(Config config, PerUser per_user, std::string desktop_failure)
      : config_(std::move(config)),
        per_user_(std::move(per_user)),
        desktop_failure_(std::move(desktop_failure)) {}

  std::expected<std::filesystem::path, std::string> data_dir() const override {
    return shell::data_dir(config_.identifier);
  }
  bool headless() const override { return true; }
  std::string desktop_failure() const override { return desktop_failure_; }
  bool tray_host() const override { return false; }
  std::shared_ptr<Window> window() override { return nullptr; }

  std::expected<std::shared_ptr<MenuItem>, std::string> menu_item(std::string, std::string text,
                                                                  bool) override {
    return std::make_shared<TextItem>(std::move(text));
  }
  std::expected<std::shared_ptr<CheckMenuItem>, std::string> check_menu_item(std::string,
                                                                             std::string text, bool,
                                                                             bool) override {
    return std::make_shared<TextItem>(std::move(text));
  }
  std::expected<std::shared_ptr<Menu>, std::string> menu(std::vector<MenuEntry>) override {
    return std::make_shared<NoMenu>();
  }
  std::expected<void, std::string> add_tray(Tray) override { return {}; }
  Autostart& autostart() override { return *per_user_.autostart; }

  void serve_second_launches(Runtime& runtime, std::function<void()> on_launch) override {
    // What the second launch passed along is discarded; on_launch only learns that one happened.
    per_user_.instance->serve(runtime, [on_launch = std::move(on_launch)](Launch) { on_launch(); });
  }

  void exit(int code) override {
    post([this, code] { ending_ = Ending{code, std::nullopt}; });
  }
  void restart(ExecPlan plan) override {
    post([this, plan = std::move(plan)] { ending_ = Ending{0, plan}; });
  }

  Ending run() override {
    // The detached thread holds a shared_ptr to the shell, so the shell stays alive while the
    // thread blocks in read, even after run returns. This requires the shell to be owned by a
    // shared_ptr when run is called.
    std::thread([self = shared_from_this()] {
      char byte;
      for (;;) {
        ssize_t n = ::read(signal_pipe[0], &byte, 1);
        if (n == 1) self->exit(0);
        // An interrupted read is retried; end of file or another error ends the thread. After a
        // signal byte the loop goes on reading.
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    }).detach();
    // Checked after each piece of work: if exit(3) and then a restart are queued, the first sets
    // code 3, the loop stops and the restart is never run.
    while (!ending_) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so work may itself post without deadlocking.
      work();
    }
    return *ending_;
  }
  void close() override {}

 private:
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  const Config config_;
  PerUser per_user_;
  const std::string desktop_failure_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_

  std::optional<Ending> ending_;  // main thread only; the first exit or restart wins
};

}  // namespace

std::expected<Started, std::string> start_headless(Config config, const Launch& launch,
                                                   std::string desktop_failure) {
  auto per_user = take_per_user(config, launch);
  if (!per_user) return std::unexpected(per_user.error());
  if (std::holds_alternative<HandedOver>(*per_user)) return HandedOver{};

  if (auto caught = catch_exit_signals(); !caught) return std::unexpected(caught.error());
  return std::make_shared<HeadlessShell>(std::move(config), std::move(std::get<PerUser>(*per_user)),
                                         std::move(desktop_failure));
}

}  // namespace quillmar::shell
