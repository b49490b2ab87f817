// A print job as the agent knows it: the options it is sent with, and where CUPS keeps it.
#pragma once

#include <optional>
#include <string>

namespace quillmar::print {

// Job options beyond the document; each absent one leaves the queue's default.
struct JobOptions {
  std::optional<int> copies;         // 1 to 999
  std::optional<std::string> media;  // a PWG media name or a CUPS media keyword
  // The job-name CUPS keeps, by which a job can be found again; the submission file's
  // path without it.
  std::optional<std::string> name;

  friend bool operator==(const JobOptions&, const JobOptions&) = default;
};

// A job CUPS has taken: its queue and its job number there.
struct JobRef {
  std::string queue;
  int number = 0;

  friend bool operator==(const JobRef&, const JobRef&) = default;
};

}  // namespace quillmar::print
