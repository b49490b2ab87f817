#include "app/status_window.h"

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
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string status_script(std::string_view code, std::string_view status) {
  return "document.getElementById('pair-code').textContent='" + escape_for_script(code) +
         "';document.getElementById('status').textContent='" + escape_for_script(status) +
         "';";
}

void refresh_status_window(shell::Shell& shell, const pairing::PairingState& pairing) {
  auto window = shell.window();
  if (!window) return;
  const char* status = pairing.paired() ? kStatusPaired : kStatusWaiting;
  (void)window->eval(status_script(pairing.code(), status));
}

void show_status_window(shell::Shell& shell, const pairing::PairingState& pairing) {
  // Refresh first, so the page is current when the window appears.
  refresh_status_window(shell, pairing);
  auto window = shell.window();
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace quillmar::app
