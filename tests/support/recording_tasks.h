// Background tasks that only note that they were started, and with what.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/tasks.h"

namespace quillmar::test_support {

struct TaskLog {
  struct UpdateCheck {
    Runtime* runtime;
    std::shared_ptr<shell::Restarter> app;
    std::filesystem::path data_dir;
    std::shared_ptr<shell::MenuItem> status_item;
    updates::UpdaterOptions options;
    updates::UpdateParts parts;
  };
  // "discovery", "server", "sweep", "update-check", in order
  std::vector<std::string> started;
  std::shared_ptr<server::SharedState> server_state;
  Runtime* server_runtime = nullptr;
  std::function<void()> on_listening;  // what the server task was given
  std::vector<UpdateCheck> update_checks;
};

app::Tasks recording_tasks(TaskLog& log);

}  // namespace quillmar::test_support
