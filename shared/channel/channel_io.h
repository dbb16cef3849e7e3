// What the channel's three parts share: the output descriptor, whole writes, the surrogate
// test, and the log's backlog as the input and response sides see it. Private to
// shared/channel/.
#pragma once

#include <string>
#include <string_view>

#include "shared/text/json.h"

namespace sidecar {

// Redirects responses to `fd` (standard output unless redirected).
void _set_output_fd(int fd);

// Writes one line already formatted (without its line feed) and flushes; false, with the
// reason in `failure`, when the write fails. Never throws: callable from inside an evaluation.
bool _try_send_line(std::string line, std::string& failure);
// True once a write to standard output has failed: the host is gone (see host_gone).
bool _output_failed();

// A request's id as the log shows it: its JSON text, cut to 80 characters.
std::string _shown_id(const JsonValue& id);

// True when the WTF-8 text holds a surrogate (three bytes ED A0..BF xx).
bool _has_surrogate(const std::string& s);

// The log's backlog on standard error. All three do nothing while a log sink is set.
bool _log_backlog_pending();
void _log_backlog_flush();  // writes what the pipe takes now
// Before a write to `fd`: finishes a log line already partly written when `fd` is standard
// error's own file, so that what follows does not land inside it.
void _log_finish_line_before(int fd);

}  // namespace sidecar
