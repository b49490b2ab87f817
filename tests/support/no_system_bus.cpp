// Linked into each test program (not the benchmarks, whose avahi figures need the bus): from
// before main on, the program and every agent, lp or script it starts see no system bus.
// Dnssd lends the machine's bus back while a DNS-SD test runs.
#include <stdlib.h>

#include "support/system_bus.h"

namespace {

[[maybe_unused]] const bool hidden =
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", quillmar::test_support::kNoSystemBus, 1) == 0;

}  // namespace
