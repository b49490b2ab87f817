// Tests run without the machine's system D-Bus, so that libcups and the agent's DNS-SD
// browse find no avahi-daemon: a printer list holds exactly the test scheduler's queues,
// whatever printers the network (or another test's ippeveprinter) advertises. Only tests
// that ask for DNS-SD (Dnssd) get the machine's bus back, for as long as they hold it.
#pragma once

namespace quillmar::test_support {

// A system bus address that nothing can ever listen on (/dev/null is no folder): a client
// fails to connect at once, without waiting or complaining.
inline constexpr char kNoSystemBus[] = "unix:path=/dev/null/no-system-bus";

}  // namespace quillmar::test_support
