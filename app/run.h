// The agent's assembly: everything main does.
#pragma once

namespace quillmar::app {

// Runs the agent until it exits; returns the process exit status.
int run(int argc, char** argv);

}  // namespace quillmar::app
