/*
 * Turns print jobs back into dots and draws test labels, so that a test can compare what a printer
 * would print with what was meant. decode_job() picks one of three decoders, each of which walks
 * the bytes with a position `at`, keeps the printer state the commands set, and adds a picture
 * whenever the job ends a label. In the other direction a LabelDesign becomes a PDF or dots, and
 * dots become PNG, PDF or ZPL. Both drawings take their bars from code128_widths(), while
 * black_box(), runs_along() and zbar_decode() measure or read a picture.
 */
#include "support/label_printers.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "print/label_image.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

// std::unexpected converts to std::expected of any value type, so functions with different results
// can share this.
std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

// ---- ZPL ----

// One line of a ZPL graphic in hex with ZPL's compression, appended to `row` (bytes).
// Counts G..Y are 1..19 and g..z 20..400 in twenties, added up, before a hex digit; ","
// ends the line with zeros, "!" with ones, and ":" repeats the line before.
std::expected<std::size_t, std::string> zpl_graphic(std::string_view data, int bytes_per_row,
                                                    int rows, Dots& out) {
  out = Dots::blank(bytes_per_row * 8, rows);
  // One entry per hex digit, so two per byte. `previous` starts as zeros, which makes a ":" on the
  // first line a blank line.
  std::vector<int> line, previous(bytes_per_row * 2, 0);
  std::size_t at = 0;
  int count = 0, y = 0;
  auto finish = [&](int fill) {
    while (static_cast<int>(line.size()) < bytes_per_row * 2) line.push_back(fill);
    for (int n = 0; n < bytes_per_row * 2; ++n) {
      // The high bit of a digit is its leftmost dot: an 8 as the second digit (n = 1) sets x = 4.
      for (int b = 0; b < 4; ++b) {
        if ((line[n] >> (3 - b)) & 1) out.set(n * 4 + b, y);
      }
    }
    previous = line;
    line.clear();
    ++y;
  };
  for (; at < data.size() && y < rows; ++at) {
    const char c = data[at];
    if (c == '^' || c == '~') break;
    if (c >= 'G' && c <= 'Y') {
      // Counts add up until a digit uses them: "gK5" is 20 + 5, so 25 fives.
      count += c - 'G' + 1;
    } else if (c >= 'g' && c <= 'z') {
      count += (c - 'g' + 1) * 20;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      const int v = c <= '9' ? c - '0' : c - 'A' + 10;
      for (int n = 0; n < std::max(count, 1); ++n) line.push_back(v);
      count = 0;
      if (static_cast<int>(line.size()) > bytes_per_row * 2) return fail("ZPL line too long");
      // A line that its digits fill ends here without a "," and the next character belongs to the
      // next line. A comma straight after it would therefore make one more, blank line.
      if (static_cast<int>(line.size()) == bytes_per_row * 2) finish(0);
    } else if (c == ',') {
      finish(0);
    } else if (c == '!') {
      finish(15);
    } else if (c == ':') {
      if (!line.empty()) return fail("ZPL ':' inside a line");
      line = previous;
      // The copied line is already full, so the fill value has no effect; finish() draws it and
      // keeps it as `previous` for a further ":".
      finish(0);
    } else if (c != '\n' && c != '\r' && c != ' ') {
      return fail(std::string("unexpected ZPL graphic character '") + c + "'");
    }
  }
  if (y != rows) return fail("ZPL graphic cut short at row " + std::to_string(y));
  return at;
}

// Moves `at` past the digits and leaves it on the character after them, which the callers step
// over themselves. Without a digit the result is 0 and `at` stays put.
int number_at(std::string_view text, std::size_t& at) {
  int v = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') v = v * 10 + (text[at++] - '0');
  return v;
}

// Looks for the known commands at each position and passes over anything else one character at a
// time, so unknown commands and line breaks are ignored. A graphic from ~DG outlives the formats
// and waits in `stored` until an ^XG takes it, while ^GFA draws straight into the current label.
// Only ^XZ adds labels to the result, so a format without a graphic gives none.
std::expected<std::vector<Dots>, std::string> decode_zpl(std::string_view zpl) {
  std::vector<Dots> labels;
  std::optional<Dots> stored;  // the last ~DG graphic
  std::optional<Dots> label;   // the format being read
  int copies = 1, origin_x = 0, origin_y = 0, width = 0;
  for (std::size_t at = 0; at < zpl.size();) {
    if (zpl.substr(at).starts_with("~DG")) {
      // ~DGd:name.GRF,total,bytes_per_row,data
      std::size_t comma = zpl.find(',', at);
      if (comma == std::string_view::npos) return fail("~DG without sizes");
      at = comma + 1;
      const int total = number_at(zpl, at);
      ++at;
      const int per_row = number_at(zpl, at);
      ++at;
      if (per_row <= 0) return fail("~DG with no bytes per row");
      Dots graphic;
      // The row count follows from the sizes: a total of 60 with 30 bytes per row is 2 rows.
      auto used = zpl_graphic(zpl.substr(at), per_row, total / per_row, graphic);
      if (!used) return std::unexpected(used.error());
      at += *used;
      stored = std::move(graphic);
    } else if (zpl.substr(at).starts_with("^XA")) {
      label.reset();
      copies = 1;
      width = 0;
      at += 3;
    } else if (zpl.substr(at).starts_with("^PW")) {
      at += 3;
      width = number_at(zpl, at);
    } else if (zpl.substr(at).starts_with("^FO")) {
      at += 3;
      origin_x = number_at(zpl, at);
      ++at;
      origin_y = number_at(zpl, at);
    } else if (zpl.substr(at).starts_with("^XG")) {
      if (!stored) return fail("^XG before any ~DG");
      label = *stored;
      at += 3;
    } else if (zpl.substr(at).starts_with("^GFA,")) {
      // ^GFA,total,total,bytes_per_row,data placed at the field origin.
      at += 5;
      const int total = number_at(zpl, at);
      ++at;
      number_at(zpl, at);
      ++at;
      const int per_row = number_at(zpl, at);
      ++at;
      if (per_row <= 0) return fail("^GF with no bytes per row");
      Dots graphic;
      auto used = zpl_graphic(zpl.substr(at), per_row, total / per_row, graphic);
      if (!used) return std::unexpected(used.error());
      at += *used;
      // The picture reaches from the label's corner to the far edge of the graphic: a 16 by 8
      // graphic at ^FO10,5 gives 26 by 13 dots, the graphic starting at (10, 5).
      Dots placed = Dots::blank(origin_x + graphic.width, origin_y + graphic.height);
      for (int y = 0; y < graphic.height; ++y) {
        for (int x = 0; x < graphic.width; ++x) {
          if (graphic.at(x, y)) placed.set(origin_x + x, origin_y + y);
        }
      }
      label = std::move(placed);
    } else if (zpl.substr(at).starts_with("^PQ")) {
      at += 3;
      copies = number_at(zpl, at);
    } else if (zpl.substr(at).starts_with("^XZ")) {
      at += 3;
      if (label) {
        // Graphics are whole bytes wide, so they can be wider than the label. Dots from column ^PW
        // on are dropped; a width of 0 means that the format had no ^PW.
        if (width > 0 && width < label->width) {
          Dots cut = Dots::blank(width, label->height);
          for (int y = 0; y < label->height; ++y) {
            for (int x = 0; x < width; ++x) {
              if (label->at(x, y)) cut.set(x, y);
            }
          }
          label = std::move(cut);
        }
        // A ^PQ3 adds the same picture three times, as three labels.
        for (int n = 0; n < copies; ++n) labels.push_back(*label);
      }
      label.reset();
    } else {
      ++at;
    }
  }
  return labels;
}

// ---- LabelWriter ----

std::expected<std::vector<Dots>, std::string> decode_dymo(std::string_view b) {
  // Bytes per line, dot tab and label length hold until a command changes them, also across
  // labels; only `lines` is emptied when a label ends.
  std::vector<Dots> labels;
  std::vector<std::vector<std::uint8_t>> lines;  // the dots of each line fed
  int dot_tab = 0, per_line = 0, length = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  auto finish = [&] {
    int width = 0;
    for (const auto& l : lines) width = std::max<int>(width, static_cast<int>(l.size()));
    // The label is as high as the length set with ESC L or the lines fed, whichever is more, so a
    // short picture on a long label keeps its white rest. Lines may differ in length; the widest
    // sets the width.
    Dots label = Dots::blank(width, std::max<int>(length, static_cast<int>(lines.size())));
    for (std::size_t y = 0; y < lines.size(); ++y) {
      for (std::size_t x = 0; x < lines[y].size(); ++x) {
        if (lines[y][x]) label.set(static_cast<int>(x), static_cast<int>(y));
      }
    }
    labels.push_back(std::move(label));
    lines.clear();
  };
  for (std::size_t at = 0; at < b.size();) {
    const unsigned char c = byte(at);
    if (c == 0x16 || c == 0x17) {
      // The tab is counted in bytes and stays white at the left: with a tab of 1 and 2 bytes per
      // line, the line has 24 dots and the data starts at dot 8.
      std::vector<std::uint8_t> line(static_cast<std::size_t>(dot_tab + per_line) * 8, 0);
      std::size_t x = static_cast<std::size_t>(dot_tab) * 8;
      ++at;
      if (c == 0x16) {
        if (at + per_line > b.size()) return fail("SYN line cut short");
        for (int n = 0; n < per_line; ++n, ++at) {
          for (int bit = 0; bit < 8; ++bit) line[x++] = (byte(at) >> (7 - bit)) & 1;
        }
      } else {
        // Runs: the high bit the colour, the rest the length less one.
        while (x < line.size()) {
          if (at >= b.size()) return fail("ETB line cut short");
          // For example, 0x87 is 8 black dots (7 + 1) and 0x07 is 8 white ones. The runs must end
          // exactly at the end of the line.
          const unsigned char run = byte(at++);
          for (int n = 0; n <= (run & 0x7f); ++n) {
            if (x >= line.size()) return fail("ETB run past the line");
            line[x++] = run >> 7;
          }
        }
      }
      lines.push_back(std::move(line));
      continue;
    }
    if (c != 0x1b) return fail("unexpected LabelWriter byte " + std::to_string(c));
    // A lone ESC as the last byte ends the job quietly; lines already read still become a label
    // below.
    if (at + 1 >= b.size()) break;
    const unsigned char command = byte(at + 1);
    at += 2;
    switch (command) {
      case 0x1b:
        // Steps back onto the second ESC, since it may open the next command. A run of ESC bytes
        // is thus used up one by one, and the last one goes with the letter after it.
        at -= 1;
        break;  // synchronisation
      case 'B':
        dot_tab = byte(at++);
        break;
      case 'D':
        per_line = byte(at++);
        break;
      case 'L':
        // High byte first: 0x03 0x20 is 800 lines.
        length = (byte(at) << 8) | byte(at + 1);
        at += 2;
        break;
      case 'f': {
        const int n = byte(at + 1);
        at += 2;
        // Empty lines add height to the label but no width. The count is the second parameter
        // byte; the first is passed over.
        for (int i = 0; i < n; ++i) lines.emplace_back();
        break;
      }
      case 'Q':
        at += 2;
        break;
      case 'E':
      case 'G':
        // A short feed between labels, a long one after the last: each ends a label.
        if (!lines.empty()) finish();
        break;
      case 'h':
      case 'i':
      case 'c':
      case 'd':
      case 'e':
      case 'g':
      case 'y':
      case 'z':
      case '@':
      case 'A':
      case '*':
      case 'q':
      case 'n':
        break;
      default:
        // How many parameter bytes to pass over is known just for the commands above, so reading
        // on after another one could take its parameters for commands.
        return fail("unknown LabelWriter command ESC " + std::to_string(command));
    }
  }
  // A job that stops without a last feed still gives its final label.
  if (!lines.empty()) finish();
  return labels;
}

// ---- Brother QL ----

std::expected<std::vector<Dots>, std::string> decode_ql(std::string_view b) {
  std::vector<Dots> labels;
  std::vector<std::vector<std::uint8_t>> lines;
  bool packbits = false;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  // The width comes from the longest line, at 8 dots a byte, and the picture is mirrored against
  // it. With 90 bytes the width is 720: the top bit of the first byte lands at x = 719, the lowest
  // bit of the last byte at x = 0.
  auto finish = [&] {
    int width = 0;
    for (const auto& l : lines) width = std::max<int>(width, static_cast<int>(l.size()) * 8);
    Dots label = Dots::blank(width, static_cast<int>(lines.size()));
    for (std::size_t y = 0; y < lines.size(); ++y) {
      for (std::size_t n = 0; n < lines[y].size(); ++n) {
        for (int bit = 0; bit < 8; ++bit) {
          // The head prints each line from its last dot to its first.
          if ((lines[y][n] >> (7 - bit)) & 1) {
            label.set(width - 1 - static_cast<int>(n * 8 + bit), static_cast<int>(y));
          }
        }
      }
    }
    labels.push_back(std::move(label));
    lines.clear();
  };
  // Zero bytes are accepted only here, before the first command; a zero where a later command
  // should start is an error.
  std::size_t at = 0;
  while (at < b.size() && byte(at) == 0) ++at;  // the invalidate run
  while (at < b.size()) {
    const unsigned char c = byte(at);
    if (c == 0x1b) {
      if (at + 1 >= b.size()) return fail("ESC at the end");
      const unsigned char command = byte(at + 1);
      at += 2;
      if (command == '@') continue;
      if (command != 'i') return fail("unknown QL command ESC " + std::to_string(command));
      const unsigned char sub = byte(at++);
      // Parameters are passed over unread, so each length has to be right: one byte too few, and
      // the rest of a parameter would be read as the next command. ESC i z, for instance, takes 10
      // bytes after its 3.
      switch (sub) {
        case 'z':
          at += 10;
          break;
        case 'd':
          at += 2;
          break;
        case 'M':
        case 'K':
        case 'a':
        case 'A':
        case 'R':
        case '!':
          at += 1;
          break;
        case 'S':
          break;
        default:
          return fail("unknown QL command ESC i " + std::to_string(sub));
      }
    } else if (c == 'M') {
      // Holds for the raster lines that follow, until another "M" changes it.
      packbits = byte(at + 1) == 0x02;
      at += 2;
    } else if (c == 'g') {
      // The byte after "g" is passed over and the next one is the number of data bytes, as sent
      // and not as unpacked.
      const std::size_t n = byte(at + 2);
      at += 3;
      if (at + n > b.size()) return fail("QL line cut short");
      std::vector<std::uint8_t> line;
      if (!packbits) {
        line.assign(b.begin() + at, b.begin() + at + n);
      } else {
        for (std::size_t i = at; i < at + n;) {
          // A signed count byte: 0x02 means that the next 3 bytes are taken as they are, 0xFE (-2)
          // that the next byte is repeated 3 times, and -128 stands for nothing.
          const auto k = static_cast<signed char>(byte(i++));
          if (k >= 0) {
            for (int j = 0; j <= k && i < at + n; ++j) line.push_back(byte(i++));
          } else if (k != -128) {
            for (int j = 0; j < 1 - k; ++j) line.push_back(byte(i));
            ++i;
          }
        }
      }
      at += n;
      lines.push_back(std::move(line));
    } else if (c == 'Z') {
      // A blank line is stored as 90 zero bytes, so it counts for the width: a label that has one
      // is at least 720 dots wide.
      lines.emplace_back(90, 0);
      ++at;
    } else if (c == 0x0c || c == 0x1a) {
      // Ends a label even when it has no lines, so each of these bytes adds one entry to the
      // result.
      finish();
      ++at;
    } else {
      return fail("unexpected QL byte " + std::to_string(c));
    }
  }
  if (!lines.empty()) finish();
  return labels;
}

// ---- Pictures ----

constexpr const char* kCode128[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

// Fixed notation with three decimals, because PDF numbers have no exponent form: 0.5 becomes
// "0.500".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// PNG stores its integers with the high byte first: 13 becomes 00 00 00 0D.
void append_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

// The length counts the data alone, but the checksum covers type and data together. An empty chunk
// such as IEND has length 0 and still a checksum over its four letters.
void append_chunk(std::string& png, const char* type, const std::string& data) {
  append_be32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  append_be32(png, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// ZPL's compressed hex of one line of nibbles.
std::string zpl_line(const std::vector<int>& nibbles) {
  std::string out;
  std::size_t i = 0;
  // Trailing zeros end with ",".
  std::size_t end = nibbles.size();
  while (end > 0 && nibbles[end - 1] == 0) --end;
  while (i < end) {
    std::size_t j = i;
    while (j < end && nibbles[j] == nibbles[i]) ++j;
    int count = static_cast<int>(j - i);
    while (count > 1) {
      if (count >= 20) {
        const int twenties = std::min(count / 20, 20);
        out += static_cast<char>('g' + twenties - 1);
        count -= twenties * 20;
      } else {
        out += static_cast<char>('G' + count - 1);
        count = 0;
      }
    }
    out += "0123456789ABCDEF"[nibbles[i]];
    i = j;
  }
  // Written only when zeros were cut off, because zpl_graphic() would read a comma after a full
  // line as one more blank line. A line of zeros is just ",".
  if (end < nibbles.size()) out += ',';
  return out;
}

}  // namespace

// The edges are inclusive, and a negative left or top means that none has been found yet. Rows are
// visited from the top, so the first black dot fixes `top` and the last one `bottom`. Black dots
// at (3, 2) and (7, 5) give left 3, top 2, right 7, bottom 5. Without a black dot the Box is
// returned as constructed.
Box black_box(const Dots& dots) {
  Box box;
  for (int y = 0; y < dots.height; ++y) {
    for (int x = 0; x < dots.width; ++x) {
      if (!dots.at(x, y)) continue;
      if (box.left < 0 || x < box.left) box.left = x;
      if (box.top < 0) box.top = y;
      box.right = std::max(box.right, x);
      box.bottom = y;
    }
  }
  return box;
}

std::expected<std::vector<Dots>, std::string> decode_job(Driver driver, std::string_view bytes) {
  switch (driver) {
    case Driver::kZpl:
      return decode_zpl(bytes);
    case Driver::kDymo:
      return decode_dymo(bytes);
    case Driver::kBrotherQl:
      return decode_ql(bytes);
  }
  return fail("no such driver");
}

// Widths in modules, bar and space in turn, starting and ending with a bar: six for each symbol
// and seven for the stop. Characters must be ASCII 32 to 127, because the code less 32 is the
// index into kCode128. The check value adds each value times its position to the start value,
// modulo 103: for "AB" that is 104 + 33 * 1 + 34 * 2 = 205, so 102.
std::vector<int> code128_widths(std::string_view text) {
  std::vector<int> values = {104};  // Start B
  for (char c : text) values.push_back(c - 32);
  int check = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) check += values[i] * static_cast<int>(i);
  values.push_back(check % 103);
  values.push_back(106);
  std::vector<int> out;
  for (int v : values) {
    for (const char* p = kCode128[v]; *p; ++p) out.push_back(*p - '0');
  }
  return out;
}

// Lengths in dots of the black and white runs of row `y`, from x0 up to but not including x1,
// without the white at either end. Two white, three black, one white, two black and four white
// dots give {3, 1, 2}, which lines up entry by entry with code128_widths(). A row without black
// gives an empty list.
std::vector<int> runs_along(const Dots& dots, int y, int x0, int x1) {
  std::vector<int> out;
  int x = x0;
  while (x < x1 && !dots.at(x, y)) ++x;
  while (x < x1) {
    const bool colour = dots.at(x, y);
    int n = 0;
    while (x < x1 && dots.at(x, y) == colour) ++x, ++n;
    if (x >= x1 && !colour) break;  // the quiet zone after the last bar
    out.push_back(n);
  }
  return out;
}

std::string label_pdf(const LabelDesign& d) {
  // The design measures from the top, PDF from the bottom of the page.
  auto y = [&](double top) { return d.height - top; };
  std::string c = "0 g\n";
  // Border: a stroked rectangle whose outer edge is the inset.
  const double half = d.border / 2;
  // A stroke lies half on each side of its path, hence the shift by half a border: with an inset
  // of 5 and a border of 2 the path runs at 6 and the ink covers 5 to 7.
  c += number(d.border) + " w " + number(d.inset + half) + " " +
       number(y(d.height - d.inset - half)) + " " + number(d.width - 2 * d.inset - d.border) + " " +
       number(d.height - 2 * d.inset - d.border) + " re S\n";
  // The mark, at the top left inside the border.
  const double mark_at = d.inset + d.border + d.mark / 2;
  // `re` takes the lower left corner, so the height passed to y() is the bottom of the mark.
  c += number(mark_at) + " " + number(y(mark_at + d.mark)) + " " + number(d.mark) + " " +
       number(d.mark) + " re f\n";
  double x = d.bar_x;
  bool bar = true;
  for (int w : code128_widths(d.text)) {
    if (bar) {
      c += number(x) + " " + number(y(d.bar_y + d.bar_height)) + " " + number(w * d.module) + " " +
           number(d.bar_height) + " re f\n";
    }
    x += w * d.module;
    bar = !bar;
  }
  // The order is part of the format: the object at index i gets number i + 1, and the references
  // such as "2 0 R" rely on it. The 5 in the xref header and in /Size is these objects plus the
  // free entry 0.
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(d.width) + " " + number(d.height) +
          "] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    char entry[32];
    // Takes the offset before the object is appended, since an entry must point at its first byte.
    // Each entry has to be exactly 20 bytes long, which is why there is a space before the line
    // end.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t at = pdf.size();
  return pdf + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) +
         "\n%%EOF\n";
}

// Draws in dots what label_pdf() describes in points, rounding each measure to the nearest dot.
// The bars can come out wider or narrower than in the PDF, because the module is rounded before it
// is multiplied: 1 pt at 203 dpi is 2.82 dots and becomes 3. A module under half a dot becomes 0
// and leaves no bars.
Dots label_dots(const LabelDesign& d, int dpi) {
  auto dot = [&](double pt) { return static_cast<int>(std::lround(pt * dpi / 72.0)); };
  Dots out = Dots::blank(dot(d.width), dot(d.height));
  // The right and bottom ends are exclusive, so strips that share an edge value touch without a
  // gap.
  auto fill = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) out.set(x, y);
    }
  };
  const int i = dot(d.inset), b = dot(d.border);
  fill(i, i, out.width - i, i + b);
  fill(i, out.height - i - b, out.width - i, out.height - i);
  fill(i, i, i + b, out.height - i);
  fill(out.width - i - b, i, out.width - i, out.height - i);
  const int m0 = dot(d.inset + d.border + d.mark / 2);
  fill(m0, m0, m0 + dot(d.mark), m0 + dot(d.mark));
  // Whole dots a module, as a web app drawing for this printer does.
  const int module = dot(d.module);
  int x = dot(d.bar_x);
  bool bar = true;
  for (int w : code128_widths(d.text)) {
    if (bar) fill(x, dot(d.bar_y), x + w * module, dot(d.bar_y + d.bar_height));
    x += w * module;
    bar = !bar;
  }
  return out;
}

namespace {

std::string png_of(const Dots& dots, int dpi, bool rgba) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(dots.width * (rgba ? 4 : 1) + 1) * dots.height);
  for (int y = 0; y < dots.height; ++y) {
    // Each PNG row starts with its filter type; 0 means that the bytes follow unfiltered.
    raw += '\0';
    for (int x = 0; x < dots.width; ++x) {
      const char v = dots.at(x, y) ? '\0' : '\xff';
      raw += v;
      if (rgba) raw += std::string{v, v, '\xff'};
    }
  }
  uLongf size = compressBound(raw.size());
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  // compress2() has replaced the upper bound in `size` with the length really used.
  deflated.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  append_be32(header, static_cast<std::uint32_t>(dots.width));
  append_be32(header, static_cast<std::uint32_t>(dots.height));
  // Eight bits a sample, then colour type 6 (RGBA) or 0 (grey). The length 5 is given because the
  // text contains zero bytes, at which a plain conversion would stop.
  header += std::string(rgba ? "\x08\x06\x00\x00\x00" : "\x08\x00\x00\x00\x00", 5);
  append_chunk(png, "IHDR", header);
  if (dpi > 0) {
    std::string phys;
    // pHYs counts pixels per metre: 203 dpi is 203 / 0.0254, so 7992. The chunk has to come before
    // IDAT.
    const auto per_metre = static_cast<std::uint32_t>(std::lround(dpi / 0.0254));
    append_be32(phys, per_metre);
    append_be32(phys, per_metre);
    phys += '\x01';
    append_chunk(png, "pHYs", phys);
  }
  append_chunk(png, "IDAT", deflated);
  append_chunk(png, "IEND", "");
  return png;
}

}  // namespace

std::string png_of(const Dots& dots, int dpi) { return png_of(dots, dpi, false); }

std::string rgba_png_of(const Dots& dots) { return png_of(dots, 0, true); }

std::string dots_pdf(const Dots& dots, double width_pt, double height_pt) {
  print::Bitmap bitmap{dots.width, dots.height, {}};
  bitmap.bits.assign(static_cast<std::size_t>(bitmap.stride()) * dots.height, 0);
  for (int y = 0; y < dots.height; ++y) {
    for (int x = 0; x < dots.width; ++x) {
      // Eight dots a byte with the leftmost in the high bit: x = 10 sets 0x20 in the second byte
      // of its row.
      if (dots.at(x, y)) bitmap.bits[y * bitmap.stride() + x / 8] |= 0x80 >> (x % 8);
    }
  }
  return print::bitmap_pages_pdf({bitmap}, width_pt, height_pt);
}

std::string zpl_of(const Dots& dots) {
  // Rounded up to whole bytes: 812 dots need 102 bytes, which hold 816. ^PW carries the true
  // width, by which decode_zpl() cuts off the padding.
  const int per_row = (dots.width + 7) / 8;
  std::string data;
  for (int y = 0; y < dots.height; ++y) {
    std::vector<int> nibbles(per_row * 2, 0);
    for (int x = 0; x < dots.width; ++x) {
      if (dots.at(x, y)) nibbles[x / 4] |= 8 >> (x % 4);
    }
    data += zpl_line(nibbles) + "\n";
  }
  // The size before compression, not the length of `data`; a reader divides it by the bytes per
  // row to get the number of rows.
  const std::string total = std::to_string(per_row * dots.height);
  return "^XA\n^PW" + std::to_string(dots.width) + "\n^FO0,0^GFA," + total + "," + total + "," +
         std::to_string(per_row) + "," + data + "^FS\n^XZ\n";
}

// The picture goes through a file in `dir`, which has to exist until zbarimg has ended. The path
// is handed to sh as $0 and not pasted into the command, so special characters in it do no harm.
// zbarimg also exits with an error when it finds no barcode, so a label it cannot read comes back
// as a failure, not as empty text.
std::expected<std::string, std::string> zbar_decode(const Dots& dots) {
  TempDir dir;
  const auto path = dir.path() / "label.png";
  const std::string png = png_of(dots);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(png.data(), 1, png.size(), f);
    // Closing writes out what is still buffered, so it must come before zbarimg opens the file.
    std::fclose(f);
  }
  std::string text;
  // Its libraries complain of the missing system bus on standard error: not the text.
  const int status = run_program({"sh", "-c",
                                  "exec zbarimg --quiet --raw -Sdisable -Scode128.enable \"$0\" "
                                  "2>/dev/null",
                                  path.string()},
                                 &text);
  if (status != 0) return fail("zbarimg exited with " + std::to_string(status) + ": " + text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quillmar::test_support
