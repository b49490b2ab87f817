// Labels on the label printers people have, through their real Debian drivers: CUPS's ZPL
// driver for a Zebra at 203 dpi, printer-driver-dymo for a LabelWriter 450 at 300 dpi and
// printer-driver-ptouch for a Brother QL-570 at 300 dpi, each queue of a private scheduler
// printing to the capture backend. What the printer would receive is decoded back to dots
// (support/label_printers.h); each decoder is first checked on a job of known dots.
//
// Each row prints one label through the agent and the same file through `lp`, and measures
// both: the label's size against the media, the border inside and centred, which way up it
// is, the barcode's module widths and that zbarimg reads its exact text. The agent's label
// must be right; lp's is reported beside it ("[ label    ]" lines, and the test's
// properties), with where the agent now does better than lp.
//
// With QUILLMAR_LABEL_PICTURES set to a folder, each row leaves there a PNG of the two
// labels side by side, dot for dot in the printer's frame (agent left, lp right): docs/labels
// holds them, made with QUILLMAR_LABEL_PICTURES=$PWD/docs/labels and the table's rows.
#include "support/label_printers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include "base/json.h"
#include "support/agent_process.h"
#include "support/base64_encode.h"
#include "support/private_cups.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quillmar::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One queue: its driver and the media its labels are printed on.
struct Queue {
  const char* name;
  Driver driver;
  const char* ppd;
  int dpi;
  const char* media;           // the PPD's name for it, as `lp -o media=` takes it
  double width_pt, height_pt;  // the media, as the PPD's PaperDimension gives it
  // Where the printer's frame starts on the page, in dots, and its size (0: varies): the
  // driver's printable window, which the known dots check. The QL feeds only the rows of
  // the PPD's printable area, from 35 dots below the top; its head's 720 dots start 13
  // dots left of the page.
  int window_x, window_y, window_w, window_h;
};

const Queue kZebra = {
    "zebra", Driver::kZpl, "drv:///sample.drv/zebra.ppd", 203, "w288h432", 288, 432, 0, 0,
    812,     1218};
// The LabelWriter feeds the whole label but prints from 70 dots below its top; its lines
// stop at their last black byte, so its frame has no fixed width.
const Queue kDymo = {
    "dymo", Driver::kDymo, "dymo:0/cups/model/lw450.ppd", 300, "w167h288", 166.56, 288, 17, 70,
    0,      1200};
const Queue kQl = {"ql",
                   Driver::kBrotherQl,
                   "ptouch:0/ppd/ptouch-driver/Brother-QL-570-ptouch-ql.ppd",
                   300,
                   "62x29mm",
                   176,
                   82,
                   13,
                   35,
                   720,
                   272};

int dots_of(double points, int dpi) { return static_cast<int>(std::lround(points * dpi / 72.0)); }

// The page of a queue's media with a frame and scattered dots, known dot by dot.
Dots known_dots(const Queue& q) {
  Dots page = Dots::blank(dots_of(q.width_pt, q.dpi), dots_of(q.height_pt, q.dpi));
  const int inset = 60;
  for (int x = inset; x < page.width - inset; ++x) {
    page.set(x, inset), page.set(x, page.height - inset - 1);
  }
  for (int y = inset; y < page.height - inset; ++y) {
    page.set(inset, y), page.set(page.width - inset - 1, y);
  }
  unsigned seed = 12345;
  for (int y = inset + 2; y < page.height - inset - 2; ++y) {
    for (int x = inset + 2; x < page.width - inset - 2; ++x) {
      seed = seed * 1103515245 + 12345;
      if ((seed >> 16) % 7 == 0) page.set(x, y);
    }
  }
  // The asymmetric mark: a block at the frame's top-left corner.
  for (int y = inset; y < inset + 12; ++y) {
    for (int x = inset; x < inset + 24; ++x) page.set(x, y);
  }
  return page;
}

class LabelPrinterTest : public ::testing::Test {
 protected:
  void start(const Queue& queue, const std::function<void(AgentProcess&)>& before_start = {}) {
    queue_ = &queue;
    auto cups = PrivateCups::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
    auto added = run_cups_script({"add-driver-queue", cups_->dir(), queue.name, queue.ppd,
                                  std::string("Label ") + queue.name});
    ASSERT_TRUE(added) << added.error();
    agent_ = start_printing_agent(home_.path(), cups_->server(), tmp_.path(), system_path(),
                                  before_start);
    ws_ = std::make_unique<WsClient>();
    token_ =
        token_of(ws_->request(std::string(R"({"type":"Pair","code":")") + kPairedCode + "\"}"));
    ASSERT_FALSE(token_.empty());
  }

  // The labels of the next job the printer receives.
  std::vector<Dots> next_labels() {
    auto job = cups_->wait_for_job_after(last_job_, 60s);
    if (!job) {
      ADD_FAILURE() << "no job reached the printer";
      return {};
    }
    last_job_ = job->job_id;
    last_bytes_ = job->bytes;
    auto labels = decode_job(queue_->driver, job->bytes);
    if (!labels) {
      ADD_FAILURE() << labels.error();
      return {};
    }
    return std::move(*labels);
  }

  // The labels of a Print (or PrintRaw) with these keys, through the agent.
  std::vector<Dots> agent_prints(const std::string& type, const std::string& format,
                                 const std::string& bytes, const std::string& keys = "") {
    const std::string job_id = "j" + std::to_string(++requests_);
    std::string request = R"({"type":")" + type + R"(","job_id":")" + job_id +
                          R"(","printer":"Label )" + queue_->name + "\"";
    if (!format.empty()) request += R"(,"format":")" + format + "\"";
    request += R"(,"data_base64":")" + encode_base64(bytes) + "\"" + keys +
               R"(,"session_token":")" + token_ + "\"}";
    const std::string reply = ws_->request(request);
    EXPECT_EQ(reply, R"({"type":"Printed","job_id":")" + job_id + "\"}");
    if (reply.find("Printed") == std::string::npos) return {};
    return next_labels();
  }

  // The labels of `lp` with these arguments and the file.
  std::vector<Dots> lp_prints(const std::string& bytes, const std::string& extension,
                              std::vector<std::string> args) {
    const fs::path file = tmp_.path() / ("lp-" + std::to_string(++requests_) + "." + extension);
    write_file(file, bytes);
    std::vector<std::string> argv = {"lp", "-h", cups_->server(), "-d", queue_->name};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file.string());
    std::string output;
    EXPECT_EQ(run_program(argv, &output), 0) << output;
    return next_labels();
  }

  // The page's dot under a dot of the printer's frame.
  static bool page_dot(const Dots& page, const Queue& q, int x, int y) {
    return page.at(x + q.window_x, y + q.window_y);
  }

  const Queue* queue_ = nullptr;
  std::unique_ptr<PrivateCups> cups_;
  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<WsClient> ws_;
  std::string token_;
  int last_job_ = 0;
  int requests_ = 0;
  std::string last_bytes_;
};

class DecoderTest : public LabelPrinterTest, public ::testing::WithParamInterface<const Queue*> {};

// The decoder reads the driver's output as the dots it was given: a PDF page of the media
// holding an image of known dots at the printer's resolution, which every driver here
// places dot for dot (through lp, so the agent plays no part).
TEST_P(DecoderTest, ReadsAJobOfKnownDotsDotForDot) {
  const Queue& q = *GetParam();
  ASSERT_NO_FATAL_FAILURE(start(q));
  const Dots page = known_dots(q);
  auto labels = lp_prints(dots_pdf(page, q.width_pt, q.height_pt), "pdf",
                          {"-o", std::string("media=") + q.media, "-o", "print-scaling=none"});
  ASSERT_EQ(labels.size(), 1u);
  const Dots& got = labels[0];
  const Box frame = black_box(got);
  // The frame is where the window says: its left and top lines where they fall in it.
  EXPECT_EQ(frame.left, 60 - q.window_x);
  EXPECT_EQ(frame.right, page.width - 61 - q.window_x);
  if (q.window_w > 0) {
    EXPECT_EQ(got.width, q.window_w);
  }
  EXPECT_EQ(got.height, q.window_h);
  int differing = 0, compared = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      const int px = x + q.window_x, py = y + q.window_y;
      if (px < 0 || py < 0 || px >= page.width || py >= page.height) continue;
      ++compared;
      if (got.at(x, y) != page.at(px, py)) ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << compared;
}

INSTANTIATE_TEST_SUITE_P(Drivers, DecoderTest, ::testing::Values(&kZebra, &kDymo, &kQl),
                         [](const auto& row) { return std::string(row.param->name); });

TEST_F(LabelPrinterTest, ZplFieldGraphicOfKnownDotsIsReadDotForDot) {
  ASSERT_NO_FATAL_FAILURE(start(kZebra));
  const Dots page = known_dots(kZebra);
  auto labels = lp_prints(zpl_of(page), "zpl", {"-o", "raw"});
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].width, page.width);
  EXPECT_EQ(labels[0].height, page.height);
  EXPECT_EQ(labels[0].black, page.black);
}

// The PDF renderer is a module, loaded at the first "device" render: the program links no
// poppler, and a bundle without the module answers such a render with an Error that says
// why, prints nothing, and prints on what needs no renderer.
TEST_F(LabelPrinterTest, WithoutTheRendererModuleADeviceRenderIsAnErrorAndNothingPrints) {
  TempDir dir;
  const fs::path bundle = dir.path() / "bundle";
  const std::string command = "cmake --install '" + std::string(QUILLMAR_BINARY_DIR) +
                              "' --prefix '" + bundle.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path modules = bundle / "lib" / "quillmar-agent";
  ASSERT_TRUE(fs::remove(modules / "libquillmar_render.so"));
  const fs::path program = bundle / "bin" / "quillmar_agent";
  std::string libraries;
  ASSERT_EQ(run_program({"ldd", program.string()}, &libraries), 0) << libraries;
  EXPECT_NE(libraries.find("libcups.so"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("poppler"), std::string::npos) << libraries;

  ASSERT_NO_FATAL_FAILURE(start(kZebra, [&](AgentProcess& agent) { agent.set_binary(program); }));
  const std::string pdf = dots_pdf(known_dots(kZebra), 288, 432);
  const std::string reply =
      ws_->request(R"({"type":"Print","job_id":"device","printer":"Label zebra","format":"pdf",)"
                   R"("media":"w288h432","render":"device","data_base64":")" +
                   encode_base64(pdf) + R"(","session_token":")" + token_ + "\"}");
  EXPECT_TRUE(reply.starts_with(R"({"type":"Error",)")) << reply;
  EXPECT_NE(reply.find(R"("message":"cannot render the PDF for the printer: the renderer is )"
                       R"(not available: libquillmar_render.so is not in )"),
            std::string::npos)
      << reply;
  // One line, with where it was looked for: the bundle's folder as it is now (its first start
  // moves it into a version folder beside the link).
  const std::string line =
      "quillmar-agent: cannot load the PDF renderer: libquillmar_render.so is not in \"";
  ASSERT_TRUE(agent_->wait_for_stderr(line)) << agent_->stderr_text();
  const std::string text = agent_->stderr_text();
  const std::string rest = text.substr(text.find(line));
  EXPECT_NE(rest.substr(0, rest.find('\n')).find("/lib/quillmar-agent\" or \""), std::string::npos)
      << text;

  // The first job the printer gets is the next one: the label above never reached it.
  const std::string raw = zpl_of(known_dots(kZebra));
  EXPECT_EQ(agent_prints("PrintRaw", "", raw).size(), 1u);
  EXPECT_EQ(last_bytes_, raw);
}

// ---- The table: queue x document ----

enum class Kind { kPdf, kPngAtDots, kPdfRenderedForDevice, kRaw, kTwoCopies };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::kPdf:
      return "PdfWithBarcodeAndBorder";
    case Kind::kPngAtDots:
      return "PngAtTheQueuesDots";
    case Kind::kPdfRenderedForDevice:
      return "PdfWithRenderDevice";
    case Kind::kRaw:
      return "RawInThePrintersLanguage";
    case Kind::kTwoCopies:
      return "TwoCopies";
  }
  return "";
}

constexpr char kText[] = "QM31-LABEL";
constexpr int kModule = 3;  // dots
constexpr int kBorder = 4;  // dots
constexpr int kMark = 24;   // dots

// What a web app draws for this queue: inside the printable area the printer reports for
// the media (margins from ListPrinterDetails), a border centred on the label, the mark at
// its top left and a barcode of 3-dot modules in the middle, every edge 0.3 dot off the
// dot grid, as a design in points or millimetres falls.
struct Drawn {
  LabelDesign design;
  int width = 0, height = 0;  // the media in dots
  int inset = 0;              // the border's outer edge from each side, in dots
  int bar_x = 0, bar_y = 0, bar_height = 0;
};

Drawn drawn_for(const Queue& q, int margin_dots) {
  Drawn d;
  d.width = dots_of(q.width_pt, q.dpi);
  d.height = dots_of(q.height_pt, q.dpi);
  d.inset = margin_dots + 8;
  int modules = 0;
  for (int w : code128_widths(kText)) modules += w;
  d.bar_height = std::min(120, d.height / 3);
  d.bar_x = (d.width - modules * kModule) / 2;
  d.bar_y = (d.height - d.bar_height) / 2;
  const double pt = 72.0 / q.dpi, off = 0.3;
  d.design = LabelDesign{.width = q.width_pt,
                         .height = q.height_pt,
                         .inset = (d.inset + off) * pt,
                         .border = kBorder * pt,
                         .mark = kMark * pt,
                         .text = kText,
                         .module = kModule * pt,
                         .bar_x = (d.bar_x + off) * pt,
                         .bar_y = (d.bar_y + off) * pt,
                         .bar_height = d.bar_height * pt};
  return d;
}

// What one printed label measures, in the page's dots.
struct Measured {
  int width = 0, height = 0;  // of the printer's frame
  Box border;                 // on the page
  bool border_whole = false;  // all four sides inside the frame
  int off_centre_x = 0, off_centre_y = 0;
  bool upright = false;            // the mark at the border's top left, nothing at its bottom right
  double widest_module_error = 0;  // dots, over every bar and space
  double bar_gain = 0;             // mean of bar minus design, dots
  std::string scanned;

  std::string summary() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%dx%d, border %d,%d..%d,%d (%s, off centre %d,%d), %s, modules within %.1f "
                  "dot (bars %+.2f), scans \"%s\"",
                  width, height, border.left, border.top, border.right, border.bottom,
                  border_whole ? "whole" : "cut", off_centre_x, off_centre_y,
                  upright ? "upright" : "not upright", widest_module_error, bar_gain,
                  scanned.c_str());
    return text;
  }
};

Measured measure(const Dots& label, const Queue& q, const Drawn& d) {
  Measured m;
  m.width = label.width;
  m.height = label.height;
  const Box box = black_box(label);
  if (box.left < 0) return m;
  m.border = {box.left + q.window_x, box.top + q.window_y, box.right + q.window_x,
              box.bottom + q.window_y};
  const int mid_x = (box.left + box.right) / 2, mid_y = (box.top + box.bottom) / 2;
  m.border_whole = label.at(box.left, mid_y) && label.at(box.right, mid_y) &&
                   label.at(mid_x, box.top) && label.at(mid_x, box.bottom) &&
                   m.border.left >= q.window_x && m.border.top >= q.window_y;
  m.off_centre_x = m.border.left - (d.width - 1 - m.border.right);
  m.off_centre_y = m.border.top - (d.height - 1 - m.border.bottom);
  // The mark's middle, and the same place at the opposite corner.
  const int in = kBorder + kMark;
  m.upright = label.at(box.left + in, box.top + in) && !label.at(box.right - in, box.bottom - in);
  // Along the barcode's middle row, inside the border.
  const int row = d.bar_y + d.bar_height / 2 - q.window_y;
  const std::vector<int> runs =
      runs_along(label, row, box.left + kBorder + 2, box.right - kBorder - 1);
  const std::vector<int> design = code128_widths(kText);
  if (runs.size() == design.size()) {
    double gain = 0;
    int bars = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const double error = runs[i] - design[i] * kModule;
      m.widest_module_error = std::max(m.widest_module_error, std::abs(error));
      if (i % 2 == 0) {
        gain += error;
        ++bars;
      }
    }
    m.bar_gain = gain / bars;
  } else {
    m.widest_module_error = 99;
  }
  auto scanned = zbar_decode(label);
  m.scanned = scanned ? *scanned : "(" + scanned.error() + ")";
  return m;
}

struct Row {
  const Queue* queue;
  Kind kind;
};

class LabelTableTest : public LabelPrinterTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The printable area the agent reports for the media, as the JS client's drawable rectangle
  // takes it: the largest margin in dots.
  int largest_margin(const Queue& q) {
    const std::string reply =
        ws_->request(R"({"type":"ListPrinterDetails","session_token":")" + token_ + "\"}");
    auto details = json::read(reply);
    EXPECT_TRUE(details) << reply;
    const int want_w = static_cast<int>(std::lround(q.width_pt * 2540 / 72.0));
    const int want_h = static_cast<int>(std::lround(q.height_pt * 2540 / 72.0));
    if (details) {
      for (const auto& printer : details->find("printers")->as_array()) {
        const json::Value* sizes = printer.find("media_sizes");
        if (sizes == nullptr) continue;
        for (const auto& size : sizes->as_array()) {
          const int w = static_cast<int>(*size.find("width")->as_integer());
          const int h = static_cast<int>(*size.find("height")->as_integer());
          const json::Value* margins = size.find("margins");
          if (std::abs(w - want_w) > 20 || std::abs(h - want_h) > 20 || margins == nullptr)
            continue;
          int largest = 0;
          for (const char* side : {"top", "right", "bottom", "left"}) {
            const int hundredths = static_cast<int>(*margins->find(side)->as_integer());
            largest = std::max(largest, static_cast<int>(std::ceil(hundredths * q.dpi / 2540.0)));
          }
          return largest;
        }
      }
    }
    ADD_FAILURE() << "no media of " << q.media << " with margins in " << reply;
    return 0;
  }

  void save_pictures(const std::string& row, const std::vector<Dots>& agent,
                     const std::vector<Dots>& lp) {
    const char* folder = std::getenv("QUILLMAR_LABEL_PICTURES");
    if (folder == nullptr || agent.empty() || lp.empty()) return;
    const Dots& a = agent[0];
    const Dots& b = lp[0];
    const int gap = 24;
    Dots both = Dots::blank(a.width + gap + b.width, std::max(a.height, b.height));
    for (int y = 0; y < both.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        if (a.at(x, y)) both.set(x, y);
      }
      for (int x = 0; x < b.width; ++x) {
        if (b.at(x, y)) both.set(a.width + gap + x, y);
      }
      // A grey gap would need grey: a thin rule marks it instead.
      both.set(a.width + gap / 2, y);
    }
    fs::create_directories(folder);
    write_file(fs::path(folder) / (row + ".png"), png_of(both, queue_->dpi));
  }
};

TEST_P(LabelTableTest, PrintsTheLabelAsDesigned) {
  const Queue& q = *GetParam().queue;
  const Kind kind = GetParam().kind;
  ASSERT_NO_FATAL_FAILURE(start(q));
  const Drawn d = drawn_for(q, largest_margin(q));
  const std::string media = std::string(R"(,"media":")") + q.media + "\"";
  const std::string pdf = label_pdf(d.design);
  // As a canvas exports it: RGBA, every pixel opaque, no pHYs.
  const std::string png = rgba_png_of(label_dots(d.design, q.dpi));

  std::vector<Dots> agent, lp;
  std::string sent_raw;
  switch (kind) {
    case Kind::kPdf:
      agent = agent_prints("Print", "pdf", pdf, media);
      lp = lp_prints(pdf, "pdf", {"-o", std::string("media=") + q.media});
      break;
    case Kind::kPngAtDots:
      // No media named: the PNG's size in pixels says which.
      agent = agent_prints("Print", "png", png);
      lp = lp_prints(png, "png", {"-o", std::string("media=") + q.media});
      break;
    case Kind::kPdfRenderedForDevice:
      agent = agent_prints("Print", "pdf", pdf, media + R"(,"render":"device")");
      lp = lp_prints(pdf, "pdf", {"-o", std::string("media=") + q.media});
      break;
    case Kind::kRaw:
      if (q.driver == Driver::kZpl) {
        sent_raw = zpl_of(label_dots(d.design, q.dpi));
      } else {
        // The printer's own language: what its driver made of the label drawn at its dots.
        agent_prints("Print", "png", png);
        sent_raw = last_bytes_;
      }
      agent = agent_prints("PrintRaw", "", sent_raw);
      EXPECT_EQ(last_bytes_, sent_raw) << "a raw job reaches the printer byte for byte";
      lp = lp_prints(sent_raw, "raw", {"-o", "raw"});
      break;
    case Kind::kTwoCopies:
      agent = agent_prints("Print", "pdf", pdf, media + R"(,"copies":2)");
      lp = lp_prints(pdf, "pdf", {"-o", std::string("media=") + q.media, "-n", "2"});
      break;
  }

  const std::size_t labels = kind == Kind::kTwoCopies ? 2 : 1;
  ASSERT_EQ(agent.size(), labels) << "labels the printer got from the agent";
  std::vector<Measured> measured;
  for (const Dots& label : agent) {
    const Measured m = measure(label, q, d);
    measured.push_back(m);
    SCOPED_TRACE("agent: " + m.summary());
    // The printer's frame: the media, where the driver prints all of it (±1 dot).
    if (q.window_w > 0) {
      EXPECT_NEAR(m.width, q.window_w, 1);
    }
    EXPECT_NEAR(m.height, q.window_h, 1);
    EXPECT_TRUE(m.border_whole);
    EXPECT_LE(std::abs(m.off_centre_x), 1);
    EXPECT_LE(std::abs(m.off_centre_y), 1);
    EXPECT_TRUE(m.upright);
    EXPECT_EQ(m.scanned, kText);
    // Drawn at the printer's dots, or rendered for them: every module as designed.
    if (kind == Kind::kPngAtDots || kind == Kind::kPdfRenderedForDevice || kind == Kind::kRaw) {
      EXPECT_LE(m.widest_module_error, 0.5);
    }
  }

  // The same file through lp, measured the same way, and where the agent does better.
  const Measured by_lp = lp.empty() ? Measured{} : measure(lp[0], q, d);
  std::string better;
  if (lp.size() < labels)
    better += " prints all " + std::to_string(labels) +
              " copies (lp: " + std::to_string(lp.size()) + ");";
  if (by_lp.widest_module_error > measured[0].widest_module_error + 0.5) {
    better += " keeps the modules (lp: off by up to " + std::to_string(by_lp.widest_module_error) +
              " dot);";
  }
  if (std::abs(by_lp.off_centre_x) > 1 || std::abs(by_lp.off_centre_y) > 1 || !by_lp.border_whole) {
    better += " keeps the border whole and centred;";
  }
  if (by_lp.scanned != kText) better += " scans (lp: " + by_lp.scanned + ");";
  std::printf("[ label    ] %s/%s\n  agent: %s\n  lp:    %s (%zu label(s))\n  agent better:%s\n",
              q.name, name_of(kind), measured[0].summary().c_str(), by_lp.summary().c_str(),
              lp.size(), better.empty() ? " no, the same" : better.c_str());
  RecordProperty("agent", measured[0].summary());
  RecordProperty("lp", by_lp.summary());
  RecordProperty("agent_better", better);
  save_pictures(std::string(q.name) + "-" + name_of(kind), agent, lp);
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const Queue* q : {&kZebra, &kDymo, &kQl}) {
    for (Kind kind : {Kind::kPdf, Kind::kPngAtDots, Kind::kPdfRenderedForDevice, Kind::kRaw,
                      Kind::kTwoCopies}) {
      rows.push_back({q, kind});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(QueueByDocument, LabelTableTest, ::testing::ValuesIn(all_rows()),
                         [](const auto& row) {
                           return std::string(row.param.queue->name) + "_" +
                                  name_of(row.param.kind);
                         });

}  // namespace
}  // namespace quillmar::test_support
