/*
 * Builds the texts that explain why an update failed. Fixed messages come from a table indexed by
 * Fault, and the other builders put a name, limit, status or system error into a sentence. All of
 * them return a plain Error holding only text, so callers such as run_update can add their own
 * prefix and log it. HTTP reason phrases are kept here too, for the message about a refused
 * download.
 */
#include "updates/error.h"

#include "base/diag.h"
#include "base/os_error.h"

namespace quillmar::updates {

// The views point at string literals, so they stay valid for the life of the program. There is no
// default case, which lets a compiler warn when a new Fault has no text.
std::string_view text(Fault fault) {
  switch (fault) {
    case Fault::kNoEndpoints:
      return "Updater does not have any endpoints set.";
    case Fault::kInsecureEndpoint:
      return "The configured updater endpoint must use a secure protocol like `https`.";
    case Fault::kReleaseNotFound:
      return "Could not fetch a valid release JSON from the remote";
    case Fault::kUrlNotSet:
      return "the `url` field was not set on the updater response";
    case Fault::kSignatureNotSet:
      return "the `signature` field was not set on the updater response";
    case Fault::kDifferentKey:
      return "The signature was created with a different key than the one provided";
    case Fault::kVerificationFailed:
      return "The signature verification failed";
    case Fault::kInvalidMinisignData:
      return "Invalid encoding in minisign data";
    case Fault::kUnsupportedAlgorithm:
      return "Unsupported signature algorithm";
    // This text also serves on its own: run_update starts its restart plan with this fault, so it
    // is what gets logged when the bundle has no linked version to go back to. move_failed puts it
    // in front of the step and the system's error.
    case Fault::kMoveFailed:
      return "Failed to move the new app into place";
    case Fault::kEmptyPackage:
      return "The package is empty";
    case Fault::kNoExecutableInPackage:
      return "The package holds no bin/quillmar_agent";
    case Fault::kNotInBundle:
      return "The running program is not inside an app bundle (<bundle>/bin/quillmar_agent)";
    case Fault::kCannotReadPackage:
      return "cannot read the package";
    case Fault::kCannotUnpackPackage:
      return "cannot unpack the package";
  }
  // Reached only by a value that is not one of the enumerators, such as one cast from an integer.
  return "unknown updater error";
}

// Copies the fixed text into an Error that owns its string.
Error error(Fault fault) { return Error{std::string(text(fault))}; }

// Keys appear in the order given, which is the order they were tried if the caller passes them
// that way. An empty span gives `[]`.
Error platforms_not_found(std::span<const std::string> keys) {
  // The key list reads like a debug-printed list of strings: ["a", "b"].
  std::string list = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    // The separator goes before each key but the first, so none trails at the end.
    if (i) list += ", ";
    list += '"';
    for (char c : keys[i]) {
      // Quotes and backslashes get a backslash in front, so a key a"b is shown as "a\"b" and
      // cannot be mistaken for the end of the key. Other characters are copied unchanged.
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += '"';
  }
  list += "]";
  return Error{"None of the fallback platforms `" + list +
               "` were found in the response `platforms` object"};
}

// The error number is passed in and not read from errno here, so the caller must save it before
// another call can overwrite it.
Error move_failed(std::string_view what, int err) {
  return Error{std::string(text(Fault::kMoveFailed)) + ": " + std::string(what) + ": " +
               os_error_text(err)};
}

// The name comes from the archive and not from this program, so here and in the two builders below
// it goes through diag::quote before it joins the message.
Error entry_outside_folder(std::string_view name) {
  return Error{"The package holds an entry outside its top-level folder: " + diag::quote(name)};
}

Error entry_of_unsupported_type(std::string_view name) {
  return Error{"The package holds an entry of an unsupported type: " + diag::quote(name)};
}

Error link_outside_folder(std::string_view name) {
  return Error{"The package holds a link out of its top-level folder: " + diag::quote(name)};
}

// The number shown is the limit that was passed, not how many entries the package holds.
Error too_many_entries(std::size_t limit) {
  return Error{"The package holds more than " + std::to_string(limit) + " entries"};
}

// As with the entry count, this is the allowed size and not the size reached. The 64-bit type
// allows limits above 4 GiB on any platform.
Error unpacks_too_large(std::uint64_t limit) {
  return Error{"The package unpacks to more than " + std::to_string(limit) + " bytes"};
}

Error invalid_pub_date(std::string_view reason) {
  return Error{"invalid value for `pub_date`: " + std::string(reason)};
}

// The number is printed even when it has no known phrase: 299 gives "Download request failed with
// status: 299 <unknown status code>".
Error download_status(long status) {
  return Error{"Download request failed with status: " + std::to_string(status) + " " +
               std::string(reason_phrase(status))};
}

// The phrases become part of logged messages, so changing a spelling here changes the log. The
// views refer to literals and need no owner.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Catches gaps in the table, such as 306, as well as values outside the HTTP range, such as 0
    // or a negative number. The result is never empty, so download_status always has something to
    // put after the number.
    default:
      return "<unknown status code>";
  }
}

}  // namespace quillmar::updates
