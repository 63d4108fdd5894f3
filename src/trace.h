// The build timeline (--trace-events): one complete event per recipe run,
// on a lane per job slot, and events for the make's own phases, written in
// the trace-event JSON format that timeline viewers open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct child;
struct build_log;
struct log_record;

// Set once the timeline is being written; every hook is behind it.
extern bool tracing_events;
// The option's value (an absolute path once the log is open).
extern char *trace_events_file;
extern struct build_log trace_log;

// The current time on the timeline's clock.
uint64_t trace_now();
// A phase of this make that began at start and ends now; detail (may be
// null) is the file it concerns.
void trace_phase(const char *name, const char *detail, uint64_t start);
// A wait for a job slot that began at start, if it lasted long enough to
// matter (a free jobserver token is taken in microseconds).
void trace_wait(uint64_t start);
// A moment of this make's life (re-execution).
void trace_instant(const char *name);
// A job whose recipe is about to start: takes a lane and notes why the
// target is remade.
void trace_job_begin(struct child *c);
// The job's recipe is over: its event, with the last command's status.
void trace_job_end(struct child *c, int exit_code, int exit_sig);

// No job running, no lane taken (start-up and tests).
void trace_reset();

// Build-log hooks: this process's description, and the merged file.
void trace_closing();
std::string trace_merge(std::vector<log_record> &records);
