/*
 * Runs read_client_message over JSON requests and compares each outcome as one string. outcome()
 * turns a message into text through show(), or a fault into "error: " and its description, and
 * every Case pairs an input with that text. The tables feed a single parameterized test. Line and
 * column numbers are part of the compared text, so a change in where the reader stops makes a row
 * fail. The last two tests look at the message itself, because the string form cannot tell a view
 * into the request from a copy.
 */
#include "protocol/client_message.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::protocol {
namespace {

// One line per message, so that a whole message compares as one string.
std::string show(const std::optional<json::Text>& t) { return t ? "\"" + t->str() + "\"" : "-"; }

// Puts the fields in a fixed order, whatever order the request had: PrintScalingAndOrientation
// sends orientation first and still expects scaling first. Texts are quoted and a missing optional
// one is a bare -, so an empty printer (printer="") and no printer (printer=-) stay apart.
std::string show(const ClientMessage& message) {
  // std::visit needs an overload for every alternative of ClientMessage, so a new request type
  // does not compile here until it has a line of its own.
  struct Visitor {
    std::string operator()(const Pair& m) const { return "Pair code=\"" + m.code.str() + "\""; }
    std::string operator()(const Print& m) const {
      // printer and session_token are shown even when they are missing, but the six options after
      // them add nothing when absent or null. A row without options therefore ends at
      // session_token.
      return "Print job_id=\"" + m.job_id.str() + "\" printer=" + show(m.printer) + " format=\"" +
             m.format.str() + "\" data_base64=\"" + m.data_base64.str() +
             "\" session_token=" + show(m.session_token) + option(" copies=", m.copies) +
             option(" media=", m.media) + option(" once=", m.once) +
             option(" scaling=", m.scaling) + option(" orientation=", m.orientation) +
             option(" render=", m.render);
    }
    std::string operator()(const ListPrinters& m) const {
      return "ListPrinters session_token=" + show(m.session_token);
    }
    std::string operator()(const Status& m) const {
      return "Status session_token=" + show(m.session_token);
    }
    std::string operator()(const ListPrinterDetails& m) const {
      return "ListPrinterDetails session_token=" + show(m.session_token);
    }
    std::string operator()(const PrintRaw& m) const {
      // once is the one option shown here. PrintRawHasNoOptions sends copies twice and gets
      // neither an option nor a duplicate fault, since copies is just an unknown key for this
      // request; once sent twice is a fault.
      return "PrintRaw job_id=\"" + m.job_id.str() + "\" printer=" + show(m.printer) +
             " data_base64=\"" + m.data_base64.str() + "\" session_token=" + show(m.session_token) +
             option(" once=", m.once);
    }
    std::string operator()(const JobStatus& m) const {
      return "JobStatus job_id=\"" + m.job_id.str() + "\" session_token=" + show(m.session_token);
    }
    // The nonce is shown as received. The request has no session token to show, unlike GetProofKey
    // below.
    std::string operator()(const Prove& m) const { return "Prove nonce=\"" + m.nonce.str() + "\""; }
    std::string operator()(const GetProofKey& m) const {
      return "GetProofKey session_token=" + show(m.session_token);
    }
    std::string operator()(const Subscribe& m) const {
      return "Subscribe session_token=" + show(m.session_token);
    }
    // Print's optional keys show only when given, as the value was found.
    static std::string option(const char* label, const std::optional<json::Value>& v) {
      // describe() gives the kind along with the value, so the number 2 shows as copies=integer
      // `2` and the text 4x6 as media=string "4x6". A list shows as sequence alone, without its
      // elements.
      return v ? label + v->describe() : "";
    }
  };
  return std::visit(Visitor{}, message);
}

// Brings both results of the reader to one comparable form. A message line starts with its type's
// name and a fault with "error: ", so one cannot pass for the other. The text has to live until
// show() is done, since the message may hold views into it; the returned string has copies of its
// own.
std::string outcome(std::string_view text) {
  auto message = read_client_message(text);
  return message ? show(*message) : "error: " + message.error().text();
}

struct Case {
  const char* name;
  // A std::string and not a pointer to a literal, because some rows build their input at run time,
  // up to some 200,000 characters.
  std::string input;
  std::string expected;  // show() of the message, or "error: " + the fault's text
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as the raw bytes of the struct, which say nothing about the request.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Empty, as the rows carry everything the test needs. The seven tables below all instantiate it,
// and each table's prefix goes into the full test name. So a row called Pair can stand in both
// ObjectForm and ArrayForm, but a name may not occur twice in one table.
class ReadClientMessage : public ::testing::TestWithParam<Case> {};

// Since a request can have several faults at once, the rows also fix which one is reported. A
// field's fault waits until the enclosing object or list has been read to its end:
// {"type":"Pair","code":5,"x":tru} reports the broken word at column 32, where the closing brace
// stands instead of an e, and not the integer given for code.
TEST_P(ReadClientMessage, ReadsTheMessageOrDescribesTheFault) {
  EXPECT_EQ(outcome(GetParam().input), GetParam().expected);
}

// GoogleTest accepts only letters, digits and underscores in these names, so a row's name has to
// be a single word; the wording of a fault belongs in expected.
std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The end of the fault for an unknown type. It lists four types although the reader takes more,
// and rows add the place themselves. For {"type":"Cancel"} that is column 16: the brace, the key
// and the colon fill 8 columns and the quoted value the next 8.
const std::string kUnknown = ", expected one of `Pair`, `Print`, `ListPrinters`, `Status`";
// The end of the fault for a text that is a single value and neither an object nor a list. The
// place added after it is the last character of that value: 5 ends at column 1, true at column 4,
// and null after one space at column 5.
const std::string kNotAMessage = ", expected internally tagged enum ClientMessage";

INSTANTIATE_TEST_SUITE_P(
    ObjectForm, ReadClientMessage,
    ::testing::Values(
        Case{"Pair", R"({"type":"Pair","code":"123456"})", R"(Pair code="123456")"},
        Case{"TypeLast", R"({"code":"123456","type":"Pair"})", R"(Pair code="123456")"},
        Case{"SpacesAndLines", "\n {\"type\" : \"Pair\" ,\r\n\t\"code\" : \"1\" } \n",
             R"(Pair code="1")"},
        Case{
            "PrintAllFields",
            R"({"type":"Print","job_id":"j1","printer":"Zebra","format":"pdf","data_base64":"QQ==","session_token":"t"})",
            R"(Print job_id="j1" printer="Zebra" format="pdf" data_base64="QQ==" session_token="t")"},
        Case{"PrintWithoutPrinterUsesTheDefault",
             R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"QQ=="})",
             R"(Print job_id="j" printer=- format="pdf" data_base64="QQ==" session_token=-)"},
        Case{
            "PrintNullOptionals",
            R"({"type":"Print","job_id":"","printer":null,"format":"png","data_base64":"","session_token":null})",
            R"(Print job_id="" printer=- format="png" data_base64="" session_token=-)"},
        Case{"ListPrinters", R"({"type":"ListPrinters","session_token":"t"})",
             R"(ListPrinters session_token="t")"},
        Case{"ListPrintersNullToken", R"({"type":"ListPrinters","session_token":null})",
             "ListPrinters session_token=-"},
        Case{"ListPrintersNoToken", R"({"type":"ListPrinters"})", "ListPrinters session_token=-"},
        Case{"StatusExtraKeyIgnored", R"({"type":"Status","extra":[1,2,3]})",
             "Status session_token=-"},
        Case{"StatusWithCodeIgnored", R"({"type":"Status","code":"123456"})",
             "Status session_token=-"},
        Case{"ExtraKeyOfAnyShape", R"({"type":"Pair","code":"1","x":{"a":[1.5,{"b":null}]}})",
             R"(Pair code="1")"},
        Case{"EscapesInValues", R"({"type":"Pair","code":"\u0031\u00e9\ud83d\ude00\/\n"})",
             "Pair code=\"1\xC3\xA9\xF0\x9F\x98\x80/\n\""},
        Case{"EscapedKeysMatch", R"({"t\u0079pe":"P\u0061ir","c\u006fde":"1"})",
             R"(Pair code="1")"},
        Case{"KeysAreCaseSensitive", R"({"type":"Pair","Code":"1","code":"2"})",
             R"(Pair code="2")"}),
    name_of);

// The first element is the type and the others are its fields by position; for Print these are
// job_id, printer, format, data_base64 and session_token. A token at the end may be left out, but
// a missing printer needs a null to hold its place. Lengths in faults leave out the type, so
// ["Print","j",null,"pdf"] has length 3. An element of the wrong type is reported before the
// length: ["Print","j",5] is also too short, yet the integer is named. Too few and too many
// elements are worded differently.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ReadClientMessage,
    ::testing::Values(
        Case{"StatusAlone", R"(["Status"])", "Status session_token=-"},
        Case{"StatusWithToken", R"(["Status","t"])", R"(Status session_token="t")"},
        Case{"StatusWithNull", R"(["Status",null])", "Status session_token=-"},
        Case{"ListPrintersAlone", R"(["ListPrinters"])", "ListPrinters session_token=-"},
        Case{"Pair", R"(["Pair","1"])", R"(Pair code="1")"},
        Case{"PrintWithoutToken", R"(["Print","j",null,"pdf","QQ=="])",
             R"(Print job_id="j" printer=- format="pdf" data_base64="QQ==" session_token=-)"},
        Case{"PrintWithToken", R"(["Print","j","P","pdf","QQ==","t"])",
             R"(Print job_id="j" printer="P" format="pdf" data_base64="QQ==" session_token="t")"},
        Case{"PairAlone", R"(["Pair"])",
             "error: invalid length 0, expected struct variant ClientMessage::Pair with 1 element"},
        Case{"PairSurplus", R"(["Pair","1","2"])",
             "error: invalid length 2, expected 1 element in sequence"},
        Case{"StatusSurplus", R"(["Status","t","u"])",
             "error: invalid length 2, expected 1 element in sequence"},
        Case{"PrintMissingDocument", R"(["Print","j",null,"pdf"])",
             "error: invalid length 3, expected struct variant ClientMessage::Print with 5 "
             "elements"},
        Case{"PrintPrinterNotLeftOut", R"(["Print","j"])",
             "error: invalid length 1, expected struct variant ClientMessage::Print with 5 "
             "elements"},
        Case{"PrintSurplus", R"(["Print","j",null,"pdf","QQ==","t","x"])",
             "error: invalid length 6, expected 5 elements in sequence"},
        Case{"ElementOfWrongType", R"(["Print","j",5])",
             "error: invalid type: integer `5`, expected a string"},
        Case{"RequiredElementNull", R"(["Pair",null])",
             "error: invalid type: null, expected a string"},
        Case{"Empty", "[]", "error: missing field `type` at line 1 column 2"},
        Case{"TypeNotAString", "[5]",
             "error: invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        Case{"TypeIsAList", "[[\"Pair\"]]",
             "error: invalid type: sequence, expected variant identifier at line 1 column 1"},
        Case{"UnknownType", R"(["Nope"])",
             "error: unknown variant `Nope`" + kUnknown + " at line 1 column 7"},
        Case{"TrailingComma", R"(["Status",])", "error: trailing comma at line 1 column 11"},
        Case{"Open", R"(["Status")", "error: EOF while parsing a list at line 1 column 9"},
        Case{"TextAfter", R"(["Status"]])", "error: trailing characters at line 1 column 11"}),
    name_of);

// Requests and keys beyond the first four requests: an unknown type is still answered
// naming those four alone.
INSTANTIATE_TEST_SUITE_P(
    Extensions, ReadClientMessage,
    ::testing::Values(
        Case{"ListPrinterDetails", R"({"type":"ListPrinterDetails","session_token":"t"})",
             R"(ListPrinterDetails session_token="t")"},
        Case{"ListPrinterDetailsArray", R"(["ListPrinterDetails"])",
             "ListPrinterDetails session_token=-"},
        Case{
            "PrintRaw",
            R"({"type":"PrintRaw","job_id":"z","printer":"Zebra","data_base64":"XlhB","session_token":"t"})",
            R"(PrintRaw job_id="z" printer="Zebra" data_base64="XlhB" session_token="t")"},
        Case{"PrintRawDefaultPrinterArray", R"(["PrintRaw","z",null,"XlhB"])",
             R"(PrintRaw job_id="z" printer=- data_base64="XlhB" session_token=-)"},
        Case{"PrintRawWithoutData", R"({"type":"PrintRaw","job_id":"z"})",
             "error: missing field `data_base64`"},
        Case{"PrintRawFormatIgnored",
             R"({"type":"PrintRaw","job_id":"z","format":"zpl","data_base64":""})",
             R"(PrintRaw job_id="z" printer=- data_base64="" session_token=-)"},
        Case{"JobStatus", R"({"type":"JobStatus","job_id":"j","session_token":"t"})",
             R"(JobStatus job_id="j" session_token="t")"},
        Case{"JobStatusArray", R"(["JobStatus","j"])", R"(JobStatus job_id="j" session_token=-)"},
        Case{"JobStatusWithoutJob", R"({"type":"JobStatus"})", "error: missing field `job_id`"},
        Case{"JobStatusJobNotAString", R"({"type":"JobStatus","job_id":7})",
             "error: invalid type: integer `7`, expected a string"},
        Case{"Subscribe", R"({"type":"Subscribe","session_token":"t"})",
             R"(Subscribe session_token="t")"},
        Case{"SubscribeWithoutToken", R"(["Subscribe"])", "Subscribe session_token=-"},
        Case{"SubscribeTokenNotAString", R"({"type":"Subscribe","session_token":1})",
             "error: invalid type: integer `1`, expected a string"},
        Case{
            "PrintCopiesAndMedia",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","copies":2,"media":"4x6"})",
            R"(Print job_id="j" printer=- format="pdf" data_base64="" session_token=- copies=integer `2` media=string "4x6")"},
        // Kept as given: request handling judges them, after the session token.
        Case{
            "PrintOptionsOfAnyShape",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","copies":[1],"media":7.5})",
            R"(Print job_id="j" printer=- format="pdf" data_base64="" session_token=- copies=sequence media=floating point `7.5`)"},
        Case{
            "PrintNullOptions",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","copies":null,"media":null})",
            R"(Print job_id="j" printer=- format="pdf" data_base64="" session_token=-)"},
        Case{
            "PrintScalingAndOrientation",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","orientation":"landscape","scaling":"none"})",
            R"(Print job_id="j" printer=- format="pdf" data_base64="" session_token=- scaling=string "none" orientation=string "landscape")"},
        Case{
            "PrintRender",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","render":"device"})",
            R"(Print job_id="j" printer=- format="pdf" data_base64="" session_token=- render=string "device")"},
        Case{
            "PrintRenderTwice",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","render":"device","render":"auto"})",
            "error: duplicate field `render`"},
        Case{
            "PrintOrientationTwice",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","orientation":4,"orientation":"portrait"})",
            "error: duplicate field `orientation`"},
        Case{
            "PrintCopiesTwice",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","copies":1,"copies":2})",
            "error: duplicate field `copies`"},
        Case{"PrintRawHasNoOptions",
             R"({"type":"PrintRaw","job_id":"j","data_base64":"","copies":2,"copies":3})",
             R"(PrintRaw job_id="j" printer=- data_base64="" session_token=-)"},
        Case{
            "PrintOnce",
            R"({"type":"Print","job_id":"j","format":"pdf","data_base64":"","once":true})",
            R"(Print job_id="j" printer=- format="pdf" data_base64="" session_token=- once=boolean `true`)"},
        Case{"PrintRawOnceOfAnyShape",
             R"({"type":"PrintRaw","job_id":"j","data_base64":"","once":"yes"})",
             R"(PrintRaw job_id="j" printer=- data_base64="" session_token=- once=string "yes")"},
        Case{"PrintRawOnceTwice",
             R"({"type":"PrintRaw","job_id":"j","data_base64":"","once":true,"once":false})",
             "error: duplicate field `once`"},
        Case{"StatusHasNoOptions", R"({"type":"Status","copies":1,"copies":2})",
             "Status session_token=-"},
        Case{"PrintArrayFormHasNoPlaceForOptions", R"(["Print","j",null,"pdf","","t",2])",
             "error: invalid length 6, expected 5 elements in sequence"},
        Case{"UnknownTypeNamesTheFirstFour", R"({"type":"Cancel"})",
             "error: unknown variant `Cancel`" + kUnknown + " at line 1 column 16"},
        Case{"ExtensionNamesAreCaseSensitive", R"({"type":"jobStatus","job_id":"j"})",
             "error: unknown variant `jobStatus`" + kUnknown + " at line 1 column 19"}),
    name_of);

// Faults of syntax and of the type carry a line and column; faults of a field carry none. A bad
// type ends the reading at once, so {"type":"Nope","x": is an unknown variant and not an early
// end. A second type key is reported at the end of that key, column 21, before its value is read.
// Text after the object comes later than the fields: {"type":"Pair"} x is a missing code. Among
// the fields the first fault met wins, and a missing field is named only if the given ones are in
// order, job_id before format.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadClientMessage,
    ::testing::Values(
        Case{"EmptyText", "", "error: EOF while parsing a value at line 1 column 0"},
        Case{"OnlySpaces", "   ", "error: EOF while parsing a value at line 1 column 3"},
        Case{"NotJson", "hello", "error: expected value at line 1 column 1"},
        Case{"String", R"("x")",
             "error: invalid type: string \"x\"" + kNotAMessage + " at line 1 column 3"},
        Case{
            "StringWithEscapes", R"("a\"b\u0001")",
            "error: invalid type: string \"a\\\"b\\u{1}\"" + kNotAMessage + " at line 1 column 12"},
        Case{"Integer", "5",
             "error: invalid type: integer `5`" + kNotAMessage + " at line 1 column 1"},
        Case{"NegativeInteger", "-5",
             "error: invalid type: integer `-5`" + kNotAMessage + " at line 1 column 2"},
        Case{"Float", "1.5",
             "error: invalid type: floating point `1.5`" + kNotAMessage + " at line 1 column 3"},
        Case{"WholeFloat", "100000.0",
             "error: invalid type: floating point `100000.0`" + kNotAMessage +
                 " at line 1 column 8"},
        Case{"NegativeZero", "-0",
             "error: invalid type: floating point `-0.0`" + kNotAMessage + " at line 1 column 2"},
        Case{"Boolean", "true",
             "error: invalid type: boolean `true`" + kNotAMessage + " at line 1 column 4"},
        Case{"Null", " null", "error: invalid type: null" + kNotAMessage + " at line 1 column 5"},
        Case{"NoType", R"({"code":"1"})", "error: missing field `type` at line 1 column 12"},
        Case{"EmptyObject", "{}", "error: missing field `type` at line 1 column 2"},
        Case{"NoTypeSpaceBeforeBrace", "{\"code\":\"1\"\n }",
             "error: missing field `type` at line 2 column 2"},
        Case{"TypeTwice", R"({"type":"Pair","type":"Pair"})",
             "error: duplicate field `type` at line 1 column 21"},
        Case{"TypeTwiceBeforeBadValue", R"({"type":"Pair","type":5)",
             "error: duplicate field `type` at line 1 column 21"},
        Case{"TypeInteger", R"({"type":5})",
             "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Case{"TypeNull", R"({"type":null})",
             "error: invalid type: null, expected variant identifier at line 1 column 12"},
        Case{"TypeObject", R"({"type":{"a":1}})",
             "error: invalid type: map, expected variant identifier at line 1 column 8"},
        Case{"TypeList", R"({"type":[]})",
             "error: invalid type: sequence, expected variant identifier at line 1 column 8"},
        Case{"TypeLowerCase", R"({"type":"status"})",
             "error: unknown variant `status`" + kUnknown + " at line 1 column 16"},
        Case{"TypeUnknownOnLaterLine", "{\n\"type\":\n\"Nope\"\n}",
             "error: unknown variant `Nope`" + kUnknown + " at line 3 column 6"},
        Case{"UnknownTypeBeforeBrokenText", R"({"type":"Nope","x":)",
             "error: unknown variant `Nope`" + kUnknown + " at line 1 column 14"},
        Case{"SyntaxFaultBeforeType", R"({"x":[1,],"type":"Nope"})",
             "error: trailing comma at line 1 column 9"},
        Case{"CodeNumber", R"({"type":"Pair","code":123456})",
             "error: invalid type: integer `123456`, expected a string"},
        Case{"CodeNull", R"({"type":"Pair","code":null})",
             "error: invalid type: null, expected a string"},
        Case{"TokenBoolean", R"({"type":"Status","session_token":true})",
             "error: invalid type: boolean `true`, expected a string"},
        Case{"TokenFloat", R"({"type":"Status","session_token":1e20})",
             "error: invalid type: floating point `100000000000000000000.0`, expected a string"},
        Case{"TokenObject", R"({"type":"ListPrinters","session_token":{}})",
             "error: invalid type: map, expected a string"},
        Case{"TokenList", R"({"type":"ListPrinters","session_token":["t"]})",
             "error: invalid type: sequence, expected a string"},
        Case{"PrintWithoutDocument", R"({"type":"Print","job_id":"j","format":"pdf"})",
             "error: missing field `data_base64`"},
        Case{"PrintWithoutJobAndFormat", R"({"type":"Print","data_base64":"QQ=="})",
             "error: missing field `job_id`"},
        Case{"PairWithoutCode", R"({"type":"Pair"})", "error: missing field `code`"},
        Case{"FieldTwice", R"({"type":"Pair","code":"1","code":"2"})",
             "error: duplicate field `code`"},
        Case{"OptionalFieldTwiceFirstNull",
             R"({"type":"Status","session_token":null,"session_token":"t"})",
             "error: duplicate field `session_token`"},
        Case{"FirstFieldFaultWins", R"({"type":"Print","job_id":5,"job_id":"j"})",
             "error: invalid type: integer `5`, expected a string"},
        Case{"DuplicateBeforeLaterTypeFault", R"({"type":"Print","job_id":"j","job_id":5})",
             "error: duplicate field `job_id`"},
        Case{"TypeFaultBeforeMissingField", R"({"type":"Print","printer":5})",
             "error: invalid type: integer `5`, expected a string"},
        Case{"FieldFaultBeforeTrailingText", R"({"type":"Pair"} x)", "error: missing field `code`"},
        Case{"TwoObjects", R"({"type":"Status"}{"type":"Status"})",
             "error: trailing characters at line 1 column 18"},
        Case{"TextAfterOnLaterLine", "{\"type\":\"Pair\",\"code\":\"1\"}\n\n x",
             "error: trailing characters at line 3 column 2"},
        Case{"MissingComma", R"({"type":"Pair" "code":"1"})",
             "error: expected `,` or `}` at line 1 column 16"},
        Case{"MissingColon", R"({"type" "Pair"})", "error: expected `:` at line 1 column 9"},
        Case{"NumberKey", "{5:1}", "error: key must be a string at line 1 column 2"},
        Case{"ObjectTrailingComma", R"({"type":"Pair","code":"1",})",
             "error: trailing comma at line 1 column 27"},
        Case{"OpenObject", R"({"type":"Pair","code":"x")",
             "error: EOF while parsing an object at line 1 column 25"},
        Case{"OpenAfterComma", R"({"type":"Pair",)",
             "error: EOF while parsing a value at line 1 column 15"},
        Case{"OpenString", R"({"type":"Pair","code":"abc)",
             "error: EOF while parsing a string at line 1 column 26"},
        Case{"ControlCharacter", "{\"type\":\"Pair\",\"code\":\"a\x01b\"}",
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 25"},
        Case{"BadEscape", R"({"type":"Pair","code":"\q"})",
             "error: invalid escape at line 1 column 25"},
        Case{"LoneTrailingSurrogate", R"({"type":"Pair","code":"\ude00"})",
             "error: lone leading surrogate in hex escape at line 1 column 29"},
        Case{"LeadingSurrogateAlone", R"({"type":"Pair","code":"\ud83d"})",
             "error: unexpected end of hex escape at line 1 column 30"},
        Case{"BadNumber", R"({"type":"Status","x":01})",
             "error: invalid number at line 1 column 23"},
        Case{"NumberOutOfRange", R"({"type":"Status","x":1e400})",
             "error: number out of range at line 1 column 26"},
        Case{"BadIdent", R"({"type":"Status","x":trux})",
             "error: expected ident at line 1 column 25"},
        Case{"NestedTooDeep", R"({"type":"Status","x":)" + std::string(200, '['),
             "error: recursion limit exceeded at line 1 column 148"},
        Case{"NestedFarTooDeep",
             R"({"type":"Status","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
             "error: recursion limit exceeded at line 1 column 148"},
        Case{"NestedJustDeepEnough",
             R"({"type":"Status","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
             "Status session_token=-"}),
    name_of);

// Members a message ignores and elements past its fields are checked, not kept: each is
// read to its end with the faults and places of any other value, and the second step
// still sees every field of the variant, wherever "type" stands.
INSTANTIATE_TEST_SUITE_P(
    Skipped, ReadClientMessage,
    ::testing::Values(
        Case{"UnknownMemberOfEveryShape",
             R"({"type":"Status","a":[0,-1.5e3,true,null,"\u00e9"],"b":{"c":{"d":[]}},"e":""})",
             "Status session_token=-"},
        Case{"UnknownMembersBeforeType", R"({"x":[1,2],"y":{"z":null},"type":"Pair","code":"1"})",
             R"(Pair code="1")"},
        Case{"FieldOfAnotherVariantTwice", R"({"code":"1","code":2,"type":"Status"})",
             "Status session_token=-"},
        Case{"EscapedKeysInsideSkipped", R"({"type":"Status","x":{"\u0061":1,"b\n":[{"\/":2}]}})",
             "Status session_token=-"},
        Case{"FieldTypeFaultBeforeType", R"({"code":5,"type":"Pair"})",
             "error: invalid type: integer `5`, expected a string"},
        Case{"FieldTwiceBeforeType", R"({"code":"1","x":0,"code":[1],"type":"Pair"})",
             "error: duplicate field `code`"},
        Case{"EarliestFieldFaultWins", R"({"printer":[0],"job_id":5,"type":"Print"})",
             "error: invalid type: sequence, expected a string"},
        Case{"EarliestFieldFaultWinsOtherOrder",
             R"({"job_id":5,"printer":{"a":[0]},"type":"Print"})",
             "error: invalid type: integer `5`, expected a string"},
        Case{"DuplicateBeforeLaterTypeFaultOfAnotherField",
             R"({"type":"Print","format":"pdf","format":"png","job_id":5})",
             "error: duplicate field `format`"},
        Case{"ThirdOccurrenceIsNotReported", R"({"type":"Pair","code":"1","code":"2","code":3})",
             "error: duplicate field `code`"},
        Case{"ContainerFieldIsAMap", R"({"type":"Status","session_token":{"a":[1,{"b":2}]}})",
             "error: invalid type: map, expected a string"},
        Case{"SurplusOfEveryShape", R"(["Status",null,[1,{"a":[]}],"x",-0,{"b":null}])",
             "error: invalid length 5, expected 1 element in sequence"},
        Case{"SurplusAfterAFieldFault", R"(["Pair",5,[1],2])",
             "error: invalid type: integer `5`, expected a string"},
        Case{"SurplusAfterPrint", R"(["Print","j",null,"pdf","QQ==",null,[],{},1,2])",
             "error: invalid length 9, expected 5 elements in sequence"},
        Case{"ElementFieldIsAList", R"(["Status",[0,0,0]])",
             "error: invalid type: sequence, expected a string"},
        Case{"SyntaxFaultInSkippedMember", R"({"type":"Status","x":[0,0,]})",
             "error: trailing comma at line 1 column 27"},
        Case{"SyntaxFaultInSurplus", R"(["Status",null,{"a" 1}])",
             "error: expected `:` at line 1 column 21"},
        Case{"NumberOutOfRangeInSurplus", R"(["Status",null,[1e400]])",
             "error: number out of range at line 1 column 21"},
        Case{"NumberOutOfRangeDeepInMember", R"({"type":"Status","x":{"y":[-1e999]}})",
             "error: number out of range at line 1 column 33"},
        Case{"LoneSurrogateInSurplus", R"(["Status",null,"\udc00"])",
             "error: lone leading surrogate in hex escape at line 1 column 22"},
        Case{"LeadingSurrogateAloneInSkippedKey", R"({"type":"Status","x":{"\ud800":1}})",
             "error: unexpected end of hex escape at line 1 column 30"},
        Case{"ControlCharacterInSkippedKey", "{\"type\":\"Status\",\"x\":{\"a\x01\":1}}",
             "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
             "column 25"},
        Case{"SurplusTooDeep",
             R"(["Status",null,)" + std::string(200, '[') + std::string(200, ']') + "]",
             "error: recursion limit exceeded at line 1 column 142"},
        Case{"SurplusJustDeepEnough",
             R"(["Status",null,)" + std::string(126, '[') + std::string(126, ']') + "]",
             "error: invalid length 2, expected 1 element in sequence"},
        Case{"FieldTooDeep", R"({"type":"Status","session_token":)" + std::string(200, '['),
             "error: recursion limit exceeded at line 1 column 160"},
        Case{"SkippedFaultBeforeFieldFault", R"({"type":"Pair","code":5,"x":tru})",
             "error: expected ident at line 1 column 32"},
        Case{"AHundredThousandZeros",
             R"({"type":"Status","x":[)" +
                 [] {
                   // One 0 and then 100,000 times ",0" make a list of 100,001 elements in 200,001
                   // characters. The list is long but only two levels deep, counting the object,
                   // so the limit on nesting is not met. That limit falls on level 128: in
                   // SurplusTooDeep 15 characters come before the brackets and the fault is at
                   // column 142, the 127th bracket, with the outer list as the first level. With
                   // 126 brackets the same request is read to its end.
                   std::string zeros = "0";
                   for (int i = 0; i < 100000; ++i) zeros += ",0";
                   return zeros;
                 }() +
                 "]}",
             "Status session_token=-"}),
    name_of);

// A Prove request cannot do without its nonce, in whichever form it comes, and the text is handed
// on as given. The token of GetProofKey is optional, so its type alone makes a complete request;
// whether a token is needed is not for the reader to say.
INSTANTIATE_TEST_SUITE_P(
    Proof, ReadClientMessage,
    ::testing::Values(Case{"Prove", R"({"type":"Prove","nonce":"ab"})", R"(Prove nonce="ab")"},
                      Case{"ProveInTheArrayForm", R"(["Prove","ab"])", R"(Prove nonce="ab")"},
                      Case{"ProveWithoutANonce", R"({"type":"Prove"})",
                           "error: missing field `nonce`"},
                      Case{"GetProofKey", R"({"type":"GetProofKey","session_token":"t"})",
                           R"(GetProofKey session_token="t")"},
                      Case{"GetProofKeyWithoutAToken", R"({"type":"GetProofKey"})",
                           "GetProofKey session_token=-"}),
    name_of);

// A fault's description repeats at most 128 bytes of what the request gave (then "…"),
// whole characters only, however long the request: a text of 4 KiB of DEL bytes, each
// written as \u{7f}, gets a short reply. Names and values up to the limit are repeated
// whole, as they always were.
const std::string kDel128 = [] {
  // Builds what remains of a long run of DEL characters in a fault. The limit counts the escaped
  // form, not the one byte each character had: a 22nd escape would bring the text to 132 bytes,
  // past 128, and an escape is not cut in the middle, so it stops at 126.
  std::string s;
  for (int i = 0; i < 21; ++i) s += "\\u{7f}";  // 21 escapes of 6 bytes: 126 bytes
  return s;
}();
// Columns count the bytes of the request, not of the shortened description: 9 characters before
// the value, 4000 letters and the closing quote give column 4010. In ClippedAtAWholeCharacter the
// two-byte letter takes bytes 128 and 129. Its first byte alone would not be valid UTF-8, so the
// whole letter goes and 127 bytes stay, while the column is still 9 + 129 + 1 = 139. Only
// descriptions are shortened: the last row is a valid request and gets all its 4010 characters
// back.
INSTANTIATE_TEST_SUITE_P(
    LongTexts, ReadClientMessage,
    ::testing::Values(Case{"UnknownVariantOfTheLimitIsWhole",
                           R"({"type":")" + std::string(128, 'v') + R"("})",
                           "error: unknown variant `" + std::string(128, 'v') + "`" + kUnknown +
                               " at line 1 column 138"},
                      Case{"UnknownVariantOverTheLimitIsClipped",
                           R"({"type":")" + std::string(4000, 'v') + R"("})",
                           "error: unknown variant `" + std::string(128, 'v') + "\u2026`" +
                               kUnknown + " at line 1 column 4010"},
                      Case{"ClippedAtAWholeCharacter",
                           R"({"type":")" + std::string(127, 'v') + "\xC3\xA9" + R"("})",
                           "error: unknown variant `" + std::string(127, 'v') + "\u2026`" +
                               kUnknown + " at line 1 column 139"},
                      Case{"FoundStringOfTheLimitIsWhole", "\"" + std::string(128, 'c') + "\"",
                           "error: invalid type: string \"" + std::string(128, 'c') + "\"" +
                               kNotAMessage + " at line 1 column 130"},
                      Case{"FoundStringOfEscapesIsClipped",
                           [] {
                             // The input is 4010 escapes of six characters and two quotes, 24,062
                             // characters in all, which is the column where the string ends.
                             // Decoded it is only 4010 bytes, so the column shows that places
                             // refer to the text as it was received.
                             std::string escapes = "\"";
                             for (int i = 0; i < 4010; ++i) escapes += "\\u007f";
                             return escapes + "\"";
                           }(),
                           "error: invalid type: string \"" + kDel128 + "\u2026\"" + kNotAMessage +
                               " at line 1 column 24062"},
                      Case{"AValidRequestsLongValuesAreKept",
                           R"({"type":"Pair","code":")" + std::string(4010, '\x7f') + R"("})",
                           "Pair code=\"" + std::string(4010, '\x7f') + "\""}),
    name_of);

// A text without escapes is the same in the request as in the message, so it is not copied: a
// document of several megabytes exists once. The price is a rule for callers, that the received
// text must outlive the message and must not be changed while the message is in use.
TEST(ReadClientMessageOwnership, UnescapedTextsAreViewsIntoTheReceivedText) {
  // 3 << 20 is 3,145,728 bytes, a size at which a copy would matter. The letter A is valid in
  // base64 and needs no escape.
  const std::string document(3 << 20, 'A');
  const std::string text =
      R"({"type":"Print","job_id":"j","format":"pdf","data_base64":")" + document + "\"}";
  // Declared after text and so destroyed before it, which keeps the views inside valid for the
  // whole test.
  auto message = read_client_message(text);
  // Has to be fatal: without a message the lines below would dereference an empty result.
  ASSERT_TRUE(message);
  const auto& print = std::get<Print>(*message);
  EXPECT_TRUE(print.data_base64.is_view());
  // Equal contents would not rule out a copy, so the addresses are compared. No capital A comes
  // before the document, so find() gives the place where the value starts, just after its opening
  // quote.
  EXPECT_EQ(print.data_base64.view().data(), text.data() + text.find(document));
  // Together with the start address this fixes the end of the view: the closing quote and the
  // brace are not part of it.
  EXPECT_EQ(print.data_base64.size(), document.size());
}

// An escape makes the decoded text differ from the received bytes, so there is no stretch of the
// request to point at and the message has to own the text. Callers can't assume one or the other;
// is_view() tells them which they have.
TEST(ReadClientMessageOwnership, EscapedTextsOutliveTheReceivedText) {
  auto text = std::make_unique<std::string>(R"({"type":"Pair","code":"12\u00334"})");
  auto message = read_client_message(*text);
  ASSERT_TRUE(message);
  // Ends the life of the request before the value is looked at. A view left in code would from
  // here on point to freed memory, which a memory checker would report at the comparison below.
  text.reset();
  const auto& pair = std::get<Pair>(*message);
  // Asked as well as the contents, because freed memory may still hold the old bytes and let a
  // comparison alone succeed.
  EXPECT_FALSE(pair.code.is_view());
  EXPECT_EQ(pair.code, "1234");
}

}  // namespace
}  // namespace quillmar::protocol
