#include "updates/check.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "updates/rollbacks.h"
#include "updates/update_log.h"

namespace quillmar::updates {

void run_update(shell::Restarter& app, Installer& installer, Handover& handover,
                const std::filesystem::path& log_dir, shell::MenuItem& status_item,
                UpdaterOptions options) {
  if (installer.restarting()) return;
  handover.wait_until_up();
  const Clock clock = options.clock;
  const bool retry_rolled_back = options.retry_rolled_back;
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
  // What a killed install left goes at every run; the first one after a start also
  // converts a plain-folder bundle, now that no watcher of an older version waits.
  if (!updater->bundle_dir().empty()) {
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
  const std::string version = update.version.to_string();
  if (auto why = left_alone(log_dir, version, clock); why && !retry_rolled_back) {
    report("update-check-succeeded: v" + version + " was rolled back, not installed again",
           kStatusRolledBackPrefix + version);
    return;
  }
  auto fresh = updater->download_and_prepare(update, installer);
  if (!fresh) {
    report("update-install-failed: v" + version + ": " + fresh.error().text, kStatusInstallFailed);
    return;
  }
  const std::filesystem::path bundle = updater->bundle_dir();
  std::expected<shell::ExecPlan, Error> plan = std::unexpected(error(Fault::kMoveFailed));
  if (auto previous = linked_version(bundle)) {
    plan = watched_restart(
        {bundle, *previous, *fresh, version, log_dir, ::getpid(), start_time_of(::getpid())});
  }
  if (!plan) {
    remove_quietly(*fresh);
    report("update-install-failed: v" + version + ": " + plan.error().text, kStatusInstallFailed);
    return;
  }
  report("update-installed: v" + version + ", restarting", kStatusInstalled);
  installer.restart_after_installs([&] { app.restart(std::move(*plan)); });
}

boost::asio::awaitable<void> check_for_updates(Runtime& runtime,
                                               std::shared_ptr<shell::Restarter> app,
                                               std::filesystem::path log_dir,
                                               std::shared_ptr<shell::MenuItem> status_item,
                                               UpdaterOptions options, UpdateParts parts) {
  // The frame owns everything the job borrows, and outlives it. g++ 12 destroys a
  // closure that is a temporary inside a co_await expression twice, so the closure is
  // named and captures nothing with a destructor.
  auto run = [&] {
    run_update(*app, *parts.installer, *parts.handover, log_dir, *status_item, std::move(options));
    return true;
  };
  co_await runtime.background(run);
}

}  // namespace quillmar::updates
