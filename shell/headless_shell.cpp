#include "shell/headless_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/diag.h"
#include "base/os_error.h"
#include "shell/paths.h"
#include "shell/plugins.h"

namespace quillmar::shell {

namespace {

// SIGINT and SIGTERM arrive on whatever thread does not block them (libraries start
// threads of their own before main), so the handler only writes a byte here.
int signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

std::expected<void, std::string> catch_exit_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    return std::unexpected("unable to create a pipe: " + os_error_text(errno));
  }
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return std::unexpected("unable to handle signals: " + os_error_text(errno));
    }
  }
  return {};
}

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

class NoDisplayApp final : public AppHandle, public std::enable_shared_from_this<NoDisplayApp> {
 public:
  NoDisplayApp(std::unique_ptr<const Config> config, Plugins plugins)
      : config_(std::move(config)), plugins_(std::move(plugins)) {}

  const Config& config() const override { return *config_; }
  std::expected<std::filesystem::path, std::string> data_dir() const override {
    return shell::data_dir(config_->identifier);
  }
  Runtime& runtime() override { return runtime_; }
  void spawn(boost::asio::awaitable<void> task) override { runtime_.spawn(std::move(task)); }
  bool headless() const override { return true; }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }

  std::expected<std::shared_ptr<MenuItem>, std::string> menu_item(std::string, std::string text,
                                                                  bool) override {
    return std::make_shared<TextItem>(std::move(text));
  }
  std::expected<std::shared_ptr<CheckMenuItem>, std::string> check_menu_item(std::string,
                                                                             std::string text,
                                                                             bool, bool) override {
    return std::make_shared<TextItem>(std::move(text));
  }
  std::expected<std::shared_ptr<Menu>, std::string> menu(std::vector<MenuEntry>) override {
    return std::make_shared<NoMenu>();
  }
  std::expected<void, std::string> add_tray(TrayConfig) override { return {}; }
  Autostart& autostart() override { return *plugins_.autostart; }

  void request_exit(std::optional<int> code) override {
    post([this, code] {
      RunEvent event(RunEvent::Kind::kExitRequested, code);
      if (on_event_) on_event_(shared_from_this(), event);
      if (event.exit_prevented()) return;
      quit_ = true;
      exit_code_ = code.value_or(0);
    });
  }
  void restart(const std::filesystem::path& executable) override {
    post([this, executable] {
      quit_ = true;
      restart_to_ = executable;
    });
  }

  [[noreturn]] void run(const SetupHook& setup, RunEventHandler on_event) {
    on_event_ = std::move(on_event);
    std::thread([self = shared_from_this()] {
      char byte;
      for (;;) {
        ssize_t n = ::read(signal_pipe[0], &byte, 1);
        if (n == 1) self->request_exit(0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    }).detach();
    plugins_.serve_second_launches(runtime_, shared_from_this());

    if (setup) {
      if (auto done = setup(shared_from_this()); !done) {
        diag::line("Failed to setup app: " + done.error());
        end(101);
      }
    }
    deliver(RunEvent::Kind::kReady);
    while (!quit_) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    deliver(RunEvent::Kind::kExit);
    if (restart_to_) {
      restart_into(*restart_to_);
      end(1);
    }
    end(exit_code_);
  }

  void start() { runtime_.start(); }

 private:
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  void deliver(RunEvent::Kind kind) {
    RunEvent event(kind);
    if (on_event_) on_event_(shared_from_this(), event);
  }

  // The background tasks end with the process; nothing is torn down.
  [[noreturn]] static void end(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  }

  std::unique_ptr<const Config> config_;
  Plugins plugins_;
  Runtime runtime_;
  RunEventHandler on_event_;  // set before the loop runs; main thread only

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_

  // Main thread only.
  bool quit_ = false;
  int exit_code_ = 0;
  std::optional<std::filesystem::path> restart_to_;
};

class NoDisplayApplication : public Application {
 public:
  NoDisplayApplication(std::shared_ptr<NoDisplayApp> app, SetupHook setup)
      : app_(std::move(app)), setup_(std::move(setup)) {}
  int run(RunEventHandler on_event) override { app_->run(setup_, std::move(on_event)); }

 private:
  std::shared_ptr<NoDisplayApp> app_;
  SetupHook setup_;
};

}  // namespace

std::expected<Built, std::string> build_headless(Builder builder,
                                                 std::unique_ptr<const Config> config,
                                                 const Launch& launch) {
  auto plugins = init_plugins(builder, *config, launch);
  if (!plugins) return std::unexpected(plugins.error());
  if (std::holds_alternative<HandedOver>(*plugins)) return HandedOver{};

  if (auto caught = catch_exit_signals(); !caught) return std::unexpected(caught.error());
  auto app = std::make_shared<NoDisplayApp>(std::move(config),
                                           std::move(std::get<Plugins>(*plugins)));
  app->start();
  return std::make_unique<NoDisplayApplication>(std::move(app), builder.setup_hook());
}

}  // namespace quillmar::shell
