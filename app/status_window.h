// Writing the pairing code and status into the status window's page.
//
// Thread contract: main thread (the tray's show command). The script is handed to the
// window and evaluated later; nothing here waits for it.
#pragma once

#include <string>
#include <string_view>

#include "pairing/pairing_state.h"
#include "shell/shell.h"

namespace quillmar::app {

inline constexpr char kStatusPaired[] = "paired with your Quillmar portal";
inline constexpr char kStatusWaiting[] = "waiting to pair — enter the code in Quillmar settings";

// Escapes text for a single-quoted JavaScript string literal: backslash, the single
// quote and line breaks, so that the value can only ever be text.
std::string escape_for_script(std::string_view text);

// The one-line script that sets #pair-code and #status.
std::string status_script(std::string_view code, std::string_view status);

// Looks up the window "main" and has it evaluate the script for the pairing's current
// code and status. No window, or a refused evaluation: nothing happens.
void refresh_status_window(const shell::AppPtr& app, const pairing::PairingState& pairing);

}  // namespace quillmar::app
