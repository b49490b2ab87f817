// A print job as the agent knows it: the options it is sent with, and where CUPS keeps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::print {

// print-scaling: how a page is fitted to the media.
enum class Scaling { kAuto, kFit, kFill, kNone };

// orientation-requested, with its IPP enum values.
enum class Orientation {
  kPortrait = 3,
  kLandscape = 4,
  kReverseLandscape = 5,
  kReversePortrait = 6,
};

// How a PDF reaches the printer: as the queue's filters render it, or rendered by the
// agent at the printer's own dots (render.h).
enum class Render { kAuto, kDevice };

// The keywords a web app names them by; a scaling's keyword is also its IPP value.
template <typename T>
struct Keyword {
  std::string_view name;
  T value;
};
inline constexpr Keyword<Scaling> kScalings[] = {{"auto", Scaling::kAuto},
                                                 {"fit", Scaling::kFit},
                                                 {"fill", Scaling::kFill},
                                                 {"none", Scaling::kNone}};
inline constexpr Keyword<Orientation> kOrientations[] = {
    {"portrait", Orientation::kPortrait},
    {"landscape", Orientation::kLandscape},
    {"reverse-landscape", Orientation::kReverseLandscape},
    {"reverse-portrait", Orientation::kReversePortrait}};
inline constexpr Keyword<Render> kRenders[] = {{"auto", Render::kAuto},
                                               {"device", Render::kDevice}};

constexpr std::string_view scaling_keyword(Scaling scaling) {
  for (const auto& k : kScalings) {
    if (k.value == scaling) return k.name;
  }
  return "auto";
}

// Job options beyond the document; each absent one leaves the queue's default.
struct JobOptions {
  std::optional<int> copies = {};         // 1 to 999
  std::optional<std::string> media = {};  // a PWG media name or a CUPS media keyword
  std::optional<Scaling> scaling = {};
  std::optional<Orientation> orientation = {};
  std::optional<Render> render = {};  // absent: auto
  // Set by the print layer, never by a request: the job carries the document this many
  // times, for a queue whose driver leaves copies to a printer that makes none.
  std::optional<int> documents = {};
  // The job-name CUPS keeps, by which a job can be found again; the submission file's
  // path without it.
  std::optional<std::string> name = {};

  friend bool operator==(const JobOptions&, const JobOptions&) = default;
};

// A job CUPS has taken: its queue and its job number there.
struct JobRef {
  std::string queue;
  int number = 0;

  friend bool operator==(const JobRef&, const JobRef&) = default;
};

}  // namespace quillmar::print
