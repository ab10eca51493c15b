#pragma once
// The observe room: what an operator sees of the service beside its answers, the one logger
// (this file) and the counters that /metrics writes out (metrics.h). How lines are queued and
// written, a new counter, the text of the exposition belong here; when something is counted or
// logged, and the words of a line, belong to the room that does it (the access line is http/'s).
//
// The service's one logger: whole lines on standard error. Callers only queue a line; one
// thread writes what has queued with one call, so lines from several threads never interleave
// and a busy service makes one write per batch rather than one per request.
// A network thread gathers its lines in a buffer of its own and hands them over once per turn
// of its event loop, so that answering takes no lock shared with the other threads.

#include <functional>
#include <string_view>

// Called by the HTTP layer after each answer and by start-up and the stores for their reports.
void log_line(std::string_view line);

// Called by a network thread before it runs its event loop: from now on its lines are gathered,
// and `schedule_flush` is called on this thread when the first line of a batch is gathered, to
// have flush_log_lines run before the loop waits again.
void gather_log_lines(std::function<void()> schedule_flush);
// Called by the network thread, as scheduled: queues the gathered lines in one step.
void flush_log_lines();
// Called by the network thread after its event loop has ended: queues what is gathered and
// logs its lines directly again.
void stop_gathering_log_lines();
