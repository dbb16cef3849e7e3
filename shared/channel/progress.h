// Work-done progress of the running request: "$/progress" notifications, as the Language Server
// Protocol sends them, for a request whose params carry a "workDoneToken" (a text or an
// integer). Opt-in: without a token nothing is ever written, so standard output stays exactly as
// it is without this module.
//
// The lines of one request, all before its response:
//   {"jsonrpc": "2.0", "method": "$/progress", "params": {"token": T, "value":
//       {"kind": "begin", "title": METHOD, "cancellable": true, "percentage": 0}}}
//   ... {"kind": "report", "percentage": P, "message": PHASE} ...
//   {"kind": "end"}
// "begin" goes out with the first report, when the model starts work (in stub mode, as the stub
// answer is made): a request that never reaches the model (a parameter fault, health, reset)
// sends nothing. A request that is not cancelled ends with a report of 100. "end" goes out
// just before the response of a request that sent "begin", whatever the response is.
//
// Reports: the percentage never goes back; a report goes out when the phase changes, else at
// most every REPORT_INTERVAL_MS while the percentage moves, and at least every
// HEARTBEAT_MS while work goes on (the same percentage again), so a host can tell a long step
// from a stalled one.
//
// The request loop's thread reports (the engine reports from the thread that evaluates); only
// progress_heartbeat may be called from another thread.
#pragma once

#include <string>
#include <string_view>

#include "shared/text/json.h"

namespace sidecar {

inline constexpr const char* PROGRESS_METHOD = "$/progress";
inline constexpr const char* WORK_DONE_TOKEN = "workDoneToken";
inline constexpr int REPORT_INTERVAL_MS = 250;
inline constexpr int HEARTBEAT_MS = 1000;

// The request loop: the request `title` (its method) begins, with its params; a token of the
// right kind turns progress on for it.
void progress_begin_request(const JsonObject& params, std::string_view title);
// The request loop, before the response: when "begin" went out, a last report of 100 (in the
// last phase) unless the request was cancelled or the last report said 100 already, then
// "end"; progress off. `cancelled`: the response is REQUEST_CANCELLED. Throws
// ChannelWriteError when a line cannot be written, or when an earlier progress line could not
// (the host is gone: the response would fail too).
void progress_end_request(bool cancelled = false);

// A method's stub answer (no model loaded): "begin" and a report of 100 in the phase
// "answer" now, "end" from progress_end_request; so that a host can try its progress handling
// without a model. Nothing without a token.
void progress_stub_answer();

// True while the running request has a token (and its lines can still be written).
bool progress_on();
// The engine: the request has done `percentage` (0 to 100) of its work, in the phase named
// `phase`. Rate-limited as said above; never throws (it is called from inside evaluations):
// a line that cannot be written turns progress off and makes host_gone() true.
void progress_report(double percentage, std::string_view phase);
// True when a report would go out now for the phase: the phase is new, or the time has come.
// Cheap; lets a caller skip working out the percentage.
bool progress_due(std::string_view phase);

// From any thread, while one long computation gives no chance to report (one node of the image
// encoder can take seconds): the last report again when HEARTBEAT_MS have passed since the last
// line, once "begin" went out. Never throws.
void progress_heartbeat();

// The value of the last report sent (for tests): -1 before any.
int progress_last_percentage();

}  // namespace sidecar
