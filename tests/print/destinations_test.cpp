/*
 * Follows print destinations from libcups structures to the list a caller searches. Hand-built
 * cups_dest_t values check the conversion to PrintDestination, and plain lists check lookup and
 * renaming. Temporary lpoptions files feed SavedDestinations, whose default and options then
 * influence the merge of discovered printers into a CUPS destination array. The merge tests
 * convert that array back to PrintDestination before comparing, so they rely on the conversion
 * tested first.
 */
#include "print/destinations.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmar::print {
namespace {

// A cups_dest_t as cupsGetDests hands it out; options are added with cupsAddOption, which
// keeps them sorted the way cupsGetOption expects.
class FakeDest {
 public:
  // A null name stays null in the CUPS structure, which lets a test tell a missing name from an
  // empty one.
  FakeDest(const char* name, int is_default,
           const std::vector<std::pair<std::string, std::string>>& options)
      : name_(name ? name : "") {
    // This points into name_'s own buffer, so a copied FakeDest would refer to the buffer of the
    // original. That is why copying is deleted.
    dest_.name = name ? name_.data() : nullptr;
    dest_.is_default = is_default;
    for (const auto& [key, value] : options) {
      // cupsAddOption may move the option array and returns the new count, so both have to be
      // stored back on each step.
      dest_.num_options =
          cupsAddOption(key.c_str(), value.c_str(), dest_.num_options, &dest_.options);
    }
  }
  // Frees only the options. The name belongs to name_, so cupsFreeDests, which also frees names,
  // must not be used here.
  ~FakeDest() { cupsFreeOptions(dest_.num_options, dest_.options); }
  FakeDest(const FakeDest&) = delete;
  FakeDest& operator=(const FakeDest&) = delete;
  // The reference is valid only as long as this object. Tests that call it on a temporary finish
  // using it within the same expression.
  const cups_dest_t& get() const { return dest_; }

 private:
  std::string name_;
  cups_dest_t dest_{};
};

TEST(DestinationFromCups, TakesTrimmedDescriptionQueueNameAndDefaultFlag) {
  // The location and model options are decoys: only printer-info may supply the description. Its
  // surrounding spaces go, while the spaces inside stay.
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

// CUPS stores the flag as an int, so a plain conversion to bool would wrongly turn 2 and -1 into
// true.
TEST(DestinationFromCups, OnlyAFlagOfExactlyOneMeansDefault) {
  EXPECT_FALSE(destination_from_cups(FakeDest("a", 0, {}).get()).is_default);
  EXPECT_FALSE(destination_from_cups(FakeDest("a", 2, {}).get()).is_default);
  EXPECT_FALSE(destination_from_cups(FakeDest("a", -1, {}).get()).is_default);
}

TEST(DestinationFromCups, InvalidUtf8IsReplacedAndTheQueueNameIsNotTrimmed) {
  // The description literal is split because a hex escape takes in all the hex digits that follow,
  // and "Caf" begins with three. The bytes c2 a0 are a no-break space, which is trimmed like an
  // ordinary one. The lone e9 is not valid UTF-8 and becomes U+FFFD, bytes ef bf bd, without
  // swallowing the no-break space after it.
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
  // "Office2" occurs twice on purpose: as the queue name of the sixth entry and as the description
  // of the seventh. Searching all descriptions before any queue names would return "late" instead
  // of the sixth entry.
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
    // An empty optional in a row means that nothing may match. The assertion comes before the
    // dereference because it leaves the test when there is no result.
    if (row.queue) {
      ASSERT_TRUE(found.has_value()) << row.lookup;
      EXPECT_EQ(found->queue_name, *row.queue) << row.lookup;
    } else {
      EXPECT_FALSE(found.has_value()) << row.lookup;
    }
  }
  // With no entries even the empty name finds nothing, although above it matched an empty
  // description.
  EXPECT_FALSE(select_by_name({}, "").has_value());
}

// The user's saved destinations, as lpoptions files hold them.
class SavedDestinationsTest : public ::testing::Test {
 protected:
  // Returns the path as a string, the form SavedDestinations::read takes. Reusing a name within a
  // test overwrites the earlier file.
  std::string file(const std::string& name, const std::string& text) {
    quillmar::test_support::write_file(dir_ / name, text);
    return (dir_ / name).string();
  }
  // GoogleTest builds a new fixture for each test, so files do not carry over from one to the
  // next.
  quillmar::test_support::TempDir dir_;
};

TEST_F(SavedDestinationsTest, TheLastDefaultLineOfTheLastFileWins) {
  // Later lines replace earlier ones, so "first" gives way to "second/copy", whose instance part
  // is kept. Dest lines never set the default.
  const std::string system = file("system", "Default first\nDest second\nDefault second/copy\n");
  // The keyword matches in any case, a line starting with # is ignored, and the option after the
  // name is not part of the default.
  const std::string user = file("user", "# Default commented\nDEFAULT third  sides=one-sided\n");
  struct Row {
    std::vector<std::string> files;
    std::string expected;
  };
  // Swapping the two files changes the answer, which shows that order decides and not the role of
  // a file. A missing file is no error and simply adds nothing.
  const Row rows[] = {
      {{system}, "second/copy"},           {{system, user}, "third"},
      {{user, system}, "second/copy"},     {{file("none", "Dest a\n# Default b\n")}, ""},
      {{(dir_ / "missing").string()}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SavedDestinations::read(std::nullopt, row.files).default_name(), row.expected)
        << row.files.size() << " " << row.files.front();
  }
}

TEST_F(SavedDestinationsTest, AUserDefaultOverridesTheDefaultLines) {
  const std::string system = file("system", "Default saved\n");
  EXPECT_EQ(SavedDestinations::read("from_env", {system}).default_name(), "from_env");
}

TEST_F(SavedDestinationsTest, OptionsAreFoundByNameWithoutCase) {
  const std::string system =
      file("system", "Dest Net_Printer printer-info=\"Front desk\" media=a6\n");
  // The two files name the same printer in different case, so their options merge into one entry:
  // the later media=a5 replaces a6, while printer-info from the first file remains.
  const std::string user = file("user", "Default net_printer media=a5\n");
  auto saved = SavedDestinations::read(std::nullopt, {system, user});
  // The pointer refers to data held by saved, which has to stay alive while the options are read.
  const cups_dest_t* dest = saved.find("NET_PRINTER");
  ASSERT_NE(dest, nullptr);
  EXPECT_STREQ(cupsGetOption("printer-info", dest->num_options, dest->options), "Front desk");
  EXPECT_STREQ(cupsGetOption("media", dest->num_options, dest->options), "a5");
  EXPECT_EQ(saved.find("other"), nullptr);
  EXPECT_EQ(saved.default_name(), "Net_Printer");  // as first saved
}

TEST_F(SavedDestinationsTest, TheEnvironmentNamesTheUserDefault) {
  const std::string root = dir_.path().string();
  file("lpoptions", "Default saved\n");
  // Both variables point into the temporary directory, so the saved destinations of whoever runs
  // the tests cannot decide the result. They have to be in place before read() is called without
  // arguments.
  quillmar::test_support::ScopedEnv server_root("CUPS_SERVERROOT", root);
  quillmar::test_support::ScopedEnv home("HOME", root);
  struct Row {
    std::optional<std::string> lpdest, printer;
    std::string expected;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, "saved"},
      {"lpdest", "printer", "lpdest"},
      {std::nullopt, "printer", "printer"},
      {std::nullopt, "lp", "saved"},  // PRINTER=lp is the traditional unset value
  };
  // Both variables are set up anew in each round, inside the loop, so no row sees the values of
  // another. The second row shows LPDEST taking precedence over PRINTER.
  for (const Row& row : rows) {
    quillmar::test_support::ScopedEnv lpdest("LPDEST", row.lpdest);
    quillmar::test_support::ScopedEnv printer("PRINTER", row.printer);
    EXPECT_EQ(SavedDestinations::read().default_name(), row.expected);
  }
}

// A host on the network can advertise any name: the scheduler's own queues come first.
TEST(SelectByName, LocalQueuesWinOverPrintersFoundByDnssd) {
  // Entries that give only three values count as the scheduler's own. "desk_tmp" is a scheduler
  // queue too, but its last flag ranks it with the discoveries.
  const std::vector<PrintDestination> list = {
      {"Label Printer", "Label_Printer", false, /*scheduler_queue=*/false},
      {"Desk", "desk_tmp", false, true, /*made_for_dnssd=*/true},
      {"zebra", "zebra_net", false, false},
      {"Desk", "desk", false},
      {"Label Printer", "zebra", false},
  };
  struct Row {
    std::string lookup;
    std::string queue;
  };
  // Each of the first three lookups has a discovery earlier in the list that would win if order
  // alone decided. For "zebra", the entry described as "zebra" comes third, yet the local queue
  // named zebra in fifth place is returned.
  const Row rows[] = {
      {"Label Printer", "zebra"},          // a local description over an earlier discovery
      {"Desk", "desk"},                    // over an earlier queue made for a discovery
      {"zebra", "zebra"},                  // a local queue name over a discovery's description
      {"Label_Printer", "Label_Printer"},  // nothing local matches: the discovery
  };
  for (const Row& row : rows) {
    auto found = select_by_name(list, row.lookup);
    ASSERT_TRUE(found.has_value()) << row.lookup;
    EXPECT_EQ(found->queue_name, row.queue) << row.lookup;
  }
}

TEST(SetApartLookalikes, PrintersFoundByDnssdDoNotShareALocalName) {
  // A discovery is renamed if its description equals either the description or the queue name of a
  // local queue. "Desk_tmp" is treated as a discovery although the scheduler holds it. "Office"
  // keeps its name because nothing local competes for it.
  std::vector<PrintDestination> list = {
      {"Label Printer", "Label_Printer", false, /*scheduler_queue=*/false},
      {"zebra", "zebra_", false, false},  // a local queue's queue name
      {"Desk", "Desk_tmp", false, true, /*made_for_dnssd=*/true},
      {"Office", "Office", false, false},  // no local queue of that name
      {"Label Printer", "zebra", true},
      {"Desk", "desk", false},
      {"Twin", "twin_1", false},
      {"Twin", "twin_2", false},  // local twins stay as they are
  };
  // Changes the descriptions in place. Order and queue names stay, so a renamed printer still
  // leads to the same queue.
  set_apart_lookalikes(list);
  std::vector<std::string> names;
  for (const PrintDestination& d : list) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Label Printer (network)", "zebra (network)",
                                             "Desk (network)", "Office", "Label Printer", "Desk",
                                             "Twin", "Twin"}));
  // Found under the new name.
  EXPECT_EQ(select_by_name(list, "Label Printer (network)")->queue_name, "Label_Printer");
}

// The scheduler's queues as cupsEnumDests reports them, and the discovered printers merged
// in as cupsGetDests's browse merges them.
class MergeDiscoveredTest : public ::testing::Test {
 protected:
  // Frees whatever the last merge left, so count_ and dests_ must always describe the same array.
  ~MergeDiscoveredTest() override { cupsFreeDests(count_, dests_); }

  void add_queue(const char* name, const char* info, bool is_default = false,
                 const char* device_uri = nullptr) {
    // cupsAddDest may move the array and keeps it sorted, so the new entry need not be the last
    // one. It is therefore looked up by name before its options are set.
    count_ = cupsAddDest(name, nullptr, count_, &dests_);
    cups_dest_t* dest = cupsGetDest(name, nullptr, count_, dests_);
    dest->num_options = cupsAddOption("printer-info", info, dest->num_options, &dest->options);
    // Without a URI the option is absent rather than empty, as for a queue with no known device.
    if (device_uri) {
      dest->num_options =
          cupsAddOption("device-uri", device_uri, dest->num_options, &dest->options);
    }
    dest->is_default = is_default;
  }

  std::vector<PrintDestination> merge(const std::vector<DiscoveredPrinter>& discovered,
                                      const SavedDestinations& saved) {
    // The merge can grow or shrink the list and replace the array, so the count and pointer are
    // both updated before the entries are read.
    count_ = merge_discovered(discovered, saved, count_, &dests_);
    std::vector<PrintDestination> out;
    for (int i = 0; i < count_; ++i) out.push_back(destination_from_cups(dests_[i]));
    return out;
  }
  std::vector<PrintDestination> merge(const std::vector<DiscoveredPrinter>& discovered) {
    // Explicit empty arguments leave out the environment and lpoptions files, so these tests
    // depend only on the queues and printers they add.
    return merge(discovered, SavedDestinations::read(std::nullopt, {}));
  }

  // Builds a printer whose TXT record has already passed the format check. Tests that need another
  // state write the structure out.
  static DiscoveredPrinter listed(const char* queue, const char* service, bool ipps = false) {
    return {queue, service, ipps, DiscoveredPrinter::Txt::kListed};
  }

  int count_ = 0;
  // Has to start as null, because cupsAddDest allocates the array on first use.
  cups_dest_t* dests_ = nullptr;
  quillmar::test_support::TempDir dir_;
};

TEST_F(MergeDiscoveredTest, ListedPrintersGoInNameOrderWithoutCase) {
  add_queue("alpha", "Alpha");
  add_queue("zeta", "Zeta", true);
  // Order follows the queue name. Comparing bytes would put "Mid_Printer" before "alpha", since
  // capitals sort first; ignoring case puts it between "beta" and "zeta". The printers still
  // pending or incompatible are left out, and inserting entries does not disturb the default flag
  // of "zeta".
  auto merged = merge({
      listed("Mid_Printer", "Mid Printer"),
      listed("beta", "beta"),
      {"Pending", "Pending", false, DiscoveredPrinter::Txt::kPending},
      {"Raster_less", "Raster-less", true, DiscoveredPrinter::Txt::kIncompatible},
  });
  EXPECT_EQ(merged, (std::vector<PrintDestination>{{"Alpha", "alpha", false},
                                                   {"beta", "beta", false},
                                                   {"Mid Printer", "Mid_Printer", false},
                                                   {"Zeta", "zeta", true}}));
}

// cupsGetDests lets the printer replace the queue; a local queue keeps its place instead.
TEST_F(MergeDiscoveredTest, AQueueOfThePrintersNameKeepsThePrinterOut) {
  add_queue("office", "Office queue", true);
  // The names differ only in case and still count as the same. The queue also keeps its own
  // description and default flag, with nothing taken from the service.
  EXPECT_EQ(merge({listed("OFFICE", "Office Service")}),
            (std::vector<PrintDestination>{{"Office queue", "office", true}}));
}

TEST_F(MergeDiscoveredTest, ADnssdQueueKeepsItsPrinterOutUnlessThePrinterAddsIpps) {
  struct Row {
    const char* uri;
    bool printer_ipps;
    std::vector<PrintDestination> expected;
  };
  // The second row's queue already uses _ipps, so a printer offering it adds nothing. In the third
  // the printer does add it and takes over, described by the decoded service name, with %20 read
  // as a space, and not by "Advertised". The expected queue name is the same throughout, so only
  // the description shows which side won.
  const Row rows[] = {
      {"dnssd://Front%20Desk._ipp._tcp.local/?uuid=1", false, {{"My desk", "Front_Desk", false}}},
      {"dnssd://Front%20Desk._ipps._tcp.local/", true, {{"My desk", "Front_Desk", false}}},
      // The browse drops the queue and lists the printer, named after the URI's service.
      {"dnssd://Front%20Desk._ipp._tcp.local/", true, {{"Front Desk", "Front_Desk", false}}},
      // Without a domain libcups does not read the URI: the printer replaces the queue.
      {"dnssd://Front%20Desk._ipp._tcp/", false, {{"Advertised", "Front_Desk", false}}},
  };
  // Each row needs a list with just its own queue. After the free, the count and pointer must be
  // reset, or add_queue would build on released memory.
  for (const Row& row : rows) {
    cupsFreeDests(count_, dests_);
    count_ = 0;
    dests_ = nullptr;
    add_queue("Front_Desk", "My desk", false, row.uri);
    EXPECT_EQ(merge({listed("Front_Desk", "Advertised", row.printer_ipps)}), row.expected)
        << row.uri;
  }
}

TEST_F(MergeDiscoveredTest, APrinterNamedByTheDefaultIsTheDefault) {
  add_queue("labels", "Labels", true);
  struct Row {
    std::optional<std::string> user_default;
    std::vector<PrintDestination> expected;
  };
  // The user's default matches a printer without regard to case. "net/copy" names an instance, so
  // the plain printer is not marked. Marking "net" does not clear the flag on "labels", so two
  // entries can be defaults at once.
  const Row rows[] = {
      {std::nullopt, {{"Labels", "labels", true}, {"Net", "net", false}}},
      {"NET", {{"Labels", "labels", true}, {"Net", "net", true}}},
      {"net/copy", {{"Labels", "labels", true}, {"Net", "net", false}}},
  };
  for (const Row& row : rows) {
    cupsFreeDests(count_, dests_);
    count_ = 0;
    dests_ = nullptr;
    add_queue("labels", "Labels", true);
    EXPECT_EQ(merge({listed("net", "Net")}, SavedDestinations::read(row.user_default, {})),
              row.expected)
        << row.user_default.value_or("(none)");
  }
}

TEST_F(MergeDiscoveredTest, SavedOptionsApplyToAPrinter) {
  // Written before read() runs, since the file is read there. The saved printer-info then replaces
  // the description taken from the service name, while the queue name stays "net".
  quillmar::test_support::write_file(dir_ / "lpoptions", "Dest net printer-info=Renamed\n");
  auto saved = SavedDestinations::read(std::nullopt, {(dir_ / "lpoptions").string()});
  EXPECT_EQ(merge({listed("net", "Net")}, saved),
            (std::vector<PrintDestination>{{"Renamed", "net", false}}));
}

// With nothing to merge, the array passes through with its entry and flag unchanged.
TEST_F(MergeDiscoveredTest, NothingDiscoveredLeavesTheQueues) {
  add_queue("a", "A");
  EXPECT_EQ(merge({}), (std::vector<PrintDestination>{{"A", "a", false}}));
}

}  // namespace
}  // namespace quillmar::print
