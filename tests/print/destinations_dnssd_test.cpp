/*
 * Checks two pure functions used for printers found over DNS-SD: one derives a queue name from a
 * service name, the other decides from a raw TXT record whether a printer is listed. Both tests
 * walk a table of inputs and expected results. The TXT rows are mostly built by txt(), which
 * encodes strings in wire form, while one row spells out its bytes to give a length that txt()
 * cannot produce.
 */
#include "print/destinations_dnssd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::print {
namespace {

// Works on bytes: the two bytes of the accented letter and the space after it fold into one
// underscore. An underscore counts as one of the others, so "__x" becomes "_x". Runs at either end
// leave an underscore too, and the result is cut at 127 characters.
TEST(QueueNameForService, KeepsAsciiLettersAndDigitsAndFoldsRunsOfOthers) {
  struct Row {
    std::string service, queue;
  };
  const Row rows[] = {
      {"Quillmar DNS-SD Printer", "Quillmar_DNS_SD_Printer"},
      {" Front  desk (2nd) ", "_Front_desk_2nd_"},
      {"Caf\xc3\xa9 Printer", "Caf_Printer"},
      {"HP_LaserJet", "HP_LaserJet"},
      {"__x", "_x"},
      {"", ""},
      {std::string(200, 'a'), std::string(127, 'a')},
  };
  for (const Row& row : rows)
    EXPECT_EQ(queue_name_for_service(row.service), row.queue) << row.service;
}

// A TXT record from its strings, each preceded by its length.
std::vector<std::uint8_t> txt(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const std::string& s : strings) {
    // One byte holds the length, so a string must not exceed 255 bytes. An empty string adds just
    // a zero byte.
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(TxtListsPrinter, NeedsPdfOrRasterAmongTheFormatsOfEveryPdlKey) {
  struct Row {
    std::vector<std::uint8_t> record;
    bool listed;
    const char* why;
  };
  // The rows with an embedded NUL pass an explicit length, because a std::string made from the
  // bare literal would stop at the NUL: 13 bytes of "pdl=image/png", the NUL and 15 more give 29.
  // The overlong row claims 5 bytes where 4 remain, so its pdl key is never read and the printer
  // stays listed.
  const Row rows[] = {
      {txt({"txtvers=1", "ty=Printer"}), true, "no pdl key"},
      {{}, true, "empty record"},
      {txt({"pdl=application/pdf"}), true, "PDF"},
      {txt({"pdl=image/png,image/urf"}), true, "URF after another format"},
      {txt({"pdl=image/jpeg,image/pwg-raster,image/png"}), true, "PWG raster in the middle"},
      {txt({"PDL=Application/PDF"}), true, "case is ignored"},
      {txt({"pdl=image/png"}), false, "only PNG"},
      {txt({"pdl=application/pdfx,image/urfy"}), false, "prefixes are not formats"},
      {txt({"pdl=image/png,"}), false, "trailing comma"},
      {txt({"pdl="}), false, "empty pdl"},
      {txt({"pdl=application/pdf", "pdl=image/png"}), false, "any pdl key without one"},
      {txt({"pdl"}), true, "a key without a value is skipped"},
      {txt({"pdl=image/png", ""}), false, "read before the empty string"},
      {txt({"", "pdl=image/png"}), true, "an empty string ends the record"},
      {{5, 'p', 'd', 'l', '='}, true, "an overlong string ends the record"},
      {txt({std::string("pdl=image/png\0application/pdf", 29)}), false, "NUL ends the value"},
      {txt({std::string("pdl\0x=image/png", 15)}), false, "NUL ends the key"},
  };
  for (const Row& row : rows) EXPECT_EQ(txt_lists_printer(row.record), row.listed) << row.why;
}

}  // namespace
}  // namespace quillmar::print
