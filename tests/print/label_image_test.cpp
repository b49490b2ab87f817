/*
 * Checks the way of a label image to the printer: reading a PNG's header, finding the media and
 * resolution it was drawn for, wrapping it in a PDF page, rendering PDF pages to black and white
 * dots, and packing such bitmaps into a PDF again. The inputs are built by hand, PNGs by make_png
 * and PDFs by pdf_of, so each expected dot or byte can be worked out from the test. image_streams
 * and inflated_idat undo the compression on either side, which lets a PDF's image be compared with
 * the PNG it came from. Two small tests on PPD text and base64 close the set.
 */
#include "print/label_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "print/device_label.h"
#include "print/render.h"

namespace quillmar::print {
namespace {

// PNG stores its integers with the highest byte first, whatever the byte order of the machine.
void append_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

// The length counts the data alone, while the CRC covers type and data, which is why those two are
// joined first. The type must have four characters, as exactly four are read from it.
void chunk(std::string& png, const char* type, const std::string& data) {
  append_be32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  append_be32(png, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A PNG of width x height pixels of the colour type, each row filtered with `filter`, its
// samples from sample(x, y, channel); pHYs at dpi when given; extra chunks before IDAT.
template <typename Sample>
std::string make_png(int width, int height, int color_type, int filter, Sample sample, int dpi = 0,
                     const std::string& extra = {}) {
  // Samples per pixel: 3 for RGB (2), 2 for grey with alpha (4), 4 for RGBA (6), and 1 for grey
  // (0) and palette (3).
  const int channels = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
  std::string raw;
  // PNG filters treat the row above the first one as all zero.
  std::vector<int> previous(static_cast<std::size_t>(width * channels), 0);
  for (int y = 0; y < height; ++y) {
    raw += static_cast<char>(filter);
    std::vector<int> row(static_cast<std::size_t>(width * channels));
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) row[x * channels + c] = sample(x, y, c);
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The neighbour is the same channel of the pixel before, so it lies `channels` samples back;
      // the first pixel has none and uses 0.
      const int left = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0;
      const int up = previous[i];
      // Covers filters 0 to 3 (none, Sub, Up, Average). A caller must stay within these, since any
      // other number would be written into the row without its prediction being applied.
      const int predictor = filter == 1   ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                                          : 0;
      // Differences wrap modulo 256, as PNG defines them: 0 after 255 is -255, stored as 1.
      raw += static_cast<char>((row[i] - predictor) & 0xff);
    }
    // Up and Average predict from the samples themselves, so the unfiltered row is kept, not the
    // bytes just written.
    previous = row;
  }
  // compressBound gives the worst case to allocate; compress2 then puts the real length in size,
  // and the string is cut to it.
  uLongf size = compressBound(raw.size());
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  deflated.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  append_be32(header, static_cast<std::uint32_t>(width));
  append_be32(header, static_cast<std::uint32_t>(height));
  header += static_cast<char>(8);
  header += static_cast<char>(color_type);
  // Compression method, filter method and interlacing, all 0; so the images made here are never
  // interlaced.
  header += std::string(3, '\0');
  chunk(png, "IHDR", header);
  if (dpi > 0) {
    std::string phys;
    // pHYs counts pixels per metre, rounded here to the nearest: 300 dpi is 300 / 0.0254 =
    // 11811.02, stored as 11811. The unit byte 1 after the two values says metre.
    append_be32(phys, static_cast<std::uint32_t>(dpi / 0.0254 + 0.5));
    append_be32(phys, static_cast<std::uint32_t>(dpi / 0.0254 + 0.5));
    phys += '\x01';
    chunk(png, "pHYs", phys);
  }
  png += extra;
  // Split in two, as encoders do for large images.
  const std::size_t half = deflated.size() / 2;
  chunk(png, "IDAT", deflated.substr(0, half));
  chunk(png, "IDAT", deflated.substr(half));
  chunk(png, "IEND", "");
  return png;
}

// Sizes are in hundredths of a millimetre: 10160 is 101.6 mm, or 4 inches. The second size has
// margins, but the fit expected below is to the whole sheet: 58.76 mm at 300 dpi is 694 dots.
const std::vector<MediaSize> kSizes = {
    {"na_index-4x6_4x6in", 10160, 15240, Margins{0, 0, 0, 0}},
    {"custom_58.76x101.6mm_58.76x101.6mm", 5876, 10160, Margins{593, 102, 152, 144}},
};
const std::vector<Resolution> kResolutions = {{203, 203}, {300, 300}};

TEST(ReadPngInfo, HeaderTransparencyAndDensity) {
  auto grey = [](int, int, int) { return 0; };
  auto info = read_png_info(make_png(7, 5, 6, 0, grey, 300));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 7);
  EXPECT_EQ(info->height, 5);
  EXPECT_EQ(info->color_type, 6);
  EXPECT_EQ(info->bit_depth, 8);
  EXPECT_FALSE(info->interlaced);
  EXPECT_FALSE(info->transparency);
  // The 11811 pixels per metre in the file are 299.9994 dpi, so the reader has to round to get 300
  // back.
  EXPECT_EQ(info->density, (Resolution{300, 300}));
  EXPECT_FALSE(read_png_info(make_png(7, 5, 0, 0, grey))->density);

  std::string trns;
  // One alpha entry for a palette image. No palette chunk is written, so the header information
  // must not depend on finding one.
  chunk(trns, "tRNS", std::string(1, '\0'));
  EXPECT_TRUE(read_png_info(make_png(2, 2, 3, 0, grey, 0, trns))->transparency);

  EXPECT_FALSE(read_png_info("GIF89a"));
  // Twenty bytes end right after the width: 8 of signature, 4 of length, 4 of type and 4 of width.
  EXPECT_FALSE(read_png_info(make_png(7, 5, 0, 0, grey).substr(0, 20)));
}

// One image and the fit expected for it. When media is empty, resolution and turned are not looked
// at.
struct FitRow {
  const char* name;
  int width, height;
  int dpi;  // in pHYs; 0 for none
  const char* wanted;
  const char* media;  // the fit, or "" for none
  int resolution;
  bool turned;
};

class FitToDots : public ::testing::TestWithParam<FitRow> {};

TEST_P(FitToDots, FindsTheSizeAndResolutionDrawnAt) {
  const FitRow& row = GetParam();
  PngInfo info;
  info.width = row.width;
  info.height = row.height;
  if (row.dpi > 0) info.density = Resolution{row.dpi, row.dpi};
  std::optional<std::string_view> wanted;
  // An empty name in the table means that no media was asked for, which is passed as no value, not
  // as an empty name.
  if (*row.wanted) wanted = row.wanted;
  auto fit = fit_to_dots(info, kSizes, kResolutions, wanted);
  if (!*row.media) {
    EXPECT_FALSE(fit) << fit->size.media;
    return;
  }
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->size.media, row.media);
  EXPECT_EQ(fit->resolution.x, row.resolution);
  EXPECT_EQ(fit->turned, row.turned);
}

// At 203 dpi the 4 x 6 inch media is 812 x 1218 dots. An image of 811 x 1219 is one dot off each
// way and still fits; 810 is two off and does not. A density in the file must agree with the
// match: 1200 x 1800 fits at 300 dpi, so a stated 203 leaves nothing. The names become part of the
// test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, FitToDots,
    ::testing::Values(
        FitRow{"FourBySixAt203", 812, 1218, 0, "", "na_index-4x6_4x6in", 203, false},
        FitRow{"FourBySixAt300", 1200, 1800, 0, "", "na_index-4x6_4x6in", 300, false},
        FitRow{"OneDotShortStillFits", 811, 1219, 0, "", "na_index-4x6_4x6in", 203, false},
        FitRow{"TwoDotsShortDoesNot", 810, 1218, 0, "", "", 0, false},
        FitRow{"Landscape", 1218, 812, 0, "", "na_index-4x6_4x6in", 203, true},
        FitRow{"DymoLabel", 694, 1200, 0, "", "custom_58.76x101.6mm_58.76x101.6mm", 300, false},
        FitRow{"DensityPicksTheResolution", 1200, 1800, 300, "", "na_index-4x6_4x6in", 300, false},
        FitRow{"DensityThatDisagreesFitsNothing", 1200, 1800, 203, "", "", 0, false},
        FitRow{"DensityThePrinterLacks", 2400, 3600, 600, "", "", 0, false},
        FitRow{"OtherMediaWantedFitsNothing", 812, 1218, 0, "custom_58.76x101.6mm_58.76x101.6mm",
               "", 0, false},
        FitRow{"WantedMediaFits", 812, 1218, 0, "na_index-4x6_4x6in", "na_index-4x6_4x6in", 203,
               false}),
    [](const auto& row) { return std::string(row.param.name); });

// The streams of the images in a PDF, in order, inflated.
std::vector<std::string> image_streams(const std::string& pdf) {
  std::vector<std::string> out;
  for (std::size_t at = pdf.find("/Subtype /Image"); at != std::string::npos;
       at = pdf.find("/Subtype /Image", at + 1)) {
    // The 7 skips the keyword and its newline; the newline before endstream is not part of the
    // data either.
    const std::size_t start = pdf.find("stream\n", at) + 7;
    const std::size_t end = pdf.find("\nendstream", start);
    // uncompress needs its room in advance, so an image may inflate to 1 MiB at most; a larger one
    // fails the check on Z_OK.
    std::string inflated(1 << 20, '\0');
    uLongf size = inflated.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                         reinterpret_cast<const Bytef*>(pdf.data() + start), end - start),
              Z_OK);
    inflated.resize(size);
    out.push_back(inflated);
  }
  return out;
}

// Gives the PNG's rows decompressed but still filtered, each with its filter byte in front, for
// comparison with what a PDF carries.
std::string inflated_idat(const std::string& png) {
  std::string idat;
  // Starts after the 8 byte signature. Each chunk takes 12 bytes beyond its data: length, type and
  // CRC.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const auto* u = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = (std::size_t{u[0]} << 24) | (u[1] << 16) | (u[2] << 8) | u[3];
    // The IDAT chunks are pieces of a single zlib stream, so they are joined before inflating; one
    // piece alone would not inflate.
    if (png.compare(at + 4, 4, "IDAT") == 0) idat += png.substr(at + 8, length);
    at += 12 + length;
  }
  std::string inflated(1 << 20, '\0');
  uLongf size = inflated.size();
  uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
             reinterpret_cast<const Bytef*>(idat.data()), idat.size());
  inflated.resize(size);
  return inflated;
}

// Opaque pixels go as PNG's own compressed rows, which the PDF image's PNG predictors read.
TEST(PngPagePdf, OpaquePixelsGoAsTheirOwnRows) {
  auto checker = [](int x, int y, int) { return (x + y) % 2 ? 0 : 255; };
  for (int type : {0, 2}) {
    SCOPED_TRACE(type);
    // Filter 1 makes the stored bytes differ from the samples, so the comparison below would
    // notice rows that had been decoded on the way.
    const std::string png = make_png(40, 30, type, 1, checker);
    auto info = read_png_info(png);
    ASSERT_TRUE(info);
    // 40 x 30 pixels on 9.6 x 7.2 points is 300 dpi: 40 / 300 * 72 = 9.6.
    auto pdf = png_page_pdf(png, *info, 9.6, 7.2);
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_NE(pdf->find("/MediaBox [0 0 9.6 7.2]"), std::string::npos) << *pdf;
    EXPECT_NE(pdf->find(std::string("/DecodeParms << /Predictor 15 /Colors ") +
                        (type == 0 ? "1" : "3") + " /BitsPerComponent 8 /Columns 40 >>"),
              std::string::npos)
        << *pdf;
    const auto streams = image_streams(*pdf);
    ASSERT_EQ(streams.size(), 1u);
    // Both sides are compared after inflating, filter bytes included: for grey that is 30 rows of
    // 1 + 40 bytes.
    EXPECT_EQ(streams[0], inflated_idat(png));
  }
}

// Alpha and transparent colours are laid on white by the PDF itself: rendered large (each
// pixel 10 x 10 dots), a pixel is black only where it is dark and mostly opaque.
TEST(PngPagePdf, TransparencyIsLaidOnWhiteByThePdf) {
  // Black at alpha 255, 200, 64 and 0, then white opaque.
  const int alphas[] = {255, 200, 64, 0, 255};
  // Black at alpha a on white comes out as grey 255 - a: alpha 200 gives 55, which prints black,
  // and alpha 64 gives 191, which stays white.
  const bool black[] = {true, true, false, false, false};
  auto rgba = [&](int x, int, int c) { return c < 3 ? (x == 4 ? 255 : 0) : alphas[x]; };
  auto grey_alpha = [&](int x, int, int c) { return c < 1 ? (x == 4 ? 255 : 0) : alphas[x]; };
  struct Case {
    const char* name;
    std::string png;
    const char* space;
  };
  const Case cases[] = {
      {"RGBA", make_png(5, 1, 6, 3, rgba),
       "[/DeviceN [/Red /Green /Blue /Alpha] /DeviceRGB 6 0 R]"},
      {"grey and alpha", make_png(5, 1, 4, 0, grey_alpha),
       "[/DeviceN [/Grey /Alpha] /DeviceGray 6 0 R]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = read_png_info(c.png);
    ASSERT_TRUE(info);
    auto pdf = png_page_pdf(c.png, *info, 50, 10);
    ASSERT_TRUE(pdf) << pdf.error();
    // The text includes the number of the object that turns the ink values into colour, so writing
    // the PDF's objects in another order fails here too.
    EXPECT_NE(pdf->find(c.space), std::string::npos) << *pdf;
    const auto streams = image_streams(*pdf);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0], inflated_idat(c.png));  // the pixels as they were, undecoded
    auto pages = render_pages(*pdf, {72, 72}, 50, 10);
    ASSERT_TRUE(pages) << pages.error();
    // Looks at the middle of each 10 dot square, away from edges where neighbouring pixels might
    // blend.
    for (int x = 0; x < 5; ++x) EXPECT_EQ((*pages)[0].black(x * 10 + 5, 5), black[x]) << x;
  }

  // A transparent colour (tRNS of a grey PNG: 0, that is black): a colour-key mask.
  std::string trns;
  // For a grey image tRNS holds one sample of two bytes, even at 8 bits per pixel.
  chunk(trns, "tRNS", std::string(2, '\0'));
  auto bars = [](int x, int, int) { return x % 2 ? 255 : 0; };
  const std::string keyed = make_png(4, 1, 0, 0, bars, 0, trns);
  auto info = read_png_info(keyed);
  ASSERT_TRUE(info);
  auto pdf = png_page_pdf(keyed, *info, 40, 10);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_NE(pdf->find("/Mask [0 0]"), std::string::npos) << *pdf;
  auto pages = render_pages(*pdf, {72, 72}, 40, 10);
  ASSERT_TRUE(pages) << pages.error();
  // Pixels 0 and 2 are black but masked out and pixels 1 and 3 are white, so nothing may print.
  // Without the mask the even ones would be black.
  for (int x = 0; x < 4; ++x) EXPECT_FALSE((*pages)[0].black(x * 10 + 5, 5)) << x;
}

// A PDF of one page of 10 x 10 points with the given content.
std::string pdf_of(const std::string& content, int size = 10) {
  // Object n is objects[n - 1]; the references in the text (2 0 R, 3 0 R, 4 0 R) depend on this
  // order.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(size) + " " +
          std::to_string(size) + "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < 4; ++i) {
    char entry[32];
    // The offset is taken before the object is appended. An xref entry must be exactly 20 bytes
    // long, which is why there is a space before the newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // startxref must give where the xref table begins, which is the length of the PDF before the
  // table is added.
  const std::size_t at = pdf.size();
  return pdf + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) +
         "\n%%EOF\n";
}

std::string row_of(const Bitmap& b, int y) {
  std::string out;
  for (int x = 0; x < b.width; ++x) out += b.black(x, y) ? '#' : '.';
  return out;
}

struct BarRow {
  const char* name;
  double x, width;  // in dots (72 dpi: points)
  const char* dots;
};

class RenderPages : public ::testing::TestWithParam<BarRow> {};

// A dot is black when the bar covers its centre: a 3-dot bar is 3 dots wherever it falls.
TEST_P(RenderPages, BarsSnapToWholeDotsByTheirCentres) {
  const BarRow& row = GetParam();
  char content[96];
  // At 72 dpi a point is a dot, so the table's numbers go into the page unchanged. The bar is as
  // tall as the page, so any row would do for the check.
  std::snprintf(content, sizeof content, "0 g %.3f 0 %.3f 10 re f", row.x, row.width);
  auto pages = render_pages(pdf_of(content), {72, 72}, 10, 10);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(row_of((*pages)[0], 5), row.dots);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RenderPages,
    ::testing::Values(BarRow{"OnTheGrid", 1.0, 3.0, ".###......"},
                      BarRow{"ThreeTenthsOff", 0.3, 3.0, "###......."},
                      BarRow{"SevenTenthsOff", 0.7, 3.0, ".###......"},
                      BarRow{"ABitWiderCoversAFourthCentre", 0.3, 3.4, "####......"},
                      BarRow{"ABitNarrowerStillThree", 1.0, 2.6, ".###......"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RenderPagesGeometry, APageIsCentredAndTurnedOntoTheMedia) {
  // A 10 x 10 point page with its top-left dot black, onto 14 x 10 landscape media at
  // 72 dpi: centred, 2 dots in from the left.
  auto pages = render_pages(pdf_of("0 g 0 9 1 1 re f"), {72, 72}, 14, 10);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(row_of((*pages)[0], 0), "..#...........");
  // A landscape page (20 x 10) on portrait media (10 x 20) is turned counter-clockwise: its
  // top-left corner comes to the bottom left.
  const std::string wide = [] {
    std::string pdf = pdf_of("0 g 0 9 1 1 re f", 10);
    // Old and new box are both 21 characters long, so the offsets in the xref table stay right.
    // The page is still 10 points high, so the square at y = 9 is still its top-left corner.
    const std::size_t box = pdf.find("/MediaBox [0 0 10 10]");
    std::string out = pdf.substr(0, box) + "/MediaBox [0 0 20 10]" + pdf.substr(box + 21);
    return out;
  }();
  pages = render_pages(wide, {72, 72}, 10, 20);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_TRUE((*pages)[0].black(0, 19));
  EXPECT_FALSE((*pages)[0].black(0, 0));
}

TEST(RenderPagesErrors, NameWhatCannotBeRendered) {
  auto not_pdf = render_pages("hello", {203, 203}, 10, 10);
  ASSERT_FALSE(not_pdf);
  EXPECT_TRUE(not_pdf.error().starts_with("cannot render the PDF for the printer: "))
      << not_pdf.error();
  // The second page's content names an operator that does not exist.
  std::string two = pdf_of("0 g 0 0 5 5 re f");
  const std::string kids = "/Kids [3 0 R] /Count 1";
  // Lists the same page object twice, which must give two pages.
  two.replace(two.find(kids), kids.size(), "/Kids [3 0 R 3 0 R] /Count 2");
  auto fine = render_pages(two, {72, 72}, 10, 10);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->size(), 2u);
  // The square before the unknown operator is valid, yet the whole call must fail instead of
  // returning a page drawn in part.
  auto damaged = render_pages(pdf_of("0 g 0 0 5 5 re f 1 2 3 nosuchop"), {72, 72}, 10, 10);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("cannot render page 1 of the PDF for the printer: "))
      << damaged.error();
}

TEST(BitmapPagesPdf, EachBitmapIsAPageOfItsDots) {
  // Rows are padded to whole bytes: 9 dots take 2 bytes, so 3 rows take 6. The highest bit is the
  // leftmost dot, which puts (8,2) in the top bit of byte 2 * 2 + 1 = 5.
  Bitmap a{9, 3, std::vector<std::uint8_t>(6, 0)};
  a.bits[0] = 0x80;  // (0,0)
  a.bits[5] = 0x80;  // (8,2)
  Bitmap b = a;
  b.bits[0] = 0x40;  // (1,0)
  const std::string pdf = bitmap_pages_pdf({a, b}, 9, 3);
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
  // In DeviceGray a 1 bit would be white; Decode [1 0] reverses that, so the bitmap's bits, where
  // 1 is black, can go in as they are.
  EXPECT_NE(pdf.find("/Width 9 /Height 3 /Interpolate false /ColorSpace /DeviceGray "
                     "/BitsPerComponent 1 /Decode [1 0]"),
            std::string::npos);
  const auto streams = image_streams(pdf);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0], std::string(a.bits.begin(), a.bits.end()));
  EXPECT_EQ(streams[1], std::string(b.bits.begin(), b.bits.end()));
}

// Only an explicit False counts: a missing keyword gives false, and so does one behind *%, which
// marks a PPD comment. Tabs and CRLF line ends must be accepted.
TEST(PpdLeavesCopiesToDriver, ReadsCupsManualCopies) {
  EXPECT_TRUE(ppd_leaves_copies_to_driver("*PPD-Adobe: \"4.3\"\n*cupsManualCopies: False\n"));
  EXPECT_TRUE(ppd_leaves_copies_to_driver("*PPD-Adobe: \"4.3\"\r\n*cupsManualCopies:\tFalse\r\n"));
  EXPECT_FALSE(ppd_leaves_copies_to_driver("*PPD-Adobe: \"4.3\"\n*cupsManualCopies: True\n"));
  EXPECT_FALSE(ppd_leaves_copies_to_driver("*PPD-Adobe: \"4.3\"\n"));
  EXPECT_FALSE(ppd_leaves_copies_to_driver("*%*cupsManualCopies: False\n"));
}

TEST(EncodeBase64, PadsAsTheStandardSays) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("h"), "aA==");
  EXPECT_EQ(encode_base64("hi"), "aGk=");
  EXPECT_EQ(encode_base64("hi!"), "aGkh");
  // The length is given because the text ends in a zero byte, which a plain literal would lose.
  // Bytes above 127 must be taken as unsigned: ff fe 00 splits into 63, 63, 56 and 0.
  EXPECT_EQ(encode_base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace quillmar::print
