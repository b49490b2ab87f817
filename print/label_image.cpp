/*
 * Puts label pixels into small PDFs, one image filling each page, without resampling them.
 * read_png_info reads what is needed from the start of a PNG, and fit_to_dots uses that to find a
 * media size and resolution whose dot grid the image fills. png_page_pdf then copies the PNG's
 * compressed rows into a one-page PDF, relying on the PngInfo for their layout, while
 * bitmap_pages_pdf compresses 1-bit bitmaps, one a page. Both end in image_pages_pdf, which
 * numbers the objects, and pdf_of, which records their offsets.
 */
#include "print/label_image.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quillmar::print {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

// The caller makes sure four bytes are there. They are read as unsigned because a plain char from
// 0x80 up may be negative and would spoil the higher bits.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         u[3];
}

// One chunk of a PNG: its type and data.
struct Chunk {
  std::string_view type;
  std::string_view data;
};

// Calls each(chunk) for every chunk in order until IEND or each returns false; false when
// the chunks run past the end of the bytes.
template <typename Each>
bool for_each_chunk(std::string_view png, Each&& each) {
  std::size_t at = kSignature.size();
  // 12 is a chunk's size without data: length, type and checksum, four bytes each. The checksum is
  // stepped over, not compared.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(png.data() + at);
    // The loop condition keeps this subtraction from wrapping; adding length to at instead could
    // overflow where size_t has 32 bits.
    if (length > png.size() - at - 12) return false;
    const Chunk chunk{png.substr(at + 4, 4), png.substr(at + 8, length)};
    // IEND itself is not passed to each.
    if (chunk.type == "IEND" || !each(chunk)) return true;
    at += 12 + length;
  }
  // Reached when the bytes end without an IEND, even if every chunk so far was whole.
  return false;
}

// Samples per pixel for a PNG colour type: grey, RGB, palette index, grey with alpha, RGB with
// alpha. 0 marks a type PNG does not define, which read_png_info refuses.
int channels_of(int color_type) {
  switch (color_type) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// One dot of slack either way, for programs that round a size to dots differently from dots().
bool near(int got, int want) { return got >= want - 1 && got <= want + 1; }

// A PDF of the objects given (1: catalog, 2: pages, 3: the page, then the rest), each the
// text between "N 0 obj" and "endobj".
std::string pdf_of(const std::vector<std::string>& objects) {
  // The four bytes above 127 in the second line tell tools that the file is binary, so that they
  // do not convert it as text.
  std::string pdf = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
  std::string xref = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char entry[24];
    // The offset is taken before the object is appended, so it points at "N 0 obj". An entry must
    // be exactly 20 bytes, which the space before the line feed completes.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // startxref needs the offset of the word "xref", so it is taken before the table is appended.
  const std::size_t at = pdf.size();
  pdf += xref + "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return pdf;
}

// Fixed notation, since PDF numbers have no exponent. Zeros at the end go, then a bare point:
// 288.0000 becomes "288" and 283.4600 becomes "283.46". The four decimals guarantee a point, which
// stops the loop before it eats zeros of the whole part.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", v);
  std::string s(text);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// One image: its dictionary's entries and its stream's data.
struct Image {
  std::string dictionary;
  // Only a view: the bytes must live until image_pages_pdf has copied them.
  std::string_view data;
};

// Pages of width x height points, each with one image over all of it; then the extra
// objects, numbered from 3 plus three a page.
std::string image_pages_pdf(const std::vector<Image>& images, double width_pt, double height_pt,
                            const std::vector<std::string>& extra = {}) {
  const std::string w = number(width_pt), h = number(height_pt);
  // An image is drawn in the unit square; the matrix scales that square to the whole page,
  // whatever the image's size in pixels.
  const std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q";
  // Object 2, the page tree, stays empty until the loop has collected the numbers of its pages.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (const Image& image : images) {
    // An object's number is its index plus one, so the three pushes below must keep their order:
    // page, image, content. The first page takes 3, 4 and 5, the second 6, 7 and 8.
    const std::size_t page = objects.size() + 1;
    if (!kids.empty()) kids += ' ';
    kids.append(std::to_string(page)).append(" 0 R");
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
                      "] /Resources << /XObject << /Im0 " + std::to_string(page + 1) +
                      " 0 R >> >> /Contents " + std::to_string(page + 2) + " 0 R >>");
    std::string stream = "<< /Type /XObject /Subtype /Image " + image.dictionary + " /Length " +
                         std::to_string(image.data.size()) + " >>\nstream\n";
    stream.append(image.data);
    stream += "\nendstream";
    objects.push_back(std::move(stream));
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(images.size()) + " >>";
  // Appended last so that the pages' numbers do not shift; after a single page the first extra
  // object is 6, the number png_page_pdf writes into its colour space.
  objects.insert(objects.end(), extra.begin(), extra.end());
  return pdf_of(objects);
}

// One page; the extra objects are 6, 7...
std::string image_page_pdf(const std::string& dictionary, std::string_view data, double width_pt,
                           double height_pt, const std::vector<std::string>& extra = {}) {
  return image_pages_pdf({Image{dictionary, data}}, width_pt, height_pt, extra);
}

// A PostScript calculator function (its domain, range and code) as a stream object.
std::string calculator(std::string_view domain, std::string_view range, std::string_view code) {
  return "<< /FunctionType 4 /Domain [" + std::string(domain) + "] /Range [" + std::string(range) +
         "] /Length " + std::to_string(code.size()) + " >>\nstream\n" + std::string(code) +
         "\nendstream";
}

std::string deflate_fast(const unsigned char* data, std::size_t size) {
  // compressBound gives the worst case, so the buffer is large enough; compress2 then replaces
  // capacity with the size really written, to which the string is cut.
  uLongf capacity = compressBound(static_cast<uLong>(size));
  std::string out(capacity, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &capacity, data, static_cast<uLong>(size),
                Z_BEST_SPEED) != Z_OK) {
    return {};
  }
  out.resize(capacity);
  return out;
}

}  // namespace

std::optional<PngInfo> read_png_info(std::string_view png) {
  // 25 bytes are the whole IHDR chunk: 8 of length and type, 13 of data, 4 of checksum. All the
  // fixed offsets into ihdr below rely on this.
  if (!png.starts_with(kSignature) || png.size() < kSignature.size() + 25) return std::nullopt;
  const char* ihdr = png.data() + kSignature.size();
  if (std::string_view(ihdr + 4, 4) != "IHDR" || be32(ihdr) != 13) return std::nullopt;
  PngInfo info;
  const std::uint32_t width = be32(ihdr + 8), height = be32(ihdr + 12);
  // Checked while still unsigned, so that the casts to int cannot overflow.
  if (width == 0 || height == 0 || width > 100000 || height > 100000) return std::nullopt;
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  info.bit_depth = static_cast<unsigned char>(ihdr[16]);
  info.color_type = static_cast<unsigned char>(ihdr[17]);
  info.interlaced = ihdr[20] != 0;
  // Bytes 18 and 19 are the compression and filter methods; PNG defines only 0 for each, and the
  // PDF's FlateDecode with PNG predictors matches just that.
  if (channels_of(info.color_type) == 0 || ihdr[18] != 0 || ihdr[19] != 0) return std::nullopt;
  // The chunks before the pixels; the bytes may end anywhere after the first IDAT begins.
  for (std::size_t at = kSignature.size(); at + 8 <= png.size();) {
    const std::uint32_t length = be32(png.data() + at);
    const std::string_view type = png.substr(at + 4, 4);
    // Tested before the length is, so the start of a file is enough even when its pixels are cut
    // off.
    if (type == "IDAT") return info;
    // The chunk's data and its checksum must both fit. The tests run in this order so that neither
    // subtraction wraps.
    if (type == "IEND" || length > png.size() - at - 8 || png.size() - at - 8 - length < 4) break;
    const std::string_view data = png.substr(at + 8, length);
    if (type == "tRNS") info.transparency = true;
    // Unit 1 means per metre. With unit 0 the chunk gives only the pixels' shape, so density stays
    // unset.
    if (type == "pHYs" && data.size() == 9 && data[8] == 1) {
      // Dots per metre, to the nearest dot per inch.
      auto dpi = [](std::uint32_t per_metre) {
        // 8000 dots per metre are 203.2 per inch, giving 203; 11811 give 300.
        return static_cast<int>(std::lround(per_metre * 0.0254));
      };
      info.density = Resolution{dpi(be32(data.data())), dpi(be32(data.data() + 4))};
    }
    at += 12 + length;
  }
  return std::nullopt;
}

int dots(int hundredths_of_mm, int dpi) {
  // 2540 hundredths of a millimetre make an inch: 100 mm at 203 dpi is 10000 * 203 / 2540 = 799.2,
  // so 799 dots. Working in double avoids int overflow and a truncated quotient.
  return static_cast<int>(std::lround(hundredths_of_mm * static_cast<double>(dpi) / 2540.0));
}

std::optional<DotsFit> fit_to_dots(const PngInfo& png, const std::vector<MediaSize>& sizes,
                                   const std::vector<Resolution>& resolutions,
                                   std::optional<std::string_view> wanted_media) {
  std::vector<Resolution> candidates;
  if (png.density) {
    // A PNG that states its density is tried at that one only, and fits nothing if the printer
    // lacks it. Otherwise the order of resolutions decides, then that of sizes: the first match
    // wins.
    candidates.push_back(*png.density);
  } else {
    candidates = resolutions;
  }
  for (const Resolution& r : candidates) {
    if (std::find(resolutions.begin(), resolutions.end(), r) == resolutions.end()) continue;
    for (const MediaSize& size : sizes) {
      if (wanted_media && size.media != *wanted_media) continue;
      const int w = dots(size.width, r.x), h = dots(size.height, r.y);
      // Upright is tested before turned, so an image that fits a nearly square size both ways is
      // not turned.
      if (near(png.width, w) && near(png.height, h)) return DotsFit{size, r, false};
      // Landscape, when the dots are square (a turned page keeps them on the grid).
      if (r.x == r.y && w != h && near(png.width, h) && near(png.height, w)) {
        return DotsFit{size, r, true};
      }
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> png_page_pdf(std::string_view png, const PngInfo& info,
                                                     double width_pt, double height_pt) {
  // Interlaced rows come in several passes of different widths, which a predictor with one fixed
  // /Columns cannot undo.
  if (info.interlaced) return std::unexpected(std::string("unreadable PNG: interlaced"));
  std::string idat;
  std::string_view palette, alpha;
  const bool whole = for_each_chunk(png, [&](const Chunk& chunk) {
    // The IDAT chunks are pieces of a single zlib stream, cut anywhere, so they are joined in
    // order before use.
    if (chunk.type == "IDAT") idat.append(chunk.data);
    if (chunk.type == "PLTE") palette = chunk.data;
    if (chunk.type == "tRNS") alpha = chunk.data;
    return true;
  });
  // Stricter than read_png_info, which accepts a cut file: here every chunk up to IEND must be
  // present.
  if (!whole || idat.empty()) {
    return std::unexpected(std::string("unreadable PNG: its chunks are cut short"));
  }
  const int channels = channels_of(info.color_type);
  const int depth = info.bit_depth;
  const std::string size = "/Width " + std::to_string(info.width) + " /Height " +
                           std::to_string(info.height) + " /Interpolate false";

  if (info.color_type == 3) {
    // A palette: its transparent entries are flattened onto white in the palette itself.
    if (palette.empty() || palette.size() % 3 != 0) {
      return std::unexpected(std::string("unreadable PNG: no palette"));
    }
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < palette.size(); ++i) {
      int v = static_cast<unsigned char>(palette[i]);
      const std::size_t entry = i / 3;
      // tRNS may list fewer entries than the palette has; the rest are opaque and keep their
      // colour.
      if (entry < alpha.size()) {
        const int a = static_cast<unsigned char>(alpha[entry]);
        // Blends with white, the 127 rounding to nearest: black at alpha 128 gives (0 + 255 * 127
        // + 127) / 255 = 127. Alpha 255 leaves v unchanged and alpha 0 gives 255.
        v = (v * a + 255 * (255 - a) + 127) / 255;
      }
      hex += kHex[v >> 4];
      hex += kHex[v & 15];
    }
    // /Indexed takes the highest index, not the count: 768 palette bytes are 256 colours, so 255.
    // The /DecodeParms must describe the PNG's rows exactly, or the reader looks for each row's
    // filter byte in the wrong place.
    const std::string dictionary =
        size + " /ColorSpace [/Indexed /DeviceRGB " + std::to_string(palette.size() / 3 - 1) +
        " <" + hex + ">] /BitsPerComponent " + std::to_string(depth) +
        " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 1 /BitsPerComponent " +
        std::to_string(depth) + " /Columns " + std::to_string(info.width) + " >>";
    return image_page_pdf(dictionary, idat, width_pt, height_pt);
  }

  // PNG's rows are what a FlateDecode stream with PNG predictors holds: copied as they are.
  const std::string rows = " /BitsPerComponent " + std::to_string(depth) +
                           " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
                           std::to_string(channels) + " /BitsPerComponent " +
                           std::to_string(depth) + " /Columns " + std::to_string(info.width) +
                           " >>";
  if (info.color_type == 0 || info.color_type == 2) {
    std::string dictionary =
        size + " /ColorSpace " + (info.color_type == 0 ? "/DeviceGray" : "/DeviceRGB") + rows;
    if (!alpha.empty()) {
      // The one transparent colour: a colour-key mask, which leaves the page white there.
      const std::size_t samples = info.color_type == 0 ? 1 : 3;
      // tRNS holds two bytes per sample, high byte first, whatever the bit depth.
      if (alpha.size() < samples * 2) {
        return std::unexpected(std::string("unreadable PNG: a short tRNS chunk"));
      }
      std::string mask;
      for (std::size_t c = 0; c < samples; ++c) {
        const std::string v = std::to_string((static_cast<unsigned char>(alpha[2 * c]) << 8) |
                                             static_cast<unsigned char>(alpha[2 * c + 1]));
        if (!mask.empty()) mask += ' ';
        // A colour-key mask takes a lowest and a highest value per sample; writing v twice masks
        // that value alone. White in 8-bit RGB becomes "255 255 255 255 255 255".
        mask.append(v).append(" ").append(v);
      }
      dictionary += " /Mask [" + mask + "]";
    }
    return image_page_pdf(dictionary, idat, width_pt, height_pt);
  }
  // Alpha: the samples with their alpha go as they are, in a colour space whose function
  // lays each on white (1 - a + a x for every colour x), so that nothing is decoded here.
  // Stack: x... a; n = 1 - a; each x' = x a + n; then x... a n dropped.
  const bool grey = info.color_type == 4;
  // Grey: "x a" becomes "x a n", the roll makes it "n x a", and mul and add leave x a + n; x 0.2
  // with a 0.5 gives 0.6. In colour each result pushed moves the inputs one deeper, which is why
  // the indexes for a and n grow. At the end "8 3 roll" puts the three results under the five old
  // values, which the five pops drop.
  const std::string function =
      grey ? calculator("0 1 0 1", "0 1", "{ dup 1 exch sub 3 1 roll mul add }")
           : calculator("0 1 0 1 0 1 0 1", "0 1 0 1 0 1",
                        "{ dup 1 exch sub 4 index 2 index mul 1 index add 4 index 3 index mul "
                        "2 index add 4 index 4 index mul 3 index add 8 3 roll pop pop pop pop "
                        "pop }");
  // The names listed must be as many as the samples per pixel in the rows, alpha included: two or
  // four. 6 0 R is the function passed as the extra object below.
  const std::string space = grey ? "[/DeviceN [/Grey /Alpha] /DeviceGray 6 0 R]"
                                 : "[/DeviceN [/Red /Green /Blue /Alpha] /DeviceRGB 6 0 R]";
  return image_page_pdf(size + " /ColorSpace " + space + rows, idat, width_pt, height_pt,
                        {function});
}

std::string bitmap_pages_pdf(const std::vector<Bitmap>& bitmaps, double width_pt,
                             double height_pt) {
  std::vector<std::string> data;
  // images holds views into these strings, so data must not reallocate: moving a short string
  // moves its bytes too and would leave its view dangling.
  data.reserve(bitmaps.size());
  std::vector<Image> images;
  for (const Bitmap& bitmap : bitmaps) {
    data.push_back(deflate_fast(bitmap.bits.data(), bitmap.bits.size()));
    // /Decode [1 0] turns DeviceGray round, so that a set bit prints black. PDF starts each row on
    // a new byte, so the bits must be packed that way.
    images.push_back({"/Width " + std::to_string(bitmap.width) + " /Height " +
                          std::to_string(bitmap.height) +
                          " /Interpolate false /ColorSpace /DeviceGray /BitsPerComponent 1"
                          " /Decode [1 0] /Filter /FlateDecode",
                      data.back()});
  }
  return image_pages_pdf(images, width_pt, height_pt);
}

}  // namespace quillmar::print
