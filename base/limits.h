// Process limits the agent adjusts at start-up.
#pragma once

namespace quillmar {

// Raises the soft limit on open descriptors to the hard limit: every WebSocket
// connection holds one, and the default soft limit of 1024 is easily reached by a
// busy page with many tabs. Failure leaves the limit as it was.
void raise_open_file_limit();

}  // namespace quillmar
