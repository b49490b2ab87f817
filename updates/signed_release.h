// What a release's signature says about the package it signs. scripts/release writes
// the trusted comment "file:<package> version:<version>", which the global signature
// covers: read after the signature is verified, it ties the package to a version and a
// platform that the unsigned manifest cannot change.
//
// Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updates/error.h"
#include "updates/version.h"

namespace quillmar::updates {

// The package name that scripts/release gives a version for a platform:
// "quillmar-agent-<version>-<target>-<arch>.tar.gz".
std::string package_name(std::string_view version, std::string_view target, std::string_view arch);

// Checks a verified trusted comment: key:value pairs separated by blanks (minisign's own
// default comment uses tabs), of which "version" must equal `offered` (the manifest's)
// and be greater than `running`, and "file" must be `expected_file`. Other keys are
// ignored. Fails with a text naming the first field that is missing or differs.
std::expected<void, Error> check_signed_release(std::string_view trusted_comment,
                                                const Version& offered, const Version& running,
                                                std::string_view expected_file);

}  // namespace quillmar::updates
