#include "print/destinations.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::print {
namespace {

// A cups_dest_t as cupsGetDests hands it out; options are added with cupsAddOption, which
// keeps them sorted the way cupsGetOption expects.
class FakeDest {
 public:
  FakeDest(const char* name, int is_default,
           const std::vector<std::pair<std::string, std::string>>& options)
      : name_(name ? name : "") {
    dest_.name = name ? name_.data() : nullptr;
    dest_.is_default = is_default;
    for (const auto& [key, value] : options) {
      dest_.num_options =
          cupsAddOption(key.c_str(), value.c_str(), dest_.num_options, &dest_.options);
    }
  }
  ~FakeDest() { cupsFreeOptions(dest_.num_options, dest_.options); }
  FakeDest(const FakeDest&) = delete;
  FakeDest& operator=(const FakeDest&) = delete;
  const cups_dest_t& get() const { return dest_; }

 private:
  std::string name_;
  cups_dest_t dest_{};
};

TEST(DestinationFromCups, TakesTrimmedDescriptionQueueNameAndDefaultFlag) {
  FakeDest dest("labels", 1,
                {{"printer-location", "desk"},
                 {"printer-info", "  Label Printer  "},
                 {"printer-make-and-model", "Local Raw Printer"}});
  EXPECT_EQ(destination_from_cups(dest.get()), (PrintDestination{"Label Printer", "labels", true}));
}

TEST(DestinationFromCups, DescriptionIsEmptyWithoutThePrinterInfoOption) {
  FakeDest no_options("plain", 0, {});
  EXPECT_EQ(destination_from_cups(no_options.get()), (PrintDestination{"", "plain", false}));
  FakeDest other_options("other", 0, {{"printer-location", "hall"}});
  EXPECT_EQ(destination_from_cups(other_options.get()).name, "");
}

TEST(DestinationFromCups, OnlyAFlagOfExactlyOneMeansDefault) {
  EXPECT_FALSE(destination_from_cups(FakeDest("a", 0, {}).get()).is_default);
  EXPECT_FALSE(destination_from_cups(FakeDest("a", 2, {}).get()).is_default);
  EXPECT_FALSE(destination_from_cups(FakeDest("a", -1, {}).get()).is_default);
}

TEST(DestinationFromCups, InvalidUtf8IsReplacedAndTheQueueNameIsNotTrimmed) {
  FakeDest dest(" q\xff ", 0,
                {{"printer-info",
                  "\xc2\xa0"
                  "Caf\xe9\xc2\xa0"}});
  EXPECT_EQ(destination_from_cups(dest.get()),
            (PrintDestination{"Caf\xef\xbf\xbd", " q\xef\xbf\xbd ", false}));
}

TEST(DestinationFromCups, MissingQueueNameIsEmpty) {
  EXPECT_EQ(destination_from_cups(FakeDest(nullptr, 0, {}).get()).queue_name, "");
}

TEST(SelectByName, FirstMatchByDescriptionOrQueueNameInOrder) {
  const std::vector<PrintDestination> list = {
      {"Office", "office_q", false}, {"", "blank_1", false}, {"Twin", "twin_1", false},
      {"Twin", "twin_2", true},      {"", "blank_2", false}, {"office_q2", "Office2", false},
      {"Office2", "late", false},
  };
  struct Row {
    std::string lookup;
    std::optional<std::string> queue;
  };
  const Row rows[] = {
      {"Office", "office_q"},    // by description
      {"twin_2", "twin_2"},      // by queue name
      {"Twin", "twin_1"},        // the first of two with the same description
      {"", "blank_1"},           // the empty name finds the first empty description
      {"Office2", "Office2"},    // an earlier queue-name match wins over a later description
      {"office", std::nullopt},  // byte for byte: case matters
      {"Office ", std::nullopt},
  };
  for (const Row& row : rows) {
    auto found = select_by_name(list, row.lookup);
    if (row.queue) {
      ASSERT_TRUE(found.has_value()) << row.lookup;
      EXPECT_EQ(found->queue_name, *row.queue) << row.lookup;
    } else {
      EXPECT_FALSE(found.has_value()) << row.lookup;
    }
  }
  EXPECT_FALSE(select_by_name({}, "").has_value());
}

}  // namespace
}  // namespace quillmar::print
