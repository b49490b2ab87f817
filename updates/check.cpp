#include "updates/check.h"

#include <string>
#include <utility>

#include "updates/update_log.h"

namespace quillmar::updates {

namespace {

// The log line always lands on disk before the tray text changes. The references stay
// valid because the caller awaits this to the end.
boost::asio::awaitable<void> report(Runtime& runtime, const std::filesystem::path& log_dir,
                                    const Clock& clock, shell::MenuItem& status_item,
                                    std::string message, const char* status) {
  auto write = [&log_dir, &clock, &message] {
    log_update_event(log_dir, message, clock);
    return true;
  };
  co_await runtime.blocking(write);
  status_item.set_text(status);
}

}  // namespace

boost::asio::awaitable<void> check_for_updates(Runtime& runtime, std::shared_ptr<shell::Restarter> app,
                                               std::filesystem::path log_dir,
                                               std::shared_ptr<shell::MenuItem> status_item,
                                               UpdaterOptions options) {
  const Clock clock = options.clock;

  auto created = Updater::create(std::move(options));
  if (!created) {
    co_await report(runtime, log_dir, clock, *status_item,
                    "update-check-failed: " + created.error().text, kStatusCheckFailed);
    co_return;
  }
  // The frame owns the updater and the update; the blocking work only borrows them.
  // g++ 12 destroys a closure that is a temporary inside a co_await expression twice, so
  // the closures here are named and capture nothing with a destructor.
  const Updater& updater = *created;
  auto check = [&updater] { return updater.check(); };
  auto checked = co_await runtime.blocking(check);
  if (!checked) {
    co_await report(runtime, log_dir, clock, *status_item,
                    "update-check-failed: " + checked.error().text, kStatusCheckFailed);
    co_return;
  }
  if (!*checked) {
    co_await report(runtime, log_dir, clock, *status_item,
                    "update-check-succeeded: already up to date", kStatusUpToDate);
    co_return;
  }

  const Update& update = **checked;
  const std::string version = update.version;
  auto install = [&updater, &update] { return updater.download_and_install(update); };
  auto installed = co_await runtime.blocking(install);
  if (!installed) {
    co_await report(runtime, log_dir, clock, *status_item,
                    "update-install-failed: v" + version + ": " + installed.error().text,
                    kStatusInstallFailed);
    co_return;
  }
  co_await report(runtime, log_dir, clock, *status_item,
                  "update-installed: v" + version + ", restarting", kStatusInstalled);
  app->restart(updater.executable());
}

}  // namespace quillmar::updates
