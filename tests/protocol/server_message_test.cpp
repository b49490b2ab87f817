/*
 * Checks the exact JSON text produced for server messages, comparing whole strings so that key
 * order, spacing and escaping are all pinned, not just the parsed meaning. Most tests fill a table
 * of cases, pass each message through write_server_message and compare the result with a
 * hand-written string. The last one calls append_server_message directly on a buffer that already
 * holds text. No state is shared between tests, so they can run in any order.
 */
#include "protocol/server_message.h"

#include <gtest/gtest.h>

namespace quillmar::protocol {
namespace {

// One table row. The reply structs convert to ServerMessage on initialisation, so a single table
// can mix message kinds.
struct Case {
  // Streamed into the assertion so a failure says which row broke, since all rows of a table share
  // one EXPECT_EQ line.
  const char* name;
  ServerMessage message;
  std::string expected;
};

TEST(WriteServerMessage, WritesOneCompactObjectWithTypeFirst) {
  // Empty values still get their key: an empty job id is written as "" and an empty printer list
  // as []. A false paired flag is written too, so a client can rely on these keys being present.
  const Case cases[] = {
      {"Paired", Paired{"tok-1"}, R"({"type":"Paired","session_token":"tok-1"})"},
      {"Printed", Printed{"job 7"}, R"({"type":"Printed","job_id":"job 7"})"},
      {"PrintedEmptyJob", Printed{""}, R"({"type":"Printed","job_id":""})"},
      {"Printers", Printers{{"Zebra_ZD420", "Office"}},
       R"({"type":"Printers","names":["Zebra_ZD420","Office"]})"},
      {"NoPrinters", Printers{}, R"({"type":"Printers","names":[]})"},
      {"Error", Error{"malformed request: expected value at line 1 column 1"},
       R"({"type":"Error","message":"malformed request: expected value at line 1 column 1"})"},
      {"StatusReportPaired", StatusReport{true, "0.2.2"},
       R"({"type":"StatusReport","paired":true,"version":"0.2.2"})"},
      {"StatusReportUnpaired", StatusReport{false, "0.2.2"},
       R"({"type":"StatusReport","paired":false,"version":"0.2.2"})"},
  };
  // EXPECT_EQ is non-fatal, so the loop goes on after a mismatch and one run reports every failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
}

TEST(WriteServerMessage, WritesTheRepliesBeyondTheFirstFive) {
  const PrinterDetail zebra{"Label Printer",
                            "zebra",
                            true,
                            "stopped",
                            false,
                            {"media-empty-error", "offline-report"},
                            "Zebra ZD420",
                            "na_index-4x6_4x6in",
                            {"na_index-4x6_4x6in", "oe_2x1-label_2x1in"}};
  // Empty name, model, media and lists must still appear as "" or [], unlike the optional keys set
  // by later assignments.
  PrinterDetail bare{"", "bare", false, "idle", true, {}, "", "", {}};
  // Adds "network":true after media_supported. The zebra and photo entries leave the field alone,
  // and their expected objects have no such key.
  bare.network = true;
  // What a driverless queue adds; a size without margins leaves them out.
  PrinterDetail photo{"Photo",
                      "photo",
                      false,
                      "idle",
                      true,
                      {},
                      "IPP Everywhere",
                      "na_index-4x6_4x6in",
                      {"na_index-4x6_4x6in", "na_letter_8.5x11in"}};
  // Once set, this is written as an object with x and y. The zebra and bare printers leave it
  // unset and get no resolution key.
  photo.resolution = Resolution{600, 600};
  // The unequal pair 600 by 300 would expose swapped x and y, which square resolutions cannot.
  photo.resolution_supported = {{300, 300}, {600, 300}};
  // Sizes are in hundredths of a millimetre: 4 in is 4 x 2540 = 10160 and 8.5 in is 21590. Margins
  // that are present but all zero are still written out, so zero margins and unknown margins stay
  // distinguishable.
  photo.media_sizes = {{"na_index-4x6_4x6in", 10160, 15240, Margins{0, 0, 0, 0}},
                       {"na_letter_8.5x11in", 21590, 27940, std::nullopt}};
  const Case cases[] = {
      {"PrinterDetailsWithGeometry", PrinterDetails{{photo}},
       R"({"type":"PrinterDetails","printers":[)"
       R"({"name":"Photo","queue":"photo","is_default":false,"state":"idle","accepting":true,)"
       R"("reasons":[],"model":"IPP Everywhere","media":"na_index-4x6_4x6in",)"
       R"("media_supported":["na_index-4x6_4x6in","na_letter_8.5x11in"],)"
       R"("resolution":{"x":600,"y":600},"resolution_supported":[{"x":300,"y":300},{"x":600,"y":300}],)"
       R"("media_sizes":[{"media":"na_index-4x6_4x6in","width":10160,"height":15240,)"
       R"("margins":{"top":0,"right":0,"bottom":0,"left":0}},)"
       R"({"media":"na_letter_8.5x11in","width":21590,"height":27940}]}]})"},
      {"PrinterDetails", PrinterDetails{{zebra, bare}},
       R"({"type":"PrinterDetails","printers":[)"
       R"({"name":"Label Printer","queue":"zebra","is_default":true,"state":"stopped","accepting":false,)"
       R"("reasons":["media-empty-error","offline-report"],"model":"Zebra ZD420","media":"na_index-4x6_4x6in",)"
       R"("media_supported":["na_index-4x6_4x6in","oe_2x1-label_2x1in"]},)"
       R"({"name":"","queue":"bare","is_default":false,"state":"idle","accepting":true,"reasons":[],)"
       R"("model":"","media":"","media_supported":[],"network":true}]})"},
      {"NoPrinterDetails", PrinterDetails{}, R"({"type":"PrinterDetails","printers":[]})"},
      {"JobState", JobState{"j\"1", "aborted", {"job-aborted-by-system"}},
       R"({"type":"JobState","job_id":"j\"1","state":"aborted","reasons":["job-aborted-by-system"]})"},
      {"JobStateUnknown", JobState{"", "unknown", {}},
       R"({"type":"JobState","job_id":"","state":"unknown","reasons":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
}

TEST(WriteServerMessage, WritesThePrintersSideOfAJobAndTheEvents) {
  PrinterDetail stopped{"Label Printer", "zebra", false, "stopped", true, {"paused"}, "", "", {}};
  // A non-empty message adds a trailing "message" key; printers without one omit it.
  stopped.message = "out of labels";
  const JobState::Printer paused{"stopped", {"paused"}, "out of labels"};
  // With a printer attached, its state and reasons are written even when the reasons are empty,
  // but an empty message drops printer_message. A JobState with no printer has none of the three
  // keys.
  const JobState::Printer idle{"idle", {}, ""};
  // Change events are flat: the printer's or job's own fields follow "type" directly, with no
  // nested object, in the same order as in PrinterDetails and JobState. The "removed" key appears
  // only in the row that passes true for it.
  const Case cases[] = {
      {"JobStateWithItsPrinter", JobState{"j", "pending", {}, paused},
       R"({"type":"JobState","job_id":"j","state":"pending","reasons":[],)"
       R"("printer_state":"stopped","printer_reasons":["paused"],"printer_message":"out of labels"})"},
      {"JobStateWithAPrinterWithoutMessage", JobState{"j", "completed", {}, idle},
       R"({"type":"JobState","job_id":"j","state":"completed","reasons":[],)"
       R"("printer_state":"idle","printer_reasons":[]})"},
      {"PrinterDetailsWithAMessage", PrinterDetails{{stopped}},
       R"({"type":"PrinterDetails","printers":[{"name":"Label Printer","queue":"zebra",)"
       R"("is_default":false,"state":"stopped","accepting":true,"reasons":["paused"],"model":"",)"
       R"("media":"","media_supported":[],"message":"out of labels"}]})"},
      {"Subscribed", Subscribed{}, R"({"type":"Subscribed"})"},
      {"PrinterChanged", PrinterChanged{stopped},
       R"({"type":"PrinterChanged","name":"Label Printer","queue":"zebra",)"
       R"("is_default":false,"state":"stopped","accepting":true,"reasons":["paused"],"model":"",)"
       R"("media":"","media_supported":[],"message":"out of labels"})"},
      {"PrinterRemoved",
       PrinterChanged{PrinterDetail{"Old", "old", false, "idle", true, {}, "", "", {}}, true},
       R"({"type":"PrinterChanged","name":"Old","queue":"old","is_default":false,"state":"idle",)"
       R"("accepting":true,"reasons":[],"model":"","media":"","media_supported":[],"removed":true})"},
      {"JobChanged", JobChanged{JobState{"j", "processing", {"job-printing"}, idle}},
       R"({"type":"JobChanged","job_id":"j","state":"processing","reasons":["job-printing"],)"
       R"("printer_state":"idle","printer_reasons":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
}

TEST(WriteServerMessage, EscapesOnlyWhatJsonRequires) {
  const Case cases[] = {
      {"QuotesAndBackslashes", Error{"a \"b\" c:\\d"},
       R"({"type":"Error","message":"a \"b\" c:\\d"})"},
      {"ShortEscapes", Error{"1\b2\f3\n4\r5\t6"},
       R"({"type":"Error","message":"1\b2\f3\n4\r5\t6"})"},
      {"OtherControls", Error{std::string("\x00\x01\x1b\x1f", 4)},
       R"({"type":"Error","message":"\u0000\u0001\u001b\u001f"})"},
      {"SlashAndNonAscii", Printers{{"HP/LaserJet", "Bür\xC3\xBC \xE2\x82\xAC \xF0\x9F\x96\xA8"}},
       "{\"type\":\"Printers\",\"names\":[\"HP/LaserJet\",\"B\xC3\xBCr\xC3\xBC \xE2\x82\xAC "
       "\xF0\x9F\x96\xA8\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
}

TEST(WriteServerMessage, AppendsToWhatIsThere) {
  // The non-empty start catches an implementation that clears or overwrites the buffer: "x" must
  // survive in front of the object, with no separator added.
  std::string out = "x";
  append_server_message(out, Printed{"1"});
  EXPECT_EQ(out, R"(x{"type":"Printed","job_id":"1"})");
}

}  // namespace
}  // namespace quillmar::protocol
