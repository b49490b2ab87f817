/*
 * Turns one ServerMessage into JSON text. append_server_message() opens the object and writes the
 * key "type"; the visitor for the variant held then writes the type's name as that key's value,
 * followed by the variant's own keys. The helpers share the one json::Writer, so the order of the
 * calls is the order of the keys, and whatever a helper begins it must also end.
 */
#include "protocol/server_message.h"

#include "base/json.h"
#include "base/overloaded.h"

namespace quillmar::protocol {
namespace {

// An empty list still gets its key: a printer without reasons gives "reasons":[].
void strings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key).begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Writes no key of its own, so it serves both as the value of "resolution" and as an element of
// "resolution_supported".
void resolution(json::Writer& w, const Resolution& r) {
  w.begin_object().key("x").integer(r.x).key("y").integer(r.y).end_object();
}

void media_size(json::Writer& w, const MediaSize& m) {
  w.begin_object().key("media").string(m.media);
  w.key("width").integer(m.width).key("height").integer(m.height);
  // Without margins the key is left out, which a page can tell from four margins of 0.
  if (m.margins) {
    const Margins& g = *m.margins;
    w.key("margins").begin_object();
    w.key("top").integer(g.top).key("right").integer(g.right);
    w.key("bottom").integer(g.bottom).key("left").integer(g.left);
    w.end_object();
  }
  w.end_object();
}

// The entry's keys, inside an object begun by the caller.
void printer_keys(json::Writer& w, const PrinterDetail& p) {
  w.key("name").string(p.name).key("queue").string(p.queue);
  w.key("is_default").boolean(p.is_default).key("state").string(p.state);
  w.key("accepting").boolean(p.accepting);
  strings(w, "reasons", p.reasons);
  w.key("model").string(p.model).key("media").string(p.media);
  strings(w, "media_supported", p.media_supported);
  // From here on a key appears only where there is something to tell; the ones above are written
  // even when empty or false.
  if (p.resolution) {
    w.key("resolution");
    resolution(w, *p.resolution);
  }
  if (!p.resolution_supported.empty()) {
    w.key("resolution_supported").begin_array();
    for (const Resolution& r : p.resolution_supported) resolution(w, r);
    w.end_array();
  }
  if (!p.media_sizes.empty()) {
    w.key("media_sizes").begin_array();
    for (const MediaSize& m : p.media_sizes) media_size(w, m);
    w.end_array();
  }
  if (!p.message.empty()) w.key("message").string(p.message);
  if (p.network) w.key("network").boolean(true);
}

void printer_detail(json::Writer& w, const PrinterDetail& p) {
  w.begin_object();
  printer_keys(w, p);
  w.end_object();
}

// Fills an object the caller has begun, so JobState and JobChanged differ only in their "type".
void job_state(json::Writer& w, const JobState& m) {
  w.key("job_id").string(m.job_id).key("state").string(m.state);
  strings(w, "reasons", m.reasons);
  if (m.printer) {
    w.key("printer_state").string(m.printer->state);
    strings(w, "printer_reasons", m.printer->reasons);
    if (!m.printer->message.empty()) w.key("printer_message").string(m.printer->message);
  }
}

}  // namespace

void append_server_message(std::string& out, const ServerMessage& message) {
  json::Writer w(out);
  // The key is left waiting for its value, so each visitor below must start with w.string().
  w.begin_object().key("type");
  std::visit(
      Overloaded{
          [&](const Paired& m) { w.string("Paired").key("session_token").string(m.session_token); },
          [&](const Printed& m) { w.string("Printed").key("job_id").string(m.job_id); },
          [&](const Printers& m) {
            w.string("Printers").key("names").begin_array();
            for (const auto& name : m.names) w.string(name);
            w.end_array();
          },
          [&](const Error& m) { w.string("Error").key("message").string(m.message); },
          [&](const StatusReport& m) {
            w.string("StatusReport").key("paired").boolean(m.paired);
            w.key("version").string(m.version);
          },
          [&](const PrinterDetails& m) {
            w.string("PrinterDetails").key("printers").begin_array();
            for (const auto& p : m.printers) printer_detail(w, p);
            w.end_array();
          },
          [&](const JobState& m) {
            w.string("JobState");
            job_state(w, m);
          },
          [&](const Subscribed&) { w.string("Subscribed"); },
          [&](const PrinterChanged& m) {
            w.string("PrinterChanged");
            // These keys sit directly beside "type", while in PrinterDetails each printer is an
            // object of its own within an array.
            printer_keys(w, m.printer);
            if (m.removed) w.key("removed").boolean(true);
          },
          [&](const JobChanged& m) {
            w.string("JobChanged");
            job_state(w, m.job);
          },
          [&](const Proof& m) { w.string("Proof").key("proof").string(m.proof); },
          [&](const ProofKey& m) { w.string("ProofKey").key("key").string(m.key); },
      },
      message);
  w.end_object();
}

std::string write_server_message(const ServerMessage& message) {
  std::string out;
  append_server_message(out, message);
  return out;
}

}  // namespace quillmar::protocol
