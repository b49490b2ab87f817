// What a batch of the scheduler's notifications asks of the listener; the listener itself is
// tested against a real scheduler in tests/integration/agent_events_test.cpp.
#include "print/printer_events.h"

#include <gtest/gtest.h>

namespace quillmar::print {
namespace {

// Builds a notification that concerns no job: number and state are 0 and there are no reasons.
Notification printer(int sequence, const char* event = "printer-state-changed") {
  return {sequence, event, 0, 0, {}};
}
// The reasons are kept in the notification, so the expected Batch has to repeat them to compare
// equal.
Notification job(int sequence, int number, int state, std::vector<std::string> reasons = {}) {
  return {sequence, "job-state-changed", number, state, std::move(reasons)};
}

struct Case {
  const char* name;
  std::vector<Notification> notifications;
  int expected;  // the sequence number asked for
  Batch batch;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadBatch : public ::testing::TestWithParam<Case> {};

TEST_P(ReadBatch, SaysWhatToLookAtAndWhatToAskForNext) {
  const Case& c = GetParam();
  EXPECT_EQ(read_batch(c.notifications, c.expected), c.batch);
}

// The next number asked for is one past the last one read: events 1 to 3 give 4, and an empty
// batch keeps the 7 it was given. A first number above the expected one means a gap, so 9 where 4
// was due sets missed and still moves on to 10. Event 2 where 3 was due is skipped and is no gap.
// A job event with job number 0 is left out of jobs, yet its sequence number counts, so next
// becomes 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadBatch,
    ::testing::Values(Case{"NothingNew", {}, 7, Batch{.next = 7}},
                      Case{"PrinterEventsInOrder",
                           {printer(1), printer(2, "printer-added"), printer(3, "printer-deleted")},
                           1,
                           Batch{.printers = true, .next = 4}},
                      Case{"JobEventsKeptInOrder",
                           {job(5, 12, 5, {"job-printing"}),
                            job(6, 12, 9, {"job-completed-successfully"})},
                           5,
                           Batch{.jobs = {job(5, 12, 5, {"job-printing"}),
                                          job(6, 12, 9, {"job-completed-successfully"})},
                                 .next = 7}},
                      Case{"AGapIsMissedEvents",
                           {printer(9)},
                           4,
                           Batch{.printers = true, .missed = true, .next = 10}},
                      Case{"SeenAlreadyIsSkipped",
                           {printer(2), printer(3)},
                           3,
                           Batch{.printers = true, .next = 4}},
                      Case{"TheSchedulerStartedAgain",
                           {printer(1), printer(2, "server-started")},
                           1,
                           Batch{.printers = true, .restarted = true, .next = 3}},
                      Case{"AJobEventWithoutAJobIsNotOne",
                           {Notification{1, "job-created", 0, 3, {}}},
                           1,
                           Batch{.next = 2}}),
    [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

}  // namespace
}  // namespace quillmar::print
