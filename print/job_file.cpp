/*
 * Converts between the job log's text and StoredJob records. Reading goes from the header to line
 * feeds to fields: read_job_file passes whole lines to read_line, which takes fields off the front
 * with next_field. One bad whole line fails the entire read, so append_job_line must write nothing
 * that read_line refuses.
 */
#include "print/job_file.h"

#include <algorithm>
#include <charconv>

namespace quillmar::print {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes lower case only, the form append_job_line writes; "A" gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The next space-separated field of line; the rest after it.
std::string_view next_field(std::string_view& line) {
  const auto space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  // After the last field the line is empty, so a missing field reads as empty and fails its own
  // check.
  line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
  return field;
}

template <typename Int>
std::optional<Int> integer(std::string_view field) {
  Int value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12; comparing end
  // with the field's end refuses it.
  if (ec != std::errc{} || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

bool queue_character(char c) { return c > ' ' && c != 0x7f; }

std::expected<StoredJob, std::string> read_line(std::string_view line) {
  StoredJob job;
  const std::string_view key = next_field(line);
  // Settles that the loop's indexes, up to 63, stay inside the field.
  if (key.size() != 2 * job.key.size()) return std::unexpected("bad key");
  for (std::size_t i = 0; i < job.key.size(); ++i) {
    const int high = hex_value(key[2 * i]);
    const int low = hex_value(key[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected("bad key");
    job.key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  const auto at = integer<std::int64_t>(next_field(line));
  if (!at) return std::unexpected("bad time");
  job.at = *at;
  const std::string_view once = next_field(line);
  if (once == "p") {
    if (line.empty() || !std::ranges::all_of(line, queue_character)) {
      return std::unexpected("bad job name");
    }
    job.once = true;
    job.pending = std::string(line);
    return job;
  }
  if (once != "0" && once != "1") return std::unexpected("bad once flag");
  job.once = once == "1";
  const auto number = integer<int>(next_field(line));
  if (!number || *number < 0) return std::unexpected("bad job number");
  for (char c : line) {
    if (!queue_character(c)) return std::unexpected("bad queue");
  }
  // Number and queue go together: "0" alone is a job without a JobRef, while "0 office" and "17"
  // are both refused.
  if ((*number == 0) != line.empty()) return std::unexpected("bad job");
  if (*number > 0) job.job = JobRef{std::string(line), *number};
  return job;
}

}  // namespace

std::expected<JobFileText, std::string> read_job_file(std::string_view text) {
  if (!text.starts_with(kJobFileHeader)) return std::unexpected("line 1: not a job file");
  text.remove_prefix(kJobFileHeader.size());
  JobFileText out;
  for (std::size_t number = 2; !text.empty(); ++number) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      out.torn = true;
      break;
    }
    auto job = read_line(text.substr(0, end));
    if (!job) return std::unexpected("line " + std::to_string(number) + ": " + job.error());
    out.jobs.push_back(std::move(*job));
    text.remove_prefix(end + 1);
  }
  return out;
}

void append_job_line(std::string& out, const StoredJob& job) {
  for (unsigned char byte : job.key) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  out += ' ';
  out += std::to_string(job.at);
  // A pending name wins over job and once: neither is written, and reading "p" sets once again.
  if (!job.pending.empty()) {
    out += " p ";
    out += job.pending;
    out += '\n';
    return;
  }
  out += job.once ? " 1 " : " 0 ";
  // These are read_line's own conditions; a job failing them is written as 0, since a refused line
  // would cost the whole file.
  const bool keep = job.job && job.job->number > 0 && !job.job->queue.empty() &&
                    std::ranges::all_of(job.job->queue, queue_character);
  if (keep) {
    out += std::to_string(job.job->number);
    out += ' ';
    out += job.job->queue;
  } else {
    out += '0';
  }
  out += '\n';
}

}  // namespace quillmar::print
