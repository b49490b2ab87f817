// Updater errors. Each carries the text that ends up in the update log after
// "update-check-failed: " or "update-install-failed: v{version}: ". The fixed texts
// are written once, in error.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::updates {

struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};

enum class Fault {
  kNoEndpoints,
  kInsecureEndpoint,
  kReleaseNotFound,
  kUrlNotSet,
  kSignatureNotSet,
  kDifferentKey,
  kVerificationFailed,
  kInvalidMinisignData,
  kUnsupportedAlgorithm,
  kMoveFailed,
  kEmptyPackage,
  kNoExecutableInPackage,
  kNotInBundle,
  kCannotReadPackage,
  kCannotUnpackPackage,
};

std::string_view text(Fault fault);
Error error(Fault fault);

// "None of the fallback platforms `["linux-x86_64-app", "linux-x86_64"]` were found ..."
Error platforms_not_found(std::span<const std::string> keys);
// "invalid value for `pub_date`: {reason}"
Error invalid_pub_date(std::string_view reason);
// "Download request failed with status: 404 Not Found"
Error download_status(long status);

// A step of an install that the system refused: "Failed to move the new app into place:
// {what}: {the system's error}".
Error move_failed(std::string_view what, int err);

// Package entries refused while unpacking; `name` as the archive gives it.
Error entry_outside_folder(std::string_view name);
Error entry_of_unsupported_type(std::string_view name);
Error link_outside_folder(std::string_view name);
Error too_many_entries(std::size_t limit);
Error unpacks_too_large(std::uint64_t limit);

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace quillmar::updates
