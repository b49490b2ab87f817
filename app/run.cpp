#include "app/run.h"

#include <pthread.h>

#include <exception>

#include "app/setup.h"
#include "base/diag.h"
#include "base/limits.h"
#include "base/os_error.h"
#include "config/built_in.h"

namespace quillmar::app {

namespace {

constexpr int kFatalStatus = 101;

struct ConfigJob {
  const std::function<std::unique_ptr<const shell::Config>()>* make;
  std::expected<std::unique_ptr<const shell::Config>, std::string> result =
      std::unexpected("no result");
};

void* make_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->result = (*job->make)();
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string("failed to create the built-in configuration: ") +
                                  e.what());
  } catch (...) {
    job->result = std::unexpected("failed to create the built-in configuration");
  }
  return nullptr;
}

}  // namespace

std::expected<std::unique_ptr<const shell::Config>, std::string> make_config_on_thread(
    std::size_t stack_size, const std::function<std::unique_ptr<const shell::Config>()>& make) {
  ConfigJob job{&make};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, make_config, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected("unable to create thread with 8MiB stack: " + os_error_text(err));
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

void on_second_launch(const shell::AppPtr& app, std::vector<std::string>, std::string) {
  auto window = app->window(config::kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::kCloseRequested) return;
  event.prevent_close();
  (void)window.hide();
}

void on_run_event(const shell::AppPtr&, shell::RunEvent& event) {
  if (event.kind() == shell::RunEvent::Kind::kExitRequested && !event.exit_code()) {
    event.prevent_exit();
  }
}

int run(shell::Platform& platform, Tasks tasks) {
  raise_open_file_limit();
  shell::Builder builder;
  builder.plugin(shell::SingleInstancePlugin{on_second_launch})
      .plugin(shell::AutostartPlugin{})
      .plugin(shell::UpdaterPlugin{})
      .setup([tasks = std::move(tasks)](const shell::AppPtr& app) { return setup(app, tasks); })
      .on_window_event(on_window_event);

  auto config = make_config_on_thread(kConfigStackSize, config::built_in);
  if (!config) {
    diag::line(config.error());
    return kFatalStatus;
  }
  auto built = platform.build(std::move(builder), std::move(*config));
  if (!built) {
    diag::line("error while building the Quillmar agent: " + built.error());
    return kFatalStatus;
  }
  if (std::holds_alternative<shell::HandedOver>(*built)) return 0;
  return std::get<std::unique_ptr<shell::Application>>(*built)->run(on_run_event);
}

}  // namespace quillmar::app
