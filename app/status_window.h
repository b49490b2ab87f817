// Writing the pairing code and status into the status window's page, and bringing the
// window up.
//
// Thread contract: any thread (the tray's show command runs on the main thread, a second
// launch on a worker). The window carries the work over to the main thread; nothing here
// waits for it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "pairing/pairing_state.h"
#include "server/shared_state.h"
#include "shell/shell.h"

namespace quillmar::app {

inline constexpr char kStatusPaired[] = "paired with your Quillmar portal";
inline constexpr char kStatusWaiting[] = "waiting to pair — enter the code in Quillmar settings";
// What the code box shows when no page can reach the agent: the page's placeholder.
inline constexpr char kNoCode[] = "------";

// The page's last line, as the page has it, is about the tray. Where no tray shows the
// icon, the window says instead how to bring it back once closed.
inline constexpr char kHintWithoutTray[] =
    "This window can be closed — open Quillmar Agent again from the applications menu to "
    "bring it back.";
// The one-line script that sets the page's hint line.
std::string hint_script(std::string_view hint);

// The tray's first line and the window's status when the server could not listen: a
// port held by another program says so in plain words, any other error gives its text.
std::string not_reachable_text(std::error_code error);

// Escapes text for a single-quoted JavaScript string literal: backslash, the single
// quote and line breaks, so that the value can only ever be text.
std::string escape_for_script(std::string_view text);

// The one-line script that sets #pair-code and #status.
std::string status_script(std::string_view code, std::string_view status);

// Has the status window evaluate the script for the pairing's current code and status.
// No window (headless), or a refused evaluation: nothing happens.
void refresh_status_window(shell::Shell& shell, const pairing::PairingState& pairing);

// Refreshes the window, then shows and focuses it: "Show status", and a later launch of
// the agent (on a desktop without a tray, the way back to the code).
void show_status_window(shell::Shell& shell, const pairing::PairingState& pairing);

// The same for the agent's state: when its server could not listen, the window shows no
// code and says the agent is not reachable.
void refresh_status_window(shell::Shell& shell, const server::SharedState& state);
void show_status_window(shell::Shell& shell, const server::SharedState& state);

}  // namespace quillmar::app
