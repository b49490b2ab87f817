/*
 * Answers the web app's requests. route() reads a short message and answers the quick kinds on the
 * spot; for the rest it returns a Route, which answer_on_pool() takes to a thread that may block,
 * where answer() finishes the work. Both ways lead through reply_to() to handle_message(), which
 * picks one handler per request type, and the handlers check the session token themselves where
 * one is needed. Requests borrow from the received text, so that text must outlive the whole path;
 * a reply owns its strings.
 */
#include "server/handle_message.h"

#include <functional>
#include <utility>
#include <variant>

#include "base/diag.h"
#include "base/overloaded.h"
#include "server/print_options.h"
#include "server/request_error.h"

namespace quillmar::server {

namespace {

using protocol::ServerMessage;

// A missing token counts as not paired, and the pairing state is then not asked.
bool counts_as_paired(SharedState& state, const std::optional<json::Text>& token) {
  return token && state.pairing_state.has_session(token->view());
}

ServerMessage error(std::string text) { return protocol::Error{std::move(text)}; }
ServerMessage error(RequestFault fault) { return error(request_error(fault)); }

ServerMessage pair(SharedState& state, const protocol::Pair& request) {
  auto& pairing = state.pairing_state;
  auto token = pairing.pair(request.code.view());
  if (!token) {
    // Each refusal keeps its own fault, so a page can tell a wrong code from a lockout or
    // throttling. kWrongCode leaves the switch and gets kInvalidCode below.
    switch (token.error()) {
      case pairing::Refusal::kLockedOut:
        return error(RequestFault::kLockedOut);
      case pairing::Refusal::kThrottled:
        return error(RequestFault::kThrottled);
      case pairing::Refusal::kWrongCode:
        break;
    }
    return error(RequestFault::kInvalidCode);
  }
  // Reached only after a successful pairing, and before the page gets its token; a refused code
  // saves nothing here.
  state.pairing_file.save(pairing);
  return protocol::Paired{std::move(*token)};
}

// The view borrows from the request, so it must not outlive it. No value stands for the default
// printer.
std::optional<std::string_view> printer_of(const std::optional<json::Text>& printer) {
  if (!printer) return std::nullopt;
  return printer->view();
}

// Submits the job under the job-name given (none: the print service's own).
using Submit = std::function<std::expected<Submitted, std::string>(std::optional<std::string>)>;

// A "once" job the job log let this call print: looked for first when an earlier attempt
// may have been taken under its job-name, else submitted under it.
print::JobLog::Taken print_claimed(const print::JobLog::Go& go, const PrintService& printing,
                                   const Submit& submit) {
  // The search has three results: an error or a job found is returned as it is, and only a search
  // that worked and found nothing goes on to submit. Submitting after a failed search could print
  // the same document twice.
  if (go.look_first) {
    auto found = printing.find_job_named(go.job_name);
    if (!found || *found) return found;  // taken, or the print service cannot tell
  }
  return submit(go.job_name);
}

// The reply to a print, and the job remembered for JobStatus. With "once", the job_id is
// the job's key: the job log says whether this call prints, and records what became of
// the job before the reply.
ServerMessage printed(SharedState& state, const json::Text& job_id, bool once,
                      const PrintService& printing, const Submit& submit) {
  if (once) {
    // The claim decides who prints: Done gives back the stored outcome, InFlight waits for the
    // call that is already printing, and only Go submits. Two requests with the same job_id thus
    // end in one job and share its outcome.
    auto claim = state.jobs.claim(job_id.view());
    auto outcome = std::visit(
        Overloaded{
            [](print::JobLog::Done& done) { return std::move(done.outcome); },
            [](const print::JobLog::InFlight& flight) { return flight.wait(); },
            [&](const print::JobLog::Go& go) {
              auto taken = print_claimed(go, printing, submit);
              // A submission can succeed without a job reference; there is then nothing to follow,
              // so no events are asked for.
              if (taken && *taken && state.events) state.events->job_printed(job_id.str(), **taken);
              // Runs for a failure as well as for a success, so the claim does not stay open. It
              // must come before the return below, which moves the error text out of taken.
              state.jobs.settle(job_id.view(), taken);
              return taken ? print::JobLog::Outcome{}
                           : print::JobLog::Outcome{std::unexpected(std::move(taken.error()))};
            },
        },
        claim);
    if (!outcome) return error(std::move(outcome.error()));
    return protocol::Printed{job_id.str()};
  }
  // Without "once" nothing is claimed: sending the same job_id twice prints twice.
  auto result = submit(std::nullopt);
  if (!result) return error(std::move(result.error()));
  if (*result) {
    // The hub gets a copy of the job reference and the log then takes the original, so these two
    // lines cannot change places.
    if (state.events) state.events->job_printed(job_id.str(), **result);
    state.jobs.remember(job_id.view(), std::move(**result));
  }
  return protocol::Printed{job_id.str()};
}

ServerMessage print(SharedState& state, const protocol::Print& request,
                    const PrintService& printing) {
  // The token comes before the options, so a page without a session learns only that it is not
  // paired, whatever else is wrong with its request.
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  auto options = read_print_options(request);
  if (!options) return error(std::move(options.error()));
  auto once = read_once(request.once);
  if (!once) return error(std::move(once.error()));
  // The closure refers to locals of this function, which is sound because printed() calls it
  // before returning and does not keep it.
  return printed(state, request.job_id, *once, printing, [&](std::optional<std::string> name) {
    // Holds the job log's name for a "once" job, and nothing otherwise.
    options->name = std::move(name);
    return printing.print(printer_of(request.printer), request.format.view(),
                          request.data_base64.view(), *options);
  });
}

ServerMessage print_raw(SharedState& state, const protocol::PrintRaw& request,
                        const PrintService& printing) {
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  auto once = read_once(request.once);
  if (!once) return error(std::move(once.error()));
  return printed(state, request.job_id, *once, printing, [&](std::optional<std::string> name) {
    // Copies and media stay empty: a raw document carries no options of the agent's, only the
    // job-name.
    return printing.print_raw(printer_of(request.printer), request.data_base64.view(),
                              {.copies = {}, .media = {}, .name = std::move(name)});
  });
}

protocol::Resolution to_wire(print::Resolution r) { return {r.x, r.y}; }

protocol::MediaSize to_wire(print::MediaSize size) {
  std::optional<protocol::Margins> margins;
  // Margins the printer did not give stay absent here, so that their key is left out of the reply.
  if (size.margins) {
    margins = protocol::Margins{size.margins->top, size.margins->right, size.margins->bottom,
                                size.margins->left};
  }
  return {std::move(size.media), size.width, size.height, margins};
}

}  // namespace

// Takes the status by value: a caller that is done with it moves it in, as list_printer_details()
// does, while the event hub, which has only a const reference, pays for a copy.
protocol::PrinterDetail to_wire(print::PrinterStatus printer) {
  std::optional<protocol::Resolution> resolution;
  if (printer.resolution) resolution = to_wire(*printer.resolution);
  std::vector<protocol::Resolution> resolution_supported;
  for (print::Resolution r : printer.resolution_supported) {
    resolution_supported.push_back(to_wire(r));
  }
  std::vector<protocol::MediaSize> media_sizes;
  for (print::MediaSize& size : printer.media_sizes)
    media_sizes.push_back(to_wire(std::move(size)));
  return protocol::PrinterDetail{
      .name = std::move(printer.name),
      .queue = std::move(printer.queue),
      .is_default = printer.is_default,
      .state = std::move(printer.state),
      .accepting = printer.accepting,
      .reasons = std::move(printer.reasons),
      .model = std::move(printer.model),
      .media = std::move(printer.media),
      .media_supported = std::move(printer.media_supported),
      .resolution = resolution,
      .resolution_supported = std::move(resolution_supported),
      .media_sizes = std::move(media_sizes),
      .message = std::move(printer.message),
      .network = printer.network,
  };
}

protocol::JobState to_wire(std::string job_id, print::JobProgress progress) {
  protocol::JobState out{std::move(job_id), std::move(progress.state), std::move(progress.reasons)};
  // Without a known printer the three printer keys are left out of the reply.
  if (progress.printer) {
    out.printer = protocol::JobState::Printer{std::move(progress.printer->state),
                                              std::move(progress.printer->reasons),
                                              std::move(progress.printer->message)};
  }
  return out;
}

namespace {

ServerMessage list_printer_details(SharedState& state, const protocol::ListPrinterDetails& request,
                                   const PrintService& printing) {
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  protocol::PrinterDetails reply;
  for (print::PrinterStatus& printer : printing.printer_details()) {
    // The server:: is needed: within the unnamed namespace a plain to_wire finds the overloads for
    // Resolution and MediaSize first, and they hide this one.
    reply.printers.push_back(server::to_wire(std::move(printer)));
  }
  return reply;
}

ServerMessage job_status(SharedState& state, const protocol::JobStatus& request,
                         const PrintService& printing) {
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  // Jobs the log has on record come first; the scheduler is searched by name only when there is
  // none.
  auto job = state.jobs.find(request.job_id.view());
  if (!job) {
    // A "once" job on its way, or one a killed run left: the scheduler may have it.
    if (auto name = state.jobs.pending_name(request.job_id.view())) {
      // A search that fails is treated like one that finds nothing: the page gets the state
      // "unknown", not an Error.
      if (auto found = printing.find_job_named(*name); found && *found) job = std::move(**found);
    }
  }
  if (!job) return protocol::JobState{request.job_id.str(), "unknown", {}};
  return server::to_wire(request.job_id.str(), printing.job_progress(*job));
}

ServerMessage list_printers(SharedState& state, const protocol::ListPrinters& request,
                            const PrintService& printing) {
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  return protocol::Printers{printing.printer_names()};
}

// Only grants the request. The hub is not touched here; route() marks the answer with subscribes
// for its caller to act on.
ServerMessage subscribe(SharedState& state, const protocol::Subscribe& request) {
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  return protocol::Subscribed{};
}

ServerMessage status(SharedState& state, const protocol::Status& request) {
  // A missing or outdated token is no error here: the reply just says paired false, so a page can
  // ask before it has paired.
  return protocol::StatusReport{counts_as_paired(state, request.session_token),
                                state.config.version};
}

// Proves that this is the agent a page paired with: no session is needed, and a program
// that holds the port in its place cannot answer it.
ServerMessage prove(SharedState& state, const protocol::Prove& request) {
  // Checked before the key, so a malformed nonce gets kInvalidNonce even where there is no key.
  if (!pairing::is_nonce(request.nonce.view())) return error(RequestFault::kInvalidNonce);
  // Uses only a key that exists already; making one is left to GetProofKey.
  auto key = state.proof_key ? state.proof_key->current() : std::nullopt;
  if (!key) return error(RequestFault::kNoProofKey);
  return protocol::Proof{key->prove(request.nonce.view())};
}

// The first one makes the key and writes its file.
ServerMessage get_proof_key(SharedState& state, const protocol::GetProofKey& request) {
  if (!counts_as_paired(state, request.session_token)) return error(RequestFault::kNotPaired);
  if (!state.proof_key) return error(RequestFault::kNoProofKey);
  auto key = state.proof_key->get_or_create();
  if (!key) {
    // The cause goes to the diagnostics only; the page gets the general fault.
    diag::line("no proof key: " + key.error());
    return error(RequestFault::kNoProofKey);
  }
  return protocol::ProofKey{key->hex()};
}

// The requests answered on the network thread (each takes microseconds); every other one
// may block.
bool answered_at_once(const protocol::ClientMessage& request) {
  // A request type not named here goes to the pool, so a new one that may block needs no change.
  // Anything added must not block, as it would hold up every connection on the network thread.
  return std::holds_alternative<protocol::Status>(request) ||
         std::holds_alternative<protocol::Prove>(request) ||
         std::holds_alternative<protocol::Subscribe>(request);
}

// Returns finished wire text, since without a readable request there is nothing for
// handle_message() to do.
std::string malformed(const json::Error& fault) {
  return protocol::write_server_message(
      protocol::Error{request_error(RequestFault::kMalformed, fault.text())});
}

// Whether the request carries a token of a session this agent gave out.
bool shows_session(SharedState& state, const protocol::ClientMessage& request) {
  return std::visit(
      [&](const auto& r) {
        // Decided at compile time for each request type. Pair and Prove have no session_token and
        // so give false; a new type with a field of that name is covered without a change here.
        if constexpr (requires { r.session_token; }) {
          return counts_as_paired(state, r.session_token);
        } else {
          return false;
        }
      },
      request);
}

Answered reply_to(SharedState& state, protocol::ClientMessage request) {
  // Must come before the next line, which moves the request away.
  const bool showed_session = shows_session(state, request);
  auto reply = handle_message(state, std::move(request));
  // A Pair carries no token, so its success is seen from the reply. A request with a valid token
  // counts as trusted even when its reply is an Error, for instance over a bad print option.
  const bool paired = std::holds_alternative<protocol::Paired>(reply);
  return {protocol::write_server_message(reply), showed_session || paired};
}

}  // namespace

ServerMessage handle_message(SharedState& state, protocol::ClientMessage message) {
  // state.printing must be set before any request is handled, even for the types that do not use
  // it.
  const PrintService& printing = *state.printing;
  // There is no catch-all, so a type added to ClientMessage without a handler here does not
  // compile.
  return std::visit(
      Overloaded{
          [&](const protocol::Pair& r) { return pair(state, r); },
          [&](const protocol::Print& r) { return print(state, r, printing); },
          [&](const protocol::ListPrinters& r) { return list_printers(state, r, printing); },
          [&](const protocol::Status& r) { return status(state, r); },
          [&](const protocol::ListPrinterDetails& r) {
            return list_printer_details(state, r, printing);
          },
          [&](const protocol::PrintRaw& r) { return print_raw(state, r, printing); },
          [&](const protocol::JobStatus& r) { return job_status(state, r, printing); },
          [&](const protocol::Prove& r) { return prove(state, r); },
          [&](const protocol::GetProofKey& r) { return get_proof_key(state, r); },
          [&](const protocol::Subscribe& r) { return subscribe(state, r); },
      },
      message);
}

Route route(SharedState& state, std::string_view text) {
  // Long texts, typically documents to print, are not even scanned on the network thread; answer()
  // reads them on the pool. A text of exactly kReadInline bytes is still read here.
  if (text.size() > kReadInline) return Unread{};
  auto message = protocol::read_client_message(text);
  if (!message) return Answered{malformed(message.error())};
  if (answered_at_once(*message)) {
    // Noted now, because the message is moved into reply_to() on the next line.
    const bool subscribes = std::holds_alternative<protocol::Subscribe>(*message);
    Answered answered = reply_to(state, std::move(*message));
    answered.subscribes = subscribes && answered.trusted;  // granted to a token of this agent's
    return answered;
  }
  // Keeps the parsed request, so that answer() need not read the text again. Its fields still
  // point into text.
  return Parsed{std::move(*message)};
}

// Must get the same text that route() was given: a Parsed request borrows from it, and an Unread
// one is read from it only now. An Answered route passes through unchanged, so a caller may hand
// over any Route.
Answered answer(SharedState& state, std::string_view text, Route route) {
  return std::visit(Overloaded{
                        [](Answered& answered) { return std::move(answered); },
                        [&](Parsed& parsed) { return reply_to(state, std::move(parsed.request)); },
                        [&](Unread) {
                          auto message = protocol::read_client_message(text);
                          if (!message) return Answered{malformed(message.error())};
                          return reply_to(state, std::move(*message));
                        },
                    },
                    route);
}

boost::asio::awaitable<Answered> answer_on_pool(SharedState& state, std::string_view text,
                                                Route route, Runtime& runtime) {
  // A named closure: g++ 12 destroys a closure built inside a co_await expression twice.
  auto job = [&state, text, &route] { return answer(state, text, std::move(route)); };
  // The closure refers to route in this coroutine's frame, which stays alive until the awaited
  // work is done. The caller must keep state and the bytes behind text alive just as long.
  co_return co_await runtime.blocking(std::move(job));
}

}  // namespace quillmar::server
