#include "updates/check.h"

#include <string>
#include <utility>

#include "updates/handover.h"
#include "updates/update_log.h"

namespace quillmar::updates {

void run_update(shell::Restarter& app, const std::filesystem::path& log_dir,
                shell::MenuItem& status_item, UpdaterOptions options) {
  Installer& installer = Installer::given_or_process(options.installer);
  if (installer.restarting()) return;
  const Clock clock = options.clock;
  // The log line always lands on disk before the tray text changes.
  auto report = [&](const std::string& message, const std::string& status) {
    log_update_event(log_dir, message, clock);
    status_item.set_text(status);
  };

  auto updater = Updater::create(std::move(options));
  if (!updater) {
    report("update-check-failed: " + updater.error().text, kStatusCheckFailed);
    return;
  }
  // What a killed install left goes at the first run after a start; not while a watcher
  // may still put its bundle back the way it knows.
  if (!updater->bundle_dir().empty() && !Handover::process().awaiting_up()) {
    (void)installer.settle(updater->bundle_dir(), updater->options().identifier);
  }
  auto checked = updater->check();
  if (!checked) {
    report("update-check-failed: " + checked.error().text, kStatusCheckFailed);
    return;
  }
  if (!*checked) {
    report("update-check-succeeded: already up to date", kStatusUpToDate);
    return;
  }

  const Update& update = **checked;
  if (update.version == updater->options().rolled_back) {
    report("update-check-succeeded: v" + update.version + " was rolled back, not installed again",
           kStatusRolledBackPrefix + update.version);
    return;
  }
  auto installed = updater->download_and_install(update);
  if (!installed) {
    report("update-install-failed: v" + update.version + ": " + installed.error().text,
           kStatusInstallFailed);
    return;
  }
  report("update-installed: v" + update.version + ", restarting", kStatusInstalled);
  if (!*installed) {
    installer.restart_after_installs(
        [&app, executable = updater->executable()] { app.restart(executable); });
    return;
  }
  // The previous program, run from where it now lies, watches the new one come up.
  shell::Watcher watcher{
      **installed / kBundleExecutable,
      write_watch_note({updater->bundle_dir(), **installed, update.version, log_dir})};
  installer.restart_after_installs([&] { app.restart_watched(updater->executable(), watcher); });
}

boost::asio::awaitable<void> check_for_updates(Runtime& runtime,
                                               std::shared_ptr<shell::Restarter> app,
                                               std::filesystem::path log_dir,
                                               std::shared_ptr<shell::MenuItem> status_item,
                                               UpdaterOptions options) {
  // The frame owns everything the job borrows, and outlives it. g++ 12 destroys a
  // closure that is a temporary inside a co_await expression twice, so the closure is
  // named and captures nothing with a destructor.
  auto run = [&] {
    run_update(*app, log_dir, *status_item, std::move(options));
    return true;
  };
  co_await runtime.background(run);
}

}  // namespace quillmar::updates
