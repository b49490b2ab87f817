// A network namespace of the test program's own, with only a loopback interface that is up.
// A program that starts the agent enters one when ctest asks (QUILLMAR_TEST_PRIVATE_NETWORK=1,
// set where the machine lets this user make namespaces): it then has 127.0.0.1:47777, and any
// port a test serves, to itself, and runs beside the other such programs instead of after them.
// Everything it starts (the agent, the print scheduler, a browser) inherits the namespace.
#pragma once

#include <expected>
#include <string>

namespace quillmar::test_support {

inline constexpr const char* kPrivateNetworkVariable = "QUILLMAR_TEST_PRIVATE_NETWORK";

// Call from main, before any thread starts. Does nothing unless the variable above is "1";
// the error says why the namespace could not be made.
std::expected<void, std::string> enter_private_network_if_asked();

}  // namespace quillmar::test_support
