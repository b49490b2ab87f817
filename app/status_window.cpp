/*
 * Writes the pairing code and status into the window's page by building one-line scripts and
 * handing them to the window's eval. The overloads for the shared state look at the listener
 * first: with no failure they go on to the pairing overload, otherwise they show the placeholder
 * code and the reason. Both show functions refresh before raising the window, and a shell without
 * a window turns each of these calls into a no-op.
 */
#include "app/status_window.h"

#include <cerrno>

#include "base/os_error.h"
#include "server/server.h"

namespace quillmar::app {

std::string escape_for_script(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // U+2028 and U+2029 end a line inside a script too.
        if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          // In UTF-8 these two are the bytes E2 80 A8 and E2 80 A9. The third byte picks the
          // escape, and i skips the two extra bytes while the loop steps over the first.
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Both values land between single quotes, so they must go through escape_for_script(): a status of
// it's becomes it\'s and cannot end the literal early.
std::string status_script(std::string_view code, std::string_view status) {
  return "document.getElementById('pair-code').textContent='" + escape_for_script(code) +
         "';document.getElementById('status').textContent='" + escape_for_script(status) + "';";
}

std::string hint_script(std::string_view hint) {
  return "document.querySelector('.hint').textContent='" + escape_for_script(hint) + "';";
}

void refresh_status_window(shell::Shell& shell, const pairing::PairingState& pairing) {
  auto window = shell.window();
  if (!window) return;
  const char* status = pairing.paired() ? kStatusPaired : kStatusWaiting;
  (void)window->eval(status_script(pairing.code(), status));
}

namespace {

void bring_up(shell::Shell& shell) {
  auto window = shell.window();
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

void show_status_window(shell::Shell& shell, const pairing::PairingState& pairing) {
  // Refresh first, so the page is current when the window appears.
  refresh_status_window(shell, pairing);
  bring_up(shell);
}

std::string not_reachable_text(std::error_code error) {
  if (error.value() == EADDRINUSE) {
    return "Not reachable: port " + std::to_string(server::kListenPort) +
           " is in use by another program";
  }
  return "Not reachable: " + os_error_text(error.value());
}

// The failure is read anew on each refresh, so a listener that fails after the window was first
// filled replaces the code at the next refresh.
void refresh_status_window(shell::Shell& shell, const server::SharedState& state) {
  auto failure = state.listener.failure();
  if (!failure) {
    refresh_status_window(shell, state.pairing_state);
    return;
  }
  auto window = shell.window();
  if (!window) return;
  (void)window->eval(status_script(kNoCode, not_reachable_text(*failure)));
}

void show_status_window(shell::Shell& shell, const server::SharedState& state) {
  refresh_status_window(shell, state);
  bring_up(shell);
}

}  // namespace quillmar::app
