// The agent's assembly: everything main does.
//
// Thread contract: run on the main thread, once.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/tasks.h"
#include "base/runtime.h"
#include "config/built_in.h"
#include "shell/shell.h"

namespace quillmar::app {

// Builds the built-in configuration on a thread with an 8 MiB stack, starts the shell with
// its part, sets the agent up with the rest and runs the main loop. The background tasks
// run on a runtime made in `runtime` once this launch is the running instance (the shell
// may still change the environment before that, while no other thread runs); the caller
// keeps it. Returns the
// exit status: 0 for a launch handed over to the running agent, 101 when start-up fails,
// 1 when a restart fails, else the code the loop ended with. The caller ends the process
// with it, without tearing anything down.
int run(shell::Platform& platform, std::optional<Runtime>& runtime, Tasks tasks = agent_tasks());

inline constexpr std::size_t kConfigStackSize = 8 * 1024 * 1024;

// The name the session's journal files the agent's lines under when it gives them a
// stream (base/session_log.h): the executable's, as a launcher's journal stream names it.
inline constexpr char kProgramName[] = "quillmar_agent";

// Runs make on a new thread with the given stack size and waits for it. Errors carry the
// fatal start-up texts.
std::expected<config::AgentConfig, std::string> make_config_on_thread(
    std::size_t stack_size, const std::function<config::AgentConfig()>& make);

}  // namespace quillmar::app
