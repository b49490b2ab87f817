// The agent's assembly: everything main does.
//
// Thread contract: run on the main thread, once. The hooks it installs run where the
// shell calls them (shell/shell.h).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tasks.h"
#include "shell/shell.h"

namespace quillmar::app {

// Registers the single-instance, start-at-login and updater plug-ins in that order, the
// setup hook and the window-event handler; builds the built-in configuration on a thread
// with an 8 MiB stack; builds the application and runs it. Returns the exit status:
// 0 for a launch handed over to the running agent, 101 when start-up fails, else the
// code the application ended with (a real shell ends the process itself).
int run(shell::Platform& platform, Tasks tasks = agent_tasks());

// Second launch: show and focus the window "main", without refreshing it.
void on_second_launch(const shell::AppPtr& app, std::vector<std::string> args, std::string cwd);
// Close policy: a window asked to close is hidden instead.
void on_window_event(shell::Window& window, shell::WindowEvent& event);
// Exit policy: an exit request without a code is refused.
void on_run_event(const shell::AppPtr& app, shell::RunEvent& event);

inline constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// Runs make on a new thread with the given stack size and waits for it. Errors carry the
// fatal start-up texts.
std::expected<std::unique_ptr<const shell::Config>, std::string> make_config_on_thread(
    std::size_t stack_size, const std::function<std::unique_ptr<const shell::Config>()>& make);

}  // namespace quillmar::app
