// Label geometry through the running agent: the resolutions and media sizes of a real IPP
// printer (ippeveprinter) behind a driverless queue of a private scheduler, and what
// "scaling" and "orientation" do to the page that printer receives. It takes only PWG
// raster, so the scheduler's filters render every label, and the raster header and pixels
// of the document it kept tell the page size, resolution and where the ink went.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

using test_support::PrivateCups;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A one-page PDF of width x height points with a black inch square whose top-left corner
// lies a quarter inch from the page's top-left corner.
std::string label_pdf(int width, int height) {
  const std::string content = "0 g 18 " + std::to_string(height - 18 - 72) + " 72 72 re f";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
          std::to_string(height) + "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t at = pdf.size();
  return pdf + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) +
         "\n%%EOF\n";
}

// The first page of a PWG raster file: its header, and the box of its dark pixels.
struct Page {
  unsigned x_dpi = 0, y_dpi = 0;
  unsigned width_pt = 0, height_pt = 0;
  unsigned width = 0, height = 0;  // in pixels
  // Rows and columns of the dark pixels, first and last; all zero on a blank page.
  unsigned top = 0, bottom = 0, left = 0, right = 0;
};

std::optional<Page> read_first_page(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  std::optional<Page> out;
  cups_page_header2_t header;
  if (raster != nullptr && cupsRasterReadHeader2(raster, &header) != 0 &&
      header.cupsBitsPerColor == 8 &&
      (header.cupsColorSpace == CUPS_CSPACE_SW || header.cupsColorSpace == CUPS_CSPACE_SRGB)) {
    Page page{header.HWResolution[0], header.HWResolution[1], header.PageSize[0],
              header.PageSize[1],     header.cupsWidth,       header.cupsHeight};
    const unsigned channels = header.cupsBitsPerPixel / 8;
    std::vector<unsigned char> line(header.cupsBytesPerLine);
    bool any = false;
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      if (cupsRasterReadPixels(raster, line.data(), header.cupsBytesPerLine) == 0) break;
      for (unsigned x = 0; x < header.cupsWidth; ++x) {
        const unsigned char* pixel = line.data() + x * channels;
        if (*std::max_element(pixel, pixel + channels) >= 128) continue;
        if (!any) page.top = y, page.left = x, any = true;
        page.bottom = y;
        page.left = std::min(page.left, x);
        page.right = std::max(page.right, x);
      }
    }
    out = page;
  }
  if (raster != nullptr) cupsRasterClose(raster);
  ::close(fd);
  return out;
}

std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing>";
}

// A value in short: objects and arrays of integers and strings, without quotes.
std::string shown(const json::Value* value) {
  if (value == nullptr) return "<missing>";
  if (value->is_string()) return std::string(value->as_string());
  if (auto n = value->as_integer()) return std::to_string(*n);
  std::string out;
  if (value->is_array()) {
    for (const auto& v : value->as_array()) out += (out.empty() ? "" : ",") + shown(&v);
    return "[" + out + "]";
  }
  if (value->is_object()) {
    for (const auto& [key, v] : value->as_object()) {
      out += (out.empty() ? "" : ",") + std::string(key) + ":" + shown(&v);
    }
    return "{" + out + "}";
  }
  return value->describe();
}

class LabelGeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cups = PrivateCups::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
    ASSERT_TRUE(cups_->add_queue("raw", std::string("Raw Printer"), true));
    auto folder = cups_->add_ipp_printer("photo", "Photo Printer");
    ASSERT_TRUE(folder) << folder.error();
    documents_ = *folder;
    agent_ = std::make_unique<AgentProcess>(
        home_.path(), std::map<std::string, std::string>{{"CUPS_SERVER", cups_->server()},
                                                         {"TMPDIR", tmp_.path().string()}});
    fs::create_directories(agent_->data_dir());
    write_file(agent_->data_dir() / "pairing.json", R"({"code":"135790","paired":true})");
    agent_->start();
    ws_ = std::make_unique<WsClient>();
    token_ = token_of(ws_->request(R"({"type":"Pair","code":"135790"})"));
    ASSERT_FALSE(token_.empty());
  }

  std::string request(const std::string& type, const std::string& fields) {
    return ws_->request(R"({"type":")" + type + "\"" + fields + R"(,"session_token":")" + token_ +
                        "\"}");
  }

  // Prints the PDF on the photo printer with these keys and waits until the printer has the
  // whole document; its first page.
  std::optional<Page> print_and_read(const std::string& job_id, const std::string& pdf,
                                     const std::string& keys) {
    const std::string reply =
        request("Print", R"(,"job_id":")" + job_id +
                             R"(","printer":"Photo Printer","format":"pdf","data_base64":")" +
                             test_support::encode_base64(pdf) + "\"" + keys);
    EXPECT_EQ(reply, R"({"type":"Printed","job_id":")" + job_id + "\"}");
    // The scheduler completes a job once the printer has taken all of it.
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::string state;
    while (std::chrono::steady_clock::now() < end) {
      auto value = json::read(last_ = request("JobStatus", R"(,"job_id":")" + job_id + "\""));
      state = value ? text_of(*value, "state") : "";
      if (state == "completed" || state == "aborted" || state == "canceled") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state, "completed") << last_;
    // The printer numbers its documents 1, 2, ... in the order it received them.
    ++received_;
    for (const auto& entry : fs::directory_iterator(documents_)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(std::to_string(received_) + "-") && name.ends_with(".pwg")) {
        return read_first_page(entry.path());
      }
    }
    ADD_FAILURE() << "no document " << received_ << " in " << documents_;
    return std::nullopt;
  }

  std::unique_ptr<PrivateCups> cups_;
  std::string documents_;
  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<WsClient> ws_;
  std::string token_;
  std::string last_;
  int received_ = 0;
};

TEST_F(LabelGeometryTest, DetailsTellTheResolutionsAndMediaSizesThePrinterGave) {
  const std::string reply = request("ListPrinterDetails", "");
  auto details = json::read(reply);
  ASSERT_TRUE(details.has_value()) << reply;
  const json::Value* printers = details->find("printers");
  ASSERT_NE(printers, nullptr) << reply;
  const json::Value* photo = nullptr;
  const json::Value* raw = nullptr;
  for (const auto& p : printers->as_array()) {
    if (text_of(p, "queue") == "photo") photo = &p;
    if (text_of(p, "queue") == "raw") raw = &p;
  }
  ASSERT_NE(photo, nullptr) << reply;
  ASSERT_NE(raw, nullptr) << reply;

  // The queue made from what the printer said prints at 600 dpi, and says so.
  EXPECT_EQ(shown(photo->find("resolution_supported")), "[{x:600,y:600}]") << reply;
  EXPECT_EQ(shown(photo->find("resolution")), "{x:600,y:600}") << reply;

  // Each supported media with its size; the photo sizes are borderless, the office ones
  // have the printer's margins.
  const json::Value* sizes = photo->find("media_sizes");
  ASSERT_NE(sizes, nullptr) << reply;
  EXPECT_EQ(sizes->as_array().size(), photo->find("media_supported")->as_array().size());
  std::map<std::string, std::string> by_media;
  for (const auto& size : sizes->as_array()) by_media[text_of(size, "media")] = shown(&size);
  EXPECT_EQ(by_media["na_index-4x6_4x6in"],
            "{media:na_index-4x6_4x6in,width:10160,height:15240,"
            "margins:{top:0,right:0,bottom:0,left:0}}");
  EXPECT_TRUE(by_media["iso_a4_210x297mm"].starts_with(
      "{media:iso_a4_210x297mm,width:21000,height:29700,margins:{top:"))
      << by_media["iso_a4_210x297mm"];

  // A raw queue says nothing of either: the keys are left out, as before.
  EXPECT_EQ(raw->find("resolution"), nullptr) << reply;
  EXPECT_EQ(raw->find("resolution_supported"), nullptr) << reply;
  EXPECT_EQ(raw->find("media_sizes"), nullptr) << reply;
}

TEST_F(LabelGeometryTest, ScalingAndOrientationReachThePrinter) {
  // A 4x6 in label with media 4x6 and no scaling arrives at its own size: 288 x 432 points
  // at the queue's 600 dpi, the inch square an inch wide, a quarter inch from the corner.
  auto page = print_and_read("unscaled", label_pdf(288, 432),
                             R"(,"media":"na_index-4x6_4x6in","scaling":"none")");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->x_dpi, 600u);
  EXPECT_EQ(page->y_dpi, 600u);
  EXPECT_EQ(page->width_pt, 288u);
  EXPECT_EQ(page->height_pt, 432u);
  EXPECT_EQ(page->width, 2400u);
  EXPECT_EQ(page->height, 3600u);
  auto near = [](unsigned got, unsigned want) { return got + 2 >= want && got <= want + 2; };
  EXPECT_TRUE(near(page->top, 150) && near(page->bottom, 749)) << page->top << ".." << page->bottom;
  EXPECT_TRUE(near(page->left, 150) && near(page->right, 749)) << page->left << ".." << page->right;
  // The scheduler numbers this test's jobs 1, 2, ... as the printer does.
  auto attributes = cups_->job_attributes(1);
  EXPECT_EQ(attributes["print-scaling"], "none");
  EXPECT_EQ(attributes["media"], "na_index-4x6_4x6in");
  EXPECT_FALSE(attributes.contains("orientation-requested"));

  // A 6x4 in landscape label on the same media is turned a quarter: counter-clockwise for
  // landscape (its top-left corner comes to the bottom left), clockwise for
  // reverse-landscape (to the top right).
  struct Row {
    const char* orientation;
    unsigned top, left;  // where the square's top-left lands
  };
  const Row rows[] = {{"landscape", 2850, 150}, {"reverse-landscape", 150, 1650}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.orientation);
    page = print_and_read(row.orientation, label_pdf(432, 288),
                          std::string(R"(,"media":"na_index-4x6_4x6in","scaling":"none",)") +
                              R"("orientation":")" + row.orientation + "\"");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->width_pt, 288u);
    EXPECT_EQ(page->height_pt, 432u);
    EXPECT_TRUE(near(page->top, row.top) && near(page->bottom, row.top + 599))
        << page->top << ".." << page->bottom;
    EXPECT_TRUE(near(page->left, row.left) && near(page->right, row.left + 599))
        << page->left << ".." << page->right;
    attributes = cups_->job_attributes(received_);
    EXPECT_EQ(attributes["orientation-requested"], row.orientation);
    EXPECT_EQ(attributes["print-scaling"], "none");
  }
}

}  // namespace
}  // namespace quillmar::test_support
