// The request policy and the routing decision, without a live agent: each row is a
// request, the pairing state it meets and the reply it gets, against a print service
// that records its calls.
#include "server/handle_message.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillmar::server {
namespace {

using testing::read_file;
using testing::TempDir;

constexpr char kCode[] = "246810";
// Stands for the session token the pairing state handed out.
constexpr char kTokenMark[] = "$TOKEN";

// Prints on any printer but "Jammed", and knows two printers.
class RecordingPrintService final : public PrintService {
 public:
  std::expected<void, std::string> print(std::optional<std::string_view> printer,
                                         std::string_view format,
                                         std::string_view data_base64) const override {
    record("print(" + (printer ? std::string(*printer) : "<default>") + "|" + std::string(format) +
           "|" + std::string(data_base64) + ")");
    if (printer == "Jammed") return std::unexpected("the printer is jammed");
    return {};
  }
  std::vector<std::string> printer_names() const override {
    record("printer_names");
    return {"Label", "Office"};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

enum class Pairing {
  kNeverPaired,  // fresh: no token handed out; $TOKEN is a token of another agent
  kPaired,       // $TOKEN was handed out
  kLockedOut,    // never paired, five wrong codes
  kThrottled,    // paired ($TOKEN), then five wrong codes in a row; the clock stands still
};

// Where route() sends the text.
enum class Where { kAtOnce, kPool, kPoolUnread };

struct Case {
  const char* name;
  Pairing pairing;
  std::string request;  // $TOKEN is replaced
  Where where;
  std::string reply;  // a new token in a Paired reply shows as <new token>
  std::vector<std::string> calls = {};
  bool writes_pairing_file = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Fixture {
  TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::unique_ptr<AgentState> state;
  std::string token;

  explicit Fixture(Pairing pairing) {
    const bool paired = pairing == Pairing::kPaired || pairing == Pairing::kThrottled;
    state.reset(new AgentState{
        pairing::PairingState(kCode, false, [this] { return now; }), dir / "pairing.json"});
    token = paired ? *state->pairing_state.try_pair(kCode) : pairing::mint_token();
    if (pairing == Pairing::kLockedOut || pairing == Pairing::kThrottled) {
      for (int i = 0; i < 5; ++i) state->pairing_state.try_pair("000000");
    }
  }
};

std::string with_token(std::string text, const std::string& token) {
  for (auto at = text.find(kTokenMark); at != std::string::npos; at = text.find(kTokenMark)) {
    text.replace(at, std::string_view(kTokenMark).size(), token);
  }
  return text;
}

class HandleMessage : public ::testing::TestWithParam<Case> {};

TEST_P(HandleMessage, RoutesAndRepliesAsThePolicySays) {
  const Case& c = GetParam();
  Fixture fixture(c.pairing);
  RecordingPrintService printing;
  const std::string text = with_token(c.request, fixture.token);

  Route r = route(*fixture.state, text);
  const Where where = r.reply ? Where::kAtOnce : r.request ? Where::kPool : Where::kPoolUnread;
  EXPECT_EQ(where, c.where);
  const bool already_handled = r.reply.has_value();
  std::string reply = answer(*fixture.state, text, r, printing);

  // Tokens are random: a new one shows by name, the fixture's as $TOKEN.
  static const std::regex paired(R"re(^\{"type":"Paired","session_token":"[0-9a-f]{64}"\}$)re");
  if (std::regex_match(reply, paired)) {
    EXPECT_EQ(reply.find(fixture.token), std::string::npos);
    reply = R"({"type":"Paired","session_token":"<new token>"})";
  }
  EXPECT_EQ(reply, c.reply);
  EXPECT_EQ(printing.calls(), c.calls);
  if (already_handled) {
    EXPECT_TRUE(c.calls.empty()) << "answered at once, yet it prints";
  }
  EXPECT_EQ(read_file(fixture.dir / "pairing.json"),
            c.writes_pairing_file ? R"({"code":"246810","paired":true})" : "");
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

const std::string kStatusUnpaired = R"({"type":"StatusReport","paired":false,"version":"0.2.2"})";
const std::string kStatusPaired = R"({"type":"StatusReport","paired":true,"version":"0.2.2"})";
const std::string kNotPairedReply = R"({"type":"Error","message":"not paired"})";
const std::string kNewToken = R"({"type":"Paired","session_token":"<new token>"})";

INSTANTIATE_TEST_SUITE_P(
    Status, HandleMessage,
    ::testing::Values(
        Case{"NoToken", Pairing::kNeverPaired, R"({"type":"Status"})", Where::kAtOnce,
             kStatusUnpaired},
        Case{"IssuedToken", Pairing::kPaired, R"({"type":"Status","session_token":"$TOKEN"})",
             Where::kAtOnce, kStatusPaired},
        Case{"IssuedTokenArrayForm", Pairing::kPaired, R"(["Status","$TOKEN"])", Where::kAtOnce,
             kStatusPaired},
        Case{"NoTokenWhilePaired", Pairing::kPaired, R"({"type":"Status"})", Where::kAtOnce,
             kStatusUnpaired},
        Case{"NullToken", Pairing::kPaired, R"({"type":"Status","session_token":null})",
             Where::kAtOnce, kStatusUnpaired},
        Case{"EmptyToken", Pairing::kPaired, R"({"type":"Status","session_token":""})",
             Where::kAtOnce, kStatusUnpaired},
        Case{"AnotherAgentsToken", Pairing::kNeverPaired,
             R"({"type":"Status","session_token":"$TOKEN"})", Where::kAtOnce, kStatusUnpaired},
        Case{"NeverRefusedWhenLockedOut", Pairing::kLockedOut, R"({"type":"Status"})",
             Where::kAtOnce, kStatusUnpaired},
        Case{"NeverRefusedWhenThrottled", Pairing::kThrottled,
             R"({"type":"Status","session_token":"$TOKEN"})", Where::kAtOnce, kStatusPaired}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Pair, HandleMessage,
    ::testing::Values(
        Case{"RightCodePairsAndWritesTheFile", Pairing::kNeverPaired,
             R"({"type":"Pair","code":"246810"})", Where::kPool, kNewToken, {}, true},
        Case{"WrongCode", Pairing::kNeverPaired, R"({"type":"Pair","code":"000000"})",
             Where::kPool, R"({"type":"Error","message":"invalid pairing code"})"},
        Case{"RightCodeAgainWhilePaired", Pairing::kPaired, R"(["Pair","246810"])", Where::kPool,
             kNewToken, {}, true},
        Case{"WrongCodeWhilePaired", Pairing::kPaired, R"({"type":"Pair","code":"24681"})",
             Where::kPool, R"({"type":"Error","message":"invalid pairing code"})"},
        Case{"RightCodeWhenLockedOut", Pairing::kLockedOut, R"({"type":"Pair","code":"246810"})",
             Where::kPool,
             "{\"type\":\"Error\",\"message\":\"too many failed attempts \xe2\x80\x94 restart the "
             "Quillmar Agent for a new code\"}"},
        Case{"RightCodeWhenThrottled", Pairing::kThrottled, R"({"type":"Pair","code":"246810"})",
             Where::kPool,
             "{\"type\":\"Error\",\"message\":\"too many failed attempts \xe2\x80\x94 try again "
             "later\"}"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    ListPrinters, HandleMessage,
    ::testing::Values(
        Case{"NoToken", Pairing::kNeverPaired, R"({"type":"ListPrinters"})", Where::kPool,
             kNotPairedReply},
        Case{"IssuedToken", Pairing::kPaired,
             R"({"type":"ListPrinters","session_token":"$TOKEN"})", Where::kPool,
             R"({"type":"Printers","names":["Label","Office"]})", {"printer_names"}},
        Case{"EmptyToken", Pairing::kPaired, R"({"type":"ListPrinters","session_token":""})",
             Where::kPool, kNotPairedReply},
        Case{"AnotherAgentsToken", Pairing::kNeverPaired, R"(["ListPrinters","$TOKEN"])",
             Where::kPool, kNotPairedReply}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Print, HandleMessage,
    ::testing::Values(
        Case{"NoToken", Pairing::kNeverPaired,
             R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"QUJD"})", Where::kPool,
             kNotPairedReply},
        Case{"NoTokenIsRefusedBeforeTheFormatIsLookedAt", Pairing::kPaired,
             R"({"type":"Print","job_id":"j","format":"tiff","data_base64":"!"})", Where::kPool,
             kNotPairedReply},
        Case{"NamedPrinter", Pairing::kPaired,
             R"({"type":"Print","job_id":"j1","printer":"Label","format":"pdf","data_base64":"QUJD","session_token":"$TOKEN"})",
             Where::kPool, R"({"type":"Printed","job_id":"j1"})", {"print(Label|pdf|QUJD)"}},
        Case{"DefaultPrinter", Pairing::kPaired,
             R"(["Print","",null,"png","QUJD","$TOKEN"])", Where::kPool,
             R"({"type":"Printed","job_id":""})", {"print(<default>|png|QUJD)"}},
        Case{"JobIdEchoedByteForByte", Pairing::kPaired,
             R"({"type":"Print","job_id":"a\"b\u00e9","format":"pdf","data_base64":"","session_token":"$TOKEN"})",
             Where::kPool, "{\"type\":\"Printed\",\"job_id\":\"a\\\"b\xc3\xa9\"}",
             {"print(<default>|pdf|)"}},
        Case{"FailureTextReachesTheWebApp", Pairing::kPaired,
             R"({"type":"Print","job_id":"j","printer":"Jammed","format":"pdf","data_base64":"QUJD","session_token":"$TOKEN"})",
             Where::kPool, R"({"type":"Error","message":"the printer is jammed"})",
             {"print(Jammed|pdf|QUJD)"}}),
    name_of);

const std::string kPadding(kReadInline, ' ');

INSTANTIATE_TEST_SUITE_P(
    Texts, HandleMessage,
    ::testing::Values(
        Case{"NotJson", Pairing::kNeverPaired, "hello", Where::kAtOnce,
             R"({"type":"Error","message":"malformed request: expected value at line 1 column 1"})"},
        Case{"MistypedField", Pairing::kPaired, R"({"type":"Pair","code":246810})", Where::kAtOnce,
             R"({"type":"Error","message":"malformed request: invalid type: integer `246810`, expected a string"})"},
        Case{"LargeStatusIsReadOnThePool", Pairing::kPaired,
             R"({"type":"Status","session_token":"$TOKEN"})" + kPadding, Where::kPoolUnread,
             kStatusPaired},
        Case{"LargeMalformedText", Pairing::kNeverPaired, R"({"type":"Status"})" + kPadding + "x",
             Where::kPoolUnread,
             R"({"type":"Error","message":"malformed request: trailing characters at line 1 column 65554"})"},
        Case{"LargePrint", Pairing::kPaired,
             R"({"type":"Print","job_id":"big","format":"pdf","data_base64":")" +
                 std::string(kReadInline, 'A') + R"(","session_token":"$TOKEN"})",
             Where::kPoolUnread, R"({"type":"Printed","job_id":"big"})",
             {"print(<default>|pdf|" + std::string(kReadInline, 'A') + ")"}},
        Case{"JustAtTheInlineSize", Pairing::kNeverPaired,
             R"({"type":"Status"})" + kPadding.substr(17), Where::kAtOnce, kStatusUnpaired}),
    name_of);

}  // namespace
}  // namespace quillmar::server
