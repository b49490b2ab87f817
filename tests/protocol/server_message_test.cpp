#include "protocol/server_message.h"

#include <gtest/gtest.h>

namespace quillmar::protocol {
namespace {

struct Case {
  const char* name;
  ServerMessage message;
  std::string expected;
};

TEST(WriteServerMessage, WritesOneCompactObjectWithTypeFirst) {
  const Case cases[] = {
      {"Paired", Paired{"tok-1"}, R"({"type":"Paired","session_token":"tok-1"})"},
      {"Printed", Printed{"job 7"}, R"({"type":"Printed","job_id":"job 7"})"},
      {"PrintedEmptyJob", Printed{""}, R"({"type":"Printed","job_id":""})"},
      {"Printers", Printers{{"Zebra_ZD420", "Office"}}, R"({"type":"Printers","names":["Zebra_ZD420","Office"]})"},
      {"NoPrinters", Printers{}, R"({"type":"Printers","names":[]})"},
      {"Error", Error{"malformed request: expected value at line 1 column 1"},
       R"({"type":"Error","message":"malformed request: expected value at line 1 column 1"})"},
      {"StatusReportPaired", StatusReport{true, "0.2.2"}, R"({"type":"StatusReport","paired":true,"version":"0.2.2"})"},
      {"StatusReportUnpaired", StatusReport{false, "0.2.2"},
       R"({"type":"StatusReport","paired":false,"version":"0.2.2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
}

TEST(WriteServerMessage, EscapesOnlyWhatJsonRequires) {
  const Case cases[] = {
      {"QuotesAndBackslashes", Error{"a \"b\" c:\\d"}, R"({"type":"Error","message":"a \"b\" c:\\d"})"},
      {"ShortEscapes", Error{"1\b2\f3\n4\r5\t6"}, R"({"type":"Error","message":"1\b2\f3\n4\r5\t6"})"},
      {"OtherControls", Error{std::string("\x00\x01\x1b\x1f", 4)},
       R"({"type":"Error","message":"\u0000\u0001\u001b\u001f"})"},
      {"SlashAndNonAscii", Printers{{"HP/LaserJet", "Bür\xC3\xBC \xE2\x82\xAC \xF0\x9F\x96\xA8"}},
       "{\"type\":\"Printers\",\"names\":[\"HP/LaserJet\",\"B\xC3\xBCr\xC3\xBC \xE2\x82\xAC \xF0\x9F\x96\xA8\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_server_message(c.message), c.expected) << c.name;
}

TEST(WriteServerMessage, AppendsToWhatIsThere) {
  std::string out = "x";
  append_server_message(out, Printed{"1"});
  EXPECT_EQ(out, R"(x{"type":"Printed","job_id":"1"})");
}

}  // namespace
}  // namespace quillmar::protocol
