// The request policy and the routing decision, without a live agent: each row is a
// request, the pairing state it meets and the reply it gets, against a print service
// that records its calls.
#include "server/handle_message.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "config/built_in.h"
#include "pairing/proof_key.h"
#include "support/pairing.h"
#include "support/status_report.h"
#include "support/temp_dir.h"

namespace quillmar::server {
namespace {

using test_support::read_file;
using test_support::TempDir;

// Every PairingState in these tests is built with this code. The Pair requests and the expected
// pairing.json text spell the same digits out as literals, so a change here must be made there
// too. It must also stay different from the wrong codes the rows send, "000000" and the
// one-digit-short "24681".
constexpr char kCode[] = "246810";
// Stands for the session token the pairing state handed out.
constexpr char kTokenMark[] = "$TOKEN";

// Prints on any printer but "Jammed", and knows two printers. Each job it prints gets the
// next number on queue "q", except on printer "Untold", whose job number it cannot tell.
class RecordingPrintService final : public PrintService {
 public:
  // Turns the arguments into one line of text, which the rows compare whole. Options are appended
  // in a fixed order (copies, media, scaling, orientation, render) whatever order the request's
  // keys came in, and an unset option adds nothing. "print(Label|pdf|QUJD)" therefore also shows
  // that none of the five was passed.
  std::expected<Submitted, std::string> print(std::optional<std::string_view> printer,
                                              std::string_view format, std::string_view data_base64,
                                              const print::JobOptions& options) const override {
    // An absent printer is written as "<default>", so it differs from a printer with an empty
    // name, which would give "print(|". The data is recorded as it arrives, still in base64.
    std::string call = "print(" + (printer ? std::string(*printer) : "<default>") + "|" +
                       std::string(format) + "|" + std::string(data_base64);
    if (options.copies) call += "|copies=" + std::to_string(*options.copies);
    if (options.media) call += "|media=" + *options.media;
    if (options.scaling)
      call += "|scaling=" + std::string(print::scaling_keyword(*options.scaling));
    if (options.orientation) {
      // The enum's number is recorded, not its keyword. The rows pin these to the IPP
      // orientation-requested values: portrait 3, landscape 4, reverse-landscape 5 and
      // reverse-portrait 6. Renumbering the enum would break them.
      call += "|orientation=" + std::to_string(static_cast<int>(*options.orientation));
    }
    // A render option that is present but not kDevice is written as "auto". An unset one leaves no
    // text, which is how the rows tell an explicit "auto" from a null or missing key.
    if (options.render)
      call += options.render == print::Render::kDevice ? "|render=device" : "|render=auto";
    // Recorded before the outcome is decided, so a print that fails on "Jammed" still shows in
    // calls(). The failure rows rely on that to prove the service was asked.
    record(call + ")");
    return submitted(printer);
  }
  // The job options are dropped without a trace here, so a row cannot tell from the recorded call
  // which options a raw print was given.
  std::expected<Submitted, std::string> print_raw(std::optional<std::string_view> printer,
                                                  std::string_view data_base64,
                                                  const print::JobOptions&) const override {
    record("print_raw(" + (printer ? std::string(*printer) : "<default>") + "|" +
           std::string(data_base64) + ")");
    return submitted(printer);
  }
  // Answers that the lookup worked and found no job, which is different from a lookup that failed
  // with an error text. A retried "once" job therefore goes on to print after asking here.
  std::expected<Submitted, std::string> find_job_named(std::string_view name) const override {
    record("find_job_named(" + std::string(name) + ")");
    return std::nullopt;
  }
  std::vector<std::string> printer_names() const override {
    record("printer_names");
    return {"Label", "Office"};
  }
  // The two printers are built to cover both shapes of the reply: "Label" has no geometry at all,
  // "Photo" has a resolution, its supported list and media sizes. The expected JSON in kDetails
  // repeats these values, so both must change together.
  std::vector<print::PrinterStatus> printer_details() const override {
    record("printer_details");
    // The second with the geometry a driverless queue adds, each part mapped to the wire.
    print::PrinterStatus photo{"Photo", "photo", false, "idle", true, {}, "", "", {}};
    // The two axes differ on purpose of the comparison: if x and y were swapped on the way to the
    // wire, 600 by 300 would come out as 300 by 600 and the row would fail. The four margins, 1 to
    // 4, work the same way for top, right, bottom and left.
    photo.resolution = print::Resolution{600, 300};
    photo.resolution_supported = {{300, 300}, {600, 300}};
    // The first size has margins and the second has none. In the reply the second entry must then
    // lack the "margins" key altogether, not carry a null or zeros.
    photo.media_sizes = {{"na_index-4x6_4x6in", 10160, 15240, print::Margins{1, 2, 3, 4}},
                         {"na_letter_8.5x11in", 21590, 27940, std::nullopt}};
    // Filled by position: name, queue, is_default, state, accepting, reasons, model, current
    // media, supported media. The geometry members are left at their defaults, and the expected
    // JSON for this printer stops after "media_supported".
    return {{"Label",
             "label",
             true,
             "stopped",
             false,
             {"media-empty-error"},
             "Zebra ZD420",
             "na_index-4x6_4x6in",
             {"na_index-4x6_4x6in"}},
            photo};
  }
  // Reports any job as completed, whether or not it was printed here. What a test learns comes
  // from the recorded text, such as "job_progress(q-3)", which names the queue and number the
  // caller looked up.
  print::JobProgress job_progress(const print::JobRef& job) const override {
    record("job_progress(" + job.queue + "-" + std::to_string(job.number) + ")");
    return {"completed", {"job-completed-successfully"}};
  }
  // Returns a copy made under the lock, so the list a test holds does not change when later
  // requests are recorded.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Gives the three outcomes a print can have: an error text, success without a job reference, and
  // success with a numbered one. The first two return before the counter moves, so failures leave
  // no gap in the numbers. A missing printer equals neither name and so gets a number.
  std::expected<Submitted, std::string> submitted(std::optional<std::string_view> printer) const {
    if (printer == "Jammed") return std::unexpected("the printer is jammed");
    if (printer == "Untold") return std::nullopt;
    // The mutex is not recursive. The print methods call record() first, which has released the
    // lock by the time this takes it. Calling record() while holding this lock would deadlock.
    std::lock_guard lock(mutex_);
    return print::JobRef{"q", ++jobs_};
  }
  // Each call is appended under the lock, so calls() gives them in the order they arrived. Tests
  // compare that order as well as the texts.
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // These three members are mutable because the PrintService methods overridden here are const and
  // the tests hold the service through a pointer to const, yet each call has to be written down.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  // Number of the last job handed out. It is raised before use, so the first job of a service is
  // q-1. Each Fixture has its own service and starts again from there.
  mutable int jobs_ = 0;
};

// Chooses how Fixture prepares the pairing state before the request is sent. The last two values
// both take five wrong codes. Whether a pairing came first decides which of the two refusals a
// right code meets afterwards.
enum class Pairing {
  kNeverPaired,  // fresh: no token handed out; $TOKEN is a token of another agent
  kPaired,       // $TOKEN was handed out
  kLockedOut,    // never paired, five wrong codes
  kThrottled,    // paired ($TOKEN), then five wrong codes in a row; the clock stands still
};

// Where route() sends the text.
enum class Where { kAtOnce, kPool, kPoolUnread };

// One row of the tables, filled by position, so the order of the members is part of each row. The
// last three have defaults and can be left off. A row that sets subscribes must spell out the two
// before it, as in "{}, false, true".
struct Case {
  // Also becomes the last part of the test's name through name_of(), where GoogleTest accepts only
  // letters, digits and underscores and wants each name unique within its instantiation.
  const char* name;
  Pairing pairing;
  std::string request;  // $TOKEN is replaced
  Where where;
  std::string reply;  // a new token in a Paired reply shows as <new token>
  // The complete list of calls expected, in order. Left out, it states that the print service must
  // not be touched, which is how the refusal rows show that the check came before any printing.
  std::vector<std::string> calls = {};
  bool writes_pairing_file = false;
  bool subscribes = false;  // the connection gets events from now on
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a row
// would be shown as a dump of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Everything one request needs: a directory, a clock, the recording service and the shared state
// in the wanted pairing condition. The state's clock reads this object through a captured pointer,
// so a Fixture must stay where it was built. Members are destroyed in reverse order, so the state
// goes before the clock and the directory it uses.
struct Fixture {
  TempDir dir;
  // The time the pairing state sees. No test moves it, so a wait imposed after wrong codes does
  // not run out while a row is being checked.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // Kept under its concrete type so that tests can reach calls(). The shared state gets the same
  // object, not a second one.
  std::shared_ptr<const RecordingPrintService> printing =
      std::make_shared<const RecordingPrintService>();
  std::unique_ptr<SharedState> state;
  // What $TOKEN stands for in a row: either the token handed out by this state or one it has never
  // seen, depending on the Pairing value.
  std::string token;

  // The steps run in a set order. The state is built first, then paired if wanted, and the wrong
  // codes come last, because a right code is refused once five wrong ones have been tried.
  explicit Fixture(Pairing pairing) {
    const bool paired = pairing == Pairing::kPaired || pairing == Pairing::kThrottled;
    // Initialising the aggregate directly builds each member in place, so it needs no move of
    // SharedState. No proof key store is given here; the proof test builds its own state with one.
    state.reset(new SharedState{
        .pairing_state = pairing::PairingState(kCode, false, [this] { return now; }),
        .pairing_file = pairing::PairingFile(dir / "pairing.json"),
        .config = ServerConfig{config::built_in().version, {}},
        .printing = printing});
    // The unpaired cases get a freshly minted token. It has the right form but this state did not
    // hand it out, so the AnotherAgentsToken rows test that a token is looked up and not merely
    // checked for its shape.
    token = paired ? *test_support::try_pair(state->pairing_state, kCode) : pairing::mint_token();
    if (pairing == Pairing::kLockedOut || pairing == Pairing::kThrottled) {
      // Five wrong codes are enough for both refusals in the Pair rows. On a state that was never
      // paired the reply asks for a restart, and on a paired one it says to try again later. The
      // results of the attempts are not needed.
      for (int i = 0; i < 5; ++i) test_support::try_pair(state->pairing_state, "000000");
    }
  }
};

// Fills in the real token, which is known only once the Fixture exists, while the rows are written
// beforehand. A text without the mark comes back unchanged.
std::string with_token(std::string text, const std::string& token) {
  // Each search starts again from the front. That ends because a token is 64 hexadecimal digits
  // and cannot contain the mark; a replacement that did contain it would loop for ever.
  for (auto at = text.find(kTokenMark); at != std::string::npos; at = text.find(kTokenMark)) {
    text.replace(at, std::string_view(kTokenMark).size(), token);
  }
  return text;
}

// Holds no state of its own. Each test builds a Fixture from its row instead, because the setup
// depends on the row's Pairing value.
class HandleMessage : public ::testing::TestWithParam<Case> {};

// Follows a request through its two steps: route() decides where the text is handled, and answer()
// turns that decision into a reply. The row then fixes the route, the reply, the print calls, the
// subscription and the pairing file, so a side effect the row does not mention makes it fail.
TEST_P(HandleMessage, RoutesAndRepliesAsThePolicySays) {
  const Case& c = GetParam();
  Fixture fixture(c.pairing);
  const RecordingPrintService& printing = *fixture.printing;
  const std::string text = with_token(c.request, fixture.token);

  // The result is inspected first and then moved into answer(), so every check on the route has to
  // come before that call.
  Route r = route(*fixture.state, text);
  const bool already_handled = std::holds_alternative<Answered>(r);
  // The kind held in the variant is the decision. Answered means the reply is already there,
  // Parsed means the request was read but still needs the pool, and anything else means the text
  // goes to the pool unread.
  const Where where = already_handled                     ? Where::kAtOnce
                      : std::holds_alternative<Parsed>(r) ? Where::kPool
                                                          : Where::kPoolUnread;
  EXPECT_EQ(where, c.where);
  // Points into the route and is null unless the request was answered at once. Since a
  // subscription shows up only in that kind, a row handled on the pool has to expect subscribes to
  // be false. The pointer must not be used after the move below.
  const auto* at_once = std::get_if<Answered>(&r);
  EXPECT_EQ(at_once != nullptr && at_once->subscribes, c.subscribes);
  std::string reply = answer(*fixture.state, text, std::move(r)).reply;

  // Tokens are random: a new one shows by name, the fixture's as $TOKEN.
  static const std::regex paired(R"re(^\{"type":"Paired","session_token":"[0-9a-f]{64}"\}$)re");
  // The pattern accepts a reply with exactly 64 lowercase hexadecimal digits and nothing else
  // around it. A Paired reply of another form is not rewritten, so it fails the comparison below
  // and is shown as it was.
  if (std::regex_match(reply, paired)) {
    // A repeated pairing must hand out a different token. In RightCodeAgainWhilePaired the fixture
    // already holds one, and getting that one back would fail here.
    EXPECT_EQ(reply.find(fixture.token), std::string::npos);
    reply = R"({"type":"Paired","session_token":"<new token>"})";
  }
  EXPECT_EQ(reply, c.reply);
  EXPECT_EQ(printing.calls(), c.calls);
  // The recorded calls were compared with the row just above, so looking at the row's own list is
  // enough. This catches a row that expects an immediate answer and print calls together, a
  // combination that has no place in the policy.
  if (already_handled) {
    EXPECT_TRUE(c.calls.empty()) << "answered at once, yet it prints";
  }
  // Fixture pairs through the pairing state alone and leaves the file to the request. A paired
  // fixture therefore begins without pairing.json, and its content here can only come from the
  // request under test.
  EXPECT_EQ(read_file(fixture.dir / "pairing.json"),
            c.writes_pairing_file ? R"({"code":"246810","paired":true})" : "");
}

// Makes a row appear under its own name, such as
// Status/HandleMessage.RoutesAndRepliesAsThePolicySays/NoToken, where GoogleTest would otherwise
// use the row's index.
std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The flag in the report follows the token the sender showed, not whether the agent has been
// paired. NoTokenWhilePaired expects this unpaired text from an agent that has handed out a token.
const std::string kStatusUnpaired = test_support::status_report(false);
const std::string kStatusPaired = test_support::status_report(true);
// Missing, empty and foreign tokens all get this same text, so the reply does not tell the sender
// which of them it was.
const std::string kNotPairedReply = R"({"type":"Error","message":"not paired"})";
// Matches the text after the test has replaced the random token, not the reply as sent. It is of
// use only where that replacement takes place.
const std::string kNewToken = R"({"type":"Paired","session_token":"<new token>"})";

// Status gets a full report in all four pairing conditions, even after too many wrong codes. The
// token changes just the paired flag. The array form carries the same fields by position, so
// ["Status","$TOKEN"] must give the same reply as the object with a session_token key.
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

// Each Pair goes to the pool, including one with a wrong code. Pairing again with the right code
// succeeds and writes the file again, while a wrong or refused code writes nothing. The two
// refusal texts use ordinary literals because \xe2\x80\x94, the UTF-8 bytes of a dash, would not
// be interpreted in a raw string.
INSTANTIATE_TEST_SUITE_P(
    Pair, HandleMessage,
    ::testing::Values(
        Case{"RightCodePairsAndWritesTheFile",
             Pairing::kNeverPaired,
             R"({"type":"Pair","code":"246810"})",
             Where::kPool,
             kNewToken,
             {},
             true},
        Case{"WrongCode", Pairing::kNeverPaired, R"({"type":"Pair","code":"000000"})", Where::kPool,
             R"({"type":"Error","message":"invalid pairing code"})"},
        Case{"RightCodeAgainWhilePaired",
             Pairing::kPaired,
             R"(["Pair","246810"])",
             Where::kPool,
             kNewToken,
             {},
             true},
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

// The request goes to the pool with or without a token, and the token is checked there. In the
// three refused rows the call list is empty, so the printers are not even listed for a sender
// without a session.
INSTANTIATE_TEST_SUITE_P(
    ListPrinters, HandleMessage,
    ::testing::Values(Case{"NoToken", Pairing::kNeverPaired, R"({"type":"ListPrinters"})",
                           Where::kPool, kNotPairedReply},
                      Case{"IssuedToken",
                           Pairing::kPaired,
                           R"({"type":"ListPrinters","session_token":"$TOKEN"})",
                           Where::kPool,
                           R"({"type":"Printers","names":["Label","Office"]})",
                           {"printer_names"}},
                      Case{"EmptyToken", Pairing::kPaired,
                           R"({"type":"ListPrinters","session_token":""})", Where::kPool,
                           kNotPairedReply},
                      Case{"AnotherAgentsToken", Pairing::kNeverPaired,
                           R"(["ListPrinters","$TOKEN"])", Where::kPool, kNotPairedReply}),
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
        Case{
            "NamedPrinter",
            Pairing::kPaired,
            R"({"type":"Print","job_id":"j1","printer":"Label","format":"pdf","data_base64":"QUJD","session_token":"$TOKEN"})",
            Where::kPool,
            R"({"type":"Printed","job_id":"j1"})",
            {"print(Label|pdf|QUJD)"}},
        Case{"DefaultPrinter",
             Pairing::kPaired,
             R"(["Print","",null,"png","QUJD","$TOKEN"])",
             Where::kPool,
             R"({"type":"Printed","job_id":""})",
             {"print(<default>|png|QUJD)"}},
        Case{
            "JobIdEchoedByteForByte",
            Pairing::kPaired,
            R"({"type":"Print","job_id":"a\"b\u00e9","format":"pdf","data_base64":"","session_token":"$TOKEN"})",
            Where::kPool,
            "{\"type\":\"Printed\",\"job_id\":\"a\\\"b\xc3\xa9\"}",
            {"print(<default>|pdf|)"}},
        Case{
            "FailureTextReachesTheWebApp",
            Pairing::kPaired,
            R"({"type":"Print","job_id":"j","printer":"Jammed","format":"pdf","data_base64":"QUJD","session_token":"$TOKEN"})",
            Where::kPool,
            R"({"type":"Error","message":"the printer is jammed"})",
            {"print(Jammed|pdf|QUJD)"}}),
    name_of);

// The JSON for the two printers of printer_details(), compared as one text, so the order of the
// keys counts. Optional geometry is left out where it is unset: "Label" has no resolution or
// media_sizes, and the letter size has no margins.
const std::string kDetails =
    R"({"type":"PrinterDetails","printers":[{"name":"Label","queue":"label","is_default":true,)"
    R"("state":"stopped","accepting":false,"reasons":["media-empty-error"],"model":"Zebra ZD420",)"
    R"("media":"na_index-4x6_4x6in","media_supported":["na_index-4x6_4x6in"]},)"
    R"({"name":"Photo","queue":"photo","is_default":false,"state":"idle","accepting":true,)"
    R"("reasons":[],"model":"","media":"","media_supported":[],)"
    R"("resolution":{"x":600,"y":300},"resolution_supported":[{"x":300,"y":300},{"x":600,"y":300}],)"
    R"("media_sizes":[{"media":"na_index-4x6_4x6in","width":10160,"height":15240,)"
    R"("margins":{"top":1,"right":2,"bottom":3,"left":4}},)"
    R"({"media":"na_letter_8.5x11in","width":21590,"height":27940}]}]})";
// The same text answers each kind of bad count: out of range (0, 1000, -1), not written as an
// integer (2.0, 2e0), another type ("2", true), and 18446744073709551617, which is 2 to the 64th
// plus 1 and would turn into a valid 1 if it wrapped.
const std::string kInvalidCopiesReply =
    R"({"type":"Error","message":"invalid copies: expected an integer from 1 to 999"})";
const std::string kInvalidScalingReply =
    R"({"type":"Error","message":"invalid scaling: expected one of auto, fit, fill or none"})";
// Keywords are matched exactly. The number 4, a leading space, a trailing NUL character and
// "none", which is valid for scaling, all end in this reply.
const std::string kInvalidOrientationReply =
    R"({"type":"Error","message":"invalid orientation: expected one of portrait, landscape, reverse-landscape or reverse-portrait"})";
const std::string kInvalidRenderReply =
    R"({"type":"Error","message":"invalid render: expected auto or device"})";
// The allowed characters leave out spaces, commas and quotes, so a value such as "4x6 copies=9" or
// "4x6,Tray1" cannot carry a second option or a list along. The rows pin the length on both sides:
// 64 letters pass and 65 are refused.
const std::string kInvalidMediaReply =
    R"({"type":"Error","message":"invalid media: expected a media name of 1 to 64 letters, digits, '.', '_' or '-'"})";

// A Print with its optional keys: the document's fields, then these.
std::string print_with(const std::string& keys, const std::string& token = "$TOKEN") {
  // The literal stops just after the opening quote of the token, and the code adds the token, the
  // closing quote, the extra keys and the brace. The keys must therefore begin with a comma:
  // ',"copies":0' ends the request with "session_token":"$TOKEN","copies":0}. An empty token gives
  // the variant that is refused before the keys are read.
  return R"({"type":"Print","job_id":"j","printer":"Label","format":"pdf","data_base64":"QUJD","session_token":")" +
         token + "\"" + keys + "}";
}

// Follows the same token rules as ListPrinters. The row with the issued token compares the whole
// of kDetails, which makes it the check on how each printer field is named and written.
INSTANTIATE_TEST_SUITE_P(
    ListPrinterDetails, HandleMessage,
    ::testing::Values(Case{"NoToken", Pairing::kNeverPaired, R"({"type":"ListPrinterDetails"})",
                           Where::kPool, kNotPairedReply},
                      Case{"EmptyToken", Pairing::kPaired,
                           R"({"type":"ListPrinterDetails","session_token":""})", Where::kPool,
                           kNotPairedReply},
                      Case{"AnotherAgentsToken", Pairing::kNeverPaired,
                           R"(["ListPrinterDetails","$TOKEN"])", Where::kPool, kNotPairedReply},
                      Case{"IssuedToken",
                           Pairing::kPaired,
                           R"({"type":"ListPrinterDetails","session_token":"$TOKEN"})",
                           Where::kPool,
                           kDetails,
                           {"printer_details"}}),
    name_of);

// Each bad value gets its own text; the keys are looked at only for a paired sender, and
// before the print service is asked.
INSTANTIATE_TEST_SUITE_P(
    PrintOptions, HandleMessage,
    ::testing::Values(
        Case{"CopiesAndMediaReachThePrintService",
             Pairing::kPaired,
             print_with(R"(,"copies":2,"media":"na_index-4x6_4x6in")"),
             Where::kPool,
             R"({"type":"Printed","job_id":"j"})",
             {"print(Label|pdf|QUJD|copies=2|media=na_index-4x6_4x6in)"}},
        Case{"Bounds",
             Pairing::kPaired,
             print_with(R"(,"copies":999,"media":"Custom.4x6in")"),
             Where::kPool,
             R"({"type":"Printed","job_id":"j"})",
             {"print(Label|pdf|QUJD|copies=999|media=Custom.4x6in)"}},
        Case{"NullKeysAreLeftOut",
             Pairing::kPaired,
             print_with(R"(,"copies":null,"media":null)"),
             Where::kPool,
             R"({"type":"Printed","job_id":"j"})",
             {"print(Label|pdf|QUJD)"}},
        Case{"BadValuesWithoutATokenAreNotLookedAt", Pairing::kPaired,
             print_with(R"(,"copies":0,"media":"a b")", ""), Where::kPool, kNotPairedReply},
        Case{"CopiesZero", Pairing::kPaired, print_with(R"(,"copies":0)"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesAThousand", Pairing::kPaired, print_with(R"(,"copies":1000)"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesNegative", Pairing::kPaired, print_with(R"(,"copies":-1)"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesFloat", Pairing::kPaired, print_with(R"(,"copies":2.0)"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesExponent", Pairing::kPaired, print_with(R"(,"copies":2e0)"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesString", Pairing::kPaired, print_with(R"(,"copies":"2")"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesHuge", Pairing::kPaired, print_with(R"(,"copies":18446744073709551617)"),
             Where::kPool, kInvalidCopiesReply},
        Case{"CopiesBoolean", Pairing::kPaired, print_with(R"(,"copies":true)"), Where::kPool,
             kInvalidCopiesReply},
        Case{"CopiesCheckedBeforeMedia", Pairing::kPaired, print_with(R"(,"media":"","copies":0)"),
             Where::kPool, kInvalidCopiesReply},
        Case{"MediaEmpty", Pairing::kPaired, print_with(R"(,"media":"")"), Where::kPool,
             kInvalidMediaReply},
        Case{"MediaWithASpace", Pairing::kPaired, print_with(R"(,"media":"4x6 copies=9")"),
             Where::kPool, kInvalidMediaReply},
        Case{"MediaList", Pairing::kPaired, print_with(R"(,"media":"4x6,Tray1")"), Where::kPool,
             kInvalidMediaReply},
        Case{"MediaQuote", Pairing::kPaired, print_with(R"(,"media":"4x6'")"), Where::kPool,
             kInvalidMediaReply},
        Case{"MediaNonAscii", Pairing::kPaired, print_with(R"(,"media":"4x6é")"), Where::kPool,
             kInvalidMediaReply},
        Case{"MediaTooLong", Pairing::kPaired,
             print_with(R"(,"media":")" + std::string(65, 'a') + "\""), Where::kPool,
             kInvalidMediaReply},
        Case{"MediaLongest",
             Pairing::kPaired,
             print_with(R"(,"media":")" + std::string(64, 'a') + "\""),
             Where::kPool,
             R"({"type":"Printed","job_id":"j"})",
             {"print(Label|pdf|QUJD|media=" + std::string(64, 'a') + ")"}},
        Case{"MediaNumber", Pairing::kPaired, print_with(R"(,"media":4)"), Where::kPool,
             kInvalidMediaReply}),
    name_of);

// Shared by Print and PrintRaw. The strings "true" and "1" and the number 1 all end here, so
// nothing is converted to a boolean.
const std::string kInvalidOnceReply =
    R"({"type":"Error","message":"invalid once: expected true or false"})";

// "once" is looked at after the other keys; any value but true, false or null is refused.
INSTANTIATE_TEST_SUITE_P(
    Once, HandleMessage,
    ::testing::Values(
        Case{"True",
             Pairing::kPaired,
             print_with(R"(,"once":true)"),
             Where::kPool,
             R"({"type":"Printed","job_id":"j"})",
             {"print(Label|pdf|QUJD)"}},
        Case{"FalseOrNull",
             Pairing::kPaired,
             print_with(R"(,"once":false,"media":null)"),
             Where::kPool,
             R"({"type":"Printed","job_id":"j"})",
             {"print(Label|pdf|QUJD)"}},
        Case{"NotLookedAtWithoutAToken", Pairing::kPaired, print_with(R"(,"once":1)", ""),
             Where::kPool, kNotPairedReply},
        Case{"CopiesCheckedFirst", Pairing::kPaired, print_with(R"(,"once":1,"copies":0)"),
             Where::kPool, kInvalidCopiesReply},
        Case{"Number", Pairing::kPaired, print_with(R"(,"once":1)"), Where::kPool,
             kInvalidOnceReply},
        Case{"String", Pairing::kPaired, print_with(R"(,"once":"true")"), Where::kPool,
             kInvalidOnceReply},
        Case{
            "PrintRaw",
            Pairing::kPaired,
            R"({"type":"PrintRaw","job_id":"z","data_base64":"XlhB","once":true,"session_token":"$TOKEN"})",
            Where::kPool,
            R"({"type":"Printed","job_id":"z"})",
            {"print_raw(<default>|XlhB)"}},
        Case{
            "PrintRawString", Pairing::kPaired,
            R"({"type":"PrintRaw","job_id":"z","data_base64":"XlhB","once":"1","session_token":"$TOKEN"})",
            Where::kPool, kInvalidOnceReply}),
    name_of);

// The id "j" is the one print_with() puts in its requests, so this reply fits only rows built with
// that function or with the same id.
const std::string kPrintedReply = R"({"type":"Printed","job_id":"j"})";

// Scaling and orientation: each keyword, and values that are not one (in any other case,
// padded, numbers, or trying to add an option of their own).
INSTANTIATE_TEST_SUITE_P(
    PrintGeometry, HandleMessage,
    ::testing::Values(
        Case{"ScalingAuto",
             Pairing::kPaired,
             print_with(R"(,"scaling":"auto")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|scaling=auto)"}},
        Case{"ScalingFit",
             Pairing::kPaired,
             print_with(R"(,"scaling":"fit")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|scaling=fit)"}},
        Case{"ScalingFill",
             Pairing::kPaired,
             print_with(R"(,"scaling":"fill")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|scaling=fill)"}},
        Case{"ScalingNoneWithPortrait",
             Pairing::kPaired,
             print_with(R"(,"scaling":"none","orientation":"portrait")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|scaling=none|orientation=3)"}},
        Case{"Landscape",
             Pairing::kPaired,
             print_with(R"(,"orientation":"landscape")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|orientation=4)"}},
        Case{"ReverseLandscape",
             Pairing::kPaired,
             print_with(R"(,"orientation":"reverse-landscape")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|orientation=5)"}},
        Case{"ReversePortrait",
             Pairing::kPaired,
             print_with(R"(,"orientation":"reverse-portrait")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|orientation=6)"}},
        Case{"WithCopiesAndMedia",
             Pairing::kPaired,
             print_with(R"(,"orientation":"landscape","copies":2,"scaling":"fit","media":"4x6")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|copies=2|media=4x6|scaling=fit|orientation=4)"}},
        Case{"NullGeometryIsLeftOut",
             Pairing::kPaired,
             print_with(R"(,"scaling":null,"orientation":null)"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD)"}},
        Case{"BadGeometryWithoutATokenIsNotLookedAt", Pairing::kPaired,
             print_with(R"(,"scaling":"big","orientation":"up")", ""), Where::kPool,
             kNotPairedReply},
        Case{"ScalingCapitalised", Pairing::kPaired, print_with(R"(,"scaling":"None")"),
             Where::kPool, kInvalidScalingReply},
        Case{"ScalingEmpty", Pairing::kPaired, print_with(R"(,"scaling":"")"), Where::kPool,
             kInvalidScalingReply},
        Case{"ScalingWithAnotherOption", Pairing::kPaired,
             print_with(R"(,"scaling":"none orientation-requested=6")"), Where::kPool,
             kInvalidScalingReply},
        Case{"ScalingBoolean", Pairing::kPaired, print_with(R"(,"scaling":false)"), Where::kPool,
             kInvalidScalingReply},
        Case{"OrientationAsItsIppNumber", Pairing::kPaired, print_with(R"(,"orientation":4)"),
             Where::kPool, kInvalidOrientationReply},
        Case{"OrientationPadded", Pairing::kPaired, print_with(R"(,"orientation":" landscape")"),
             Where::kPool, kInvalidOrientationReply},
        Case{"OrientationWithANul", Pairing::kPaired,
             print_with(R"(,"orientation":"landscape\u0000")"), Where::kPool,
             kInvalidOrientationReply},
        Case{"OrientationNone", Pairing::kPaired, print_with(R"(,"orientation":"none")"),
             Where::kPool, kInvalidOrientationReply},
        Case{"MediaCheckedBeforeScaling", Pairing::kPaired,
             print_with(R"(,"scaling":"x","media":"")"), Where::kPool, kInvalidMediaReply},
        Case{"ScalingCheckedBeforeOrientation", Pairing::kPaired,
             print_with(R"(,"orientation":"x","scaling":"x")"), Where::kPool, kInvalidScalingReply},
        // How a PDF is rendered: the queue's filters (auto) or the agent at the printer's dots.
        Case{"RenderDevice",
             Pairing::kPaired,
             print_with(R"(,"render":"device")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|render=device)"}},
        Case{"RenderAuto",
             Pairing::kPaired,
             print_with(R"(,"render":"auto")"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD|render=auto)"}},
        Case{"RenderNullIsLeftOut",
             Pairing::kPaired,
             print_with(R"(,"render":null)"),
             Where::kPool,
             kPrintedReply,
             {"print(Label|pdf|QUJD)"}},
        Case{"RenderCapitalised", Pairing::kPaired, print_with(R"(,"render":"Device")"),
             Where::kPool, kInvalidRenderReply},
        Case{"RenderBoolean", Pairing::kPaired, print_with(R"(,"render":true)"), Where::kPool,
             kInvalidRenderReply},
        Case{"OrientationCheckedBeforeRender", Pairing::kPaired,
             print_with(R"(,"render":"x","orientation":"x")"), Where::kPool,
             kInvalidOrientationReply}),
    name_of);

// The array form has no format field: after the type come job id, printer, data and token. A
// positional Print request is therefore one element longer, and the two cannot share a layout.
INSTANTIATE_TEST_SUITE_P(
    PrintRaw, HandleMessage,
    ::testing::Values(
        Case{"NoToken", Pairing::kNeverPaired,
             R"({"type":"PrintRaw","job_id":"z","data_base64":"XlhB"})", Where::kPool,
             kNotPairedReply},
        Case{
            "NamedPrinter",
            Pairing::kPaired,
            R"({"type":"PrintRaw","job_id":"z","printer":"Label","data_base64":"XlhB","session_token":"$TOKEN"})",
            Where::kPool,
            R"({"type":"Printed","job_id":"z"})",
            {"print_raw(Label|XlhB)"}},
        Case{"DefaultPrinterNoOptions",
             Pairing::kPaired,
             R"(["PrintRaw","",null,"XlhB","$TOKEN"])",
             Where::kPool,
             R"({"type":"Printed","job_id":""})",
             {"print_raw(<default>|XlhB)"}},
        Case{
            "FailureTextReachesTheWebApp",
            Pairing::kPaired,
            R"({"type":"PrintRaw","job_id":"z","printer":"Jammed","data_base64":"XlhB","session_token":"$TOKEN"})",
            Where::kPool,
            R"({"type":"Error","message":"the printer is jammed"})",
            {"print_raw(Jammed|XlhB)"}}),
    name_of);

// An id nobody printed gets the state "unknown" and not an error. The empty call list shows that
// the print service is not asked, as there is no job reference to ask about.
INSTANTIATE_TEST_SUITE_P(
    JobStatus, HandleMessage,
    ::testing::Values(Case{"NoToken", Pairing::kNeverPaired, R"({"type":"JobStatus","job_id":"j"})",
                           Where::kPool, kNotPairedReply},
                      Case{"AJobThisRunDidNotPrint", Pairing::kPaired,
                           R"({"type":"JobStatus","job_id":"j","session_token":"$TOKEN"})",
                           Where::kPool,
                           R"({"type":"JobState","job_id":"j","state":"unknown","reasons":[]})"}),
    name_of);

// Subscribe only checks the token: the connection itself starts the events.
INSTANTIATE_TEST_SUITE_P(
    Subscribe, HandleMessage,
    ::testing::Values(Case{"NoToken", Pairing::kNeverPaired, R"({"type":"Subscribe"})",
                           Where::kAtOnce, kNotPairedReply},
                      Case{"EmptyToken", Pairing::kPaired,
                           R"({"type":"Subscribe","session_token":""})", Where::kAtOnce,
                           kNotPairedReply},
                      Case{"AnotherAgentsToken", Pairing::kNeverPaired, R"(["Subscribe","$TOKEN"])",
                           Where::kAtOnce, kNotPairedReply},
                      Case{"IssuedToken",
                           Pairing::kPaired,
                           R"({"type":"Subscribe","session_token":"$TOKEN"})",
                           Where::kAtOnce,
                           R"({"type":"Subscribed"})",
                           {},
                           false,
                           true},
                      Case{"IssuedTokenArrayForm",
                           Pairing::kPaired,
                           R"(["Subscribe","$TOKEN"])",
                           Where::kAtOnce,
                           R"({"type":"Subscribed"})",
                           {},
                           false,
                           true}),
    name_of);

// JSON allows white space after the value, so appending this leaves a request valid while making
// it longer than the size that is read at once.
const std::string kPadding(kReadInline, ' ');

// The rows fix the size limit from both sides. {"type":"Status"} is 17 characters, so with padding
// cut by 17 the text is exactly kReadInline long and is still answered at once; with the full
// padding it goes to the pool unread. In the malformed row the stray x stands at column 17 + 65536
// + 1 = 65554, so another value of kReadInline changes that expected text.
INSTANTIATE_TEST_SUITE_P(
    Texts, HandleMessage,
    ::testing::Values(
        Case{
            "NotJson", Pairing::kNeverPaired, "hello", Where::kAtOnce,
            R"({"type":"Error","message":"malformed request: expected value at line 1 column 1"})"},
        Case{
            "MistypedField", Pairing::kPaired, R"({"type":"Pair","code":246810})", Where::kAtOnce,
            R"({"type":"Error","message":"malformed request: invalid type: integer `246810`, expected a string"})"},
        Case{"LargeStatusIsReadOnThePool", Pairing::kPaired,
             R"({"type":"Status","session_token":"$TOKEN"})" + kPadding, Where::kPoolUnread,
             kStatusPaired},
        Case{
            "LargeMalformedText", Pairing::kNeverPaired, R"({"type":"Status"})" + kPadding + "x",
            Where::kPoolUnread,
            R"({"type":"Error","message":"malformed request: trailing characters at line 1 column 65554"})"},
        Case{"LargePrint",
             Pairing::kPaired,
             R"({"type":"Print","job_id":"big","format":"pdf","data_base64":")" +
                 std::string(kReadInline, 'A') + R"(","session_token":"$TOKEN"})",
             Where::kPoolUnread,
             R"({"type":"Printed","job_id":"big"})",
             {"print(<default>|pdf|" + std::string(kReadInline, 'A') + ")"}},
        Case{"JustAtTheInlineSize", Pairing::kNeverPaired,
             R"({"type":"Status"})" + kPadding.substr(17), Where::kAtOnce, kStatusUnpaired}),
    name_of);

// A connection counts as trusted once a request of it showed a token this agent gave out,
// whatever the request then got, or paired.
// Prove needs no session and is answered at once with the proof key's HMAC of the
// nonce; GetProofKey gives the key to a session alone.
TEST(HandleMessageProof, ProvesToAnyoneAndGivesTheKeyToASession) {
  TempDir dir;
  // The file ends with a newline, while the expected ProofKey reply has just the 64 digits.
  // Loading must therefore drop the line end.
  test_support::write_file(dir / "proof-key", std::string(64, 'a') + "\n");
  // Loaded separately from the state's own store, to compute the expected proof from the same
  // file. The test shows that the agent uses this key and this nonce; it does not check the HMAC
  // against an outside value.
  auto key = pairing::ProofKey::load(dir / "proof-key");
  ASSERT_TRUE(key);
  const auto printing = std::make_shared<const RecordingPrintService>();
  SharedState state{.pairing_state = pairing::PairingState(kCode, false),
                    .pairing_file = pairing::PairingFile(dir / "pairing.json"),
                    .printing = printing,
                    .proof_key = std::make_shared<pairing::ProofKeyStore>(dir / "proof-key")};
  const std::string token = *test_support::try_pair(state.pairing_state, kCode);
  const std::string nonce(64, '1');
  const std::string key_reply = R"({"type":"ProofKey","key":")" + std::string(64, 'a') + "\"}";
  // The same state serves all cases in turn. The invalid nonce is answered with its own error and
  // without a token, and GetProofKey is tried with no token, with a foreign one and with the real
  // one, so that only the last may show the key.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"Prove","nonce":")" + nonce + "\"}",
       R"({"type":"Proof","proof":")" + key->prove(nonce) + "\"}"},
      {R"({"type":"Prove","nonce":"abc"})",
       R"({"type":"Error","message":"invalid nonce: expected 64 lowercase hexadecimal digits"})"},
      {R"({"type":"GetProofKey"})", kNotPairedReply},
      {R"({"type":"GetProofKey","session_token":")" + pairing::mint_token() + "\"}",
       kNotPairedReply},
      {R"({"type":"GetProofKey","session_token":")" + token + "\"}", key_reply},
  };
  for (const auto& [request, reply] : cases) {
    EXPECT_EQ(answer(state, request, route(state, request)).reply, reply) << request;
  }
  EXPECT_TRUE(std::holds_alternative<Answered>(route(state, cases[0].first)));  // at once

  // An agent no page asked for the key has none, and says so; the first GetProofKey of a
  // session makes it.
  SharedState fresh{.pairing_state = pairing::PairingState(kCode, false),
                    .pairing_file = pairing::PairingFile(dir / "pairing.json"),
                    .printing = printing,
                    .proof_key = std::make_shared<pairing::ProofKeyStore>(dir / "new" / "key")};
  const std::string prove = R"({"type":"Prove","nonce":")" + nonce + "\"}";
  // Asking for a proof must not create a key. If it did, this reply would be a Proof, and the step
  // below could no longer show that GetProofKey makes it.
  EXPECT_EQ(answer(fresh, prove, route(fresh, prove)).reply,
            R"({"type":"Error","message":"this agent has no proof key"})");
  const std::string get = R"({"type":"GetProofKey","session_token":")" +
                          *test_support::try_pair(fresh.pairing_state, kCode) + "\"}";
  const std::string made = answer(fresh, get, route(fresh, get)).reply;
  // Read from disk after the reply, so that the key given out is proved to be the one stored. The
  // test does not create the "new" directory itself, so a successful load also shows that it was
  // made on the way.
  auto stored = pairing::ProofKey::load(dir / "new" / "key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(made, R"({"type":"ProofKey","key":")" + stored->hex() + "\"}");
  // The same request that failed before now succeeds on the same state, so the store takes up the
  // new key without being rebuilt.
  EXPECT_EQ(answer(fresh, prove, route(fresh, prove)).reply,
            R"({"type":"Proof","proof":")" + stored->prove(nonce) + "\"}");
}

// Reads the trusted flag of the final answer, whichever way the request was routed: a small Status
// is answered at once, a Print is parsed for the pool and the padded Status goes there unread.
TEST(RouteTrust, FollowsAValidTokenOrAPairing) {
  struct Row {
    const char* name;
    Pairing pairing;
    std::string request;
    bool trusted;
  };
  // Two rows mark the borders. A Print with a bad format still counts, because its token was
  // valid. The unknown type "Nope" does not, although it holds the same token, because the text is
  // not accepted as a request at all.
  const Row rows[] = {
      {"status without a token", Pairing::kPaired, R"({"type":"Status"})", false},
      {"status with the token", Pairing::kPaired, R"(["Status","$TOKEN"])", true},
      {"status with another agent's token", Pairing::kNeverPaired,
       R"({"type":"Status","session_token":"$TOKEN"})", false},
      {"right code", Pairing::kNeverPaired, R"({"type":"Pair","code":"246810"})", true},
      {"wrong code", Pairing::kNeverPaired, R"({"type":"Pair","code":"000000"})", false},
      {"right code when locked out", Pairing::kLockedOut, R"({"type":"Pair","code":"246810"})",
       false},
      {"refused print with the token", Pairing::kPaired,
       R"({"type":"Print","job_id":"j","format":"tiff","data_base64":"!","session_token":"$TOKEN"})",
       true},
      {"empty token", Pairing::kPaired, R"({"type":"ListPrinters","session_token":""})", false},
      {"malformed, with the token", Pairing::kPaired, R"({"type":"Nope","session_token":"$TOKEN"})",
       false},
      {"large text with the token", Pairing::kPaired,
       R"({"type":"Status","session_token":"$TOKEN"})" + std::string(kReadInline, ' '), true},
  };
  for (const Row& row : rows) {
    // A new Fixture for each row keeps a pairing or a lockout in one row from deciding the next.
    Fixture fixture(row.pairing);
    const std::string text = with_token(row.request, fixture.token);
    EXPECT_EQ(answer(*fixture.state, text, route(*fixture.state, text)).trusted, row.trusted)
        << row.name;
  }
}

// JobStatus asks after the job a Print or PrintRaw of this run made, by the web app's job id.
TEST(HandleMessageJobs, JobStatusFollowsTheJobThatIdPrintedLast) {
  Fixture fixture(Pairing::kPaired);
  const RecordingPrintService& printing = *fixture.printing;
  // Goes straight to handle_message(), without route() and answer(), so this covers the job memory
  // and not the routing. The parsed message is dereferenced unchecked, so a request passed here
  // must be well formed.
  auto send = [&](const std::string& request) {
    return protocol::write_server_message(
        handle_message(*fixture.state, *protocol::read_client_message(request)));
  };
  const std::string token = fixture.token;
  auto status_of = [&](const std::string& job_id) {
    return send(R"({"type":"JobStatus","job_id":")" + job_id + R"(","session_token":")" + token +
                "\"}");
  };
  // The job numbers are fixed by the order of these prints: this first "a" becomes q-1, "b"
  // becomes q-2 and the second "a" becomes q-3. Moving or adding a print changes the numbers
  // expected at the end.
  EXPECT_EQ(
      send(R"({"type":"Print","job_id":"a","format":"pdf","data_base64":"","session_token":")" +
           token + "\"}"),
      R"({"type":"Printed","job_id":"a"})");
  EXPECT_EQ(
      send(R"({"type":"PrintRaw","job_id":"b","data_base64":"","session_token":")" + token + "\"}"),
      R"({"type":"Printed","job_id":"b"})");
  EXPECT_EQ(
      send(R"({"type":"Print","job_id":"a","format":"png","data_base64":"","session_token":")" +
           token + "\"}"),
      R"({"type":"Printed","job_id":"a"})");
  // A job whose number the print service could not tell is not remembered.
  EXPECT_EQ(
      send(
          R"({"type":"PrintRaw","job_id":"c","printer":"Untold","data_base64":"","session_token":")" +
          token + "\"}"),
      R"({"type":"Printed","job_id":"c"})");
  // Starts with the quote that closes the job id, so the id can be put in front of it: 'a'
  // followed by this gives "a","state":"completed" and so on.
  const std::string completed =
      R"(","state":"completed","reasons":["job-completed-successfully"]})";
  EXPECT_EQ(status_of("a"), R"({"type":"JobState","job_id":"a)" + completed);
  EXPECT_EQ(status_of("b"), R"({"type":"JobState","job_id":"b)" + completed);
  EXPECT_EQ(status_of("c"), R"({"type":"JobState","job_id":"c","state":"unknown","reasons":[]})");
  // Job ids are compared exactly: "A" is unknown although "a" was printed.
  EXPECT_EQ(status_of("A"), R"({"type":"JobState","job_id":"A","state":"unknown","reasons":[]})");
  const auto calls = printing.calls();
  // Four prints and two progress lookups. The questions about "c" and "A" add no call, which shows
  // they were answered without asking the print service. The size is asserted first because the
  // lines below index into the list.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4], "job_progress(q-3)");  // the second "a"
  EXPECT_EQ(calls[5], "job_progress(q-2)");
}

// With "once", the job_id is a key: a job already taken is answered as then and printed
// nothing more, whichever request carries it; a failure may be retried; without "once"
// nothing changes.
TEST(HandleMessageJobs, OnceJobsPrintOnceAndAnswerAsThen) {
  Fixture fixture(Pairing::kPaired);
  const RecordingPrintService& printing = *fixture.printing;
  const std::string token = fixture.token;
  // Puts the fields between the type and the token, so they must start with a comma. As in the
  // test above, the request goes to handle_message() directly and has to be well formed.
  auto send = [&](const std::string& type, const std::string& fields) {
    return protocol::write_server_message(handle_message(
        *fixture.state, *protocol::read_client_message(R"({"type":")" + type + "\"" + fields +
                                                       R"(,"session_token":")" + token + "\"}")));
  };
  const std::string once = R"(,"data_base64":"QUJD","once":true)";
  const std::string printed_k = R"({"type":"Printed","job_id":"k"})";
  EXPECT_EQ(send("Print", R"(,"job_id":"k","format":"pdf")" + once), printed_k);
  // The format and the printer differ from the first request, yet nothing is printed: the job id
  // alone decides. The raw request after it shows that Print and PrintRaw share the same ids.
  EXPECT_EQ(send("Print", R"(,"job_id":"k","format":"png","printer":"Office")" + once), printed_k);
  EXPECT_EQ(send("PrintRaw", R"(,"job_id":"k")" + once), printed_k);
  EXPECT_EQ(
      send("JobStatus", R"(,"job_id":"k")"),
      R"({"type":"JobState","job_id":"k","state":"completed","reasons":["job-completed-successfully"]})");

  // A failure stays pending: JobStatus and the retry look for it at the print service first,
  // in case it took the job after all.
  const std::string jammed = R"({"type":"Error","message":"the printer is jammed"})";
  // The first attempt goes to the printer without a lookup. The state "unknown" that follows comes
  // after a search by name that found nothing, not from a job number, since a failed print has
  // none.
  EXPECT_EQ(send("Print", R"(,"job_id":"f","format":"pdf","printer":"Jammed")" + once), jammed);
  EXPECT_EQ(send("JobStatus", R"(,"job_id":"f")"),
            R"({"type":"JobState","job_id":"f","state":"unknown","reasons":[]})");
  EXPECT_EQ(send("Print", R"(,"job_id":"f","format":"pdf","printer":"Jammed")" + once), jammed);
  // The third attempt names no printer and succeeds. A pending id is thus not tied to the printer
  // that failed, but each retry searches by name before it prints.
  EXPECT_EQ(send("Print", R"(,"job_id":"f","format":"pdf")" + once),
            R"({"type":"Printed","job_id":"f"})");

  const std::string plain = R"(,"job_id":"p","format":"pdf","data_base64":"QUJD")";
  EXPECT_EQ(send("Print", plain), R"({"type":"Printed","job_id":"p"})");
  EXPECT_EQ(send("Print", plain), R"({"type":"Printed","job_id":"p"})");
  const auto calls = printing.calls();
  ASSERT_EQ(calls.size(), 10u);
  // The first search, made by the JobStatus for "f". Only the start of the name is fixed here. The
  // full text is taken from the recorded call and reused below.
  const std::string& look = calls[3];
  EXPECT_TRUE(look.starts_with("find_job_named(quillmar-once-")) << look;
  // The same text in all three search positions shows that the name stays the same for "f" across
  // JobStatus and both retries; a new name each time could not find an earlier job. The three
  // requests for "k" left a single print, and the last two entries are the plain "p" requests,
  // printed twice.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "print(<default>|pdf|QUJD)", "job_progress(q-1)", "print(Jammed|pdf|QUJD)",
                       look, look, "print(Jammed|pdf|QUJD)", look, "print(<default>|pdf|QUJD)",
                       "print(<default>|pdf|QUJD)", "print(<default>|pdf|QUJD)"}));
}

}  // namespace
}  // namespace quillmar::server
