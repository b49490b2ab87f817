// What the agent sends back: one ServerMessage per reply, written as one compact JSON
// object whose first key is "type" (the variant's name), then the variant's fields in
// the order declared here.
//
// Pure code: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmar::protocol {

struct Paired {
  std::string session_token;
};

struct Printed {
  std::string job_id;
};

struct Printers {
  std::vector<std::string> names;  // in the print service's order; may be empty
};

struct Error {
  std::string message;
};

struct StatusReport {
  bool paired = false;
  std::string version;
};

// Replies to the requests beyond the first four.

// A printer resolution in dots per inch, across and down.
struct Resolution {
  int x = 0;
  int y = 0;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// Unprintable edges of a media, in hundredths of millimetres.
struct Margins {
  int top = 0;
  int right = 0;
  int bottom = 0;
  int left = 0;

  friend bool operator==(const Margins&, const Margins&) = default;
};

// One media of media_supported with its size in hundredths of millimetres (portrait:
// width no larger than height, as PWG names give them) and, where the printer says, its
// margins.
struct MediaSize {
  std::string media;
  int width = 0;
  int height = 0;
  std::optional<Margins> margins = {};

  friend bool operator==(const MediaSize&, const MediaSize&) = default;
};

// One destination, as Printers lists it, with what CUPS says of it.
struct PrinterDetail {
  std::string name;   // exactly as Printers gives it
  std::string queue;  // the CUPS queue name
  bool is_default = false;
  std::string state;  // "idle", "printing" or "stopped"
  bool accepting = false;
  std::vector<std::string> reasons;  // printer-state-reasons without "none"
  std::string model;                 // make and model; may be empty
  std::string media;                 // the default media, a PWG name; may be empty
  std::vector<std::string> media_supported;
  // Each written only where the printer says: otherwise the key is left out.
  std::optional<Resolution> resolution = {};          // the default
  std::vector<Resolution> resolution_supported = {};  // in the printer's order
  std::vector<MediaSize> media_sizes = {};            // in the order of media_supported
  std::string message = {};  // printer-state-message; the key only where there is one
  bool network = false;      // found by DNS-SD; the key ("network":true) only then

  friend bool operator==(const PrinterDetail&, const PrinterDetail&) = default;
};

struct PrinterDetails {
  std::vector<PrinterDetail> printers;  // in the order of Printers
};

struct JobState {
  std::string job_id;
  // "pending", "held", "processing", "stopped", "canceled", "aborted", "completed", or
  // "unknown" for a job the agent did not print or has forgotten (after a day, or 1,000 jobs).
  std::string state;
  std::vector<std::string> reasons;  // job-state-reasons without "none"
  // The job's printer now, where the agent knows it: the keys printer_state, printer_reasons
  // and (where the printer gives one) printer_message.
  struct Printer {
    std::string state;                 // "idle", "printing" or "stopped"
    std::vector<std::string> reasons;  // printer-state-reasons without "none"
    std::string message;               // printer-state-message ("out of labels"); may be empty

    friend bool operator==(const Printer&, const Printer&) = default;
  };
  std::optional<Printer> printer = {};

  friend bool operator==(const JobState&, const JobState&) = default;
};

// The answer to Prove: HMAC-SHA256 of the nonce under the proof key, in hexadecimal.
struct Proof {
  std::string proof;
};

// The answer to GetProofKey: the agent's proof key, 64 hexadecimal digits.
struct ProofKey {
  std::string key;
};

struct Subscribed {};

// Events, sent only on a connection that subscribed, between replies.

// A printer was added, removed, stopped or resumed, or its reasons or message changed:
// its PrinterDetails entry as it is now (for a removed one, as it was last, with the key
// "removed": true).
struct PrinterChanged {
  PrinterDetail printer;
  bool removed = false;

  friend bool operator==(const PrinterChanged&, const PrinterChanged&) = default;
};

// A job this agent printed changed state: its JobState, keys as JobState's.
struct JobChanged {
  JobState job;

  friend bool operator==(const JobChanged&, const JobChanged&) = default;
};

using ServerMessage =
    std::variant<Paired, Printed, Printers, Error, StatusReport, PrinterDetails, JobState, Proof,
                 ProofKey, Subscribed, PrinterChanged, JobChanged>;

// The message as one JSON text: no spaces, no line break.
std::string write_server_message(const ServerMessage& message);
void append_server_message(std::string& out, const ServerMessage& message);

}  // namespace quillmar::protocol
