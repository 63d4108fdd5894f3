// The build timeline.  Events are queued in this process's build-log part
// as they complete; the top make wraps every part's events into one file.
#include "makeint.h"
#include "trace.h"
#include "buildlog.h"
#include "commands.h"
#include "filedef.h"
#include "job.h"
#include "json.h"

// Builds one JSON object per phase, instant or recipe run and hands it to trace_log together with
// its start time. A recipe takes two calls: trace_job_begin parks the start, lane and reason in
// running, and trace_job_end finds that entry by its child pointer, gives the lane back and writes
// the event. trace_closing names the process and its lanes from lanes_used, so it has to follow
// the last job. trace_merge joins the records it is given into one JSON document.
bool tracing_events = false;
char *trace_events_file = nullptr;
struct build_log trace_log;

// Lane 0 holds the make's own phases; recipes run on lanes 1 and up.
namespace {
// The entry owns reason, which trace_job_end or trace_reset frees; c serves as the key that pairs
// the two calls.
struct running_job {
  struct child *c;
  uint64_t start;
  unsigned int lane;
  char *reason;
};
std::vector<running_job> running;
std::vector<bool> lane_busy{true};
// The highest lane number taken since the last reset, not the number busy now.
unsigned int lanes_used = 0;
} // namespace

uint64_t trace_now() { return log_clock(); }

// The process id, asked once per process image.
static long this_pid()
{
  static long pid = (long)getpid();
  return pid;
}

void trace_reset()
{
  for (struct running_job &job : running)
    free(job.reason);
  running.clear();
  lane_busy.assign(1, true);
  lanes_used = 0;
}

static unsigned int take_lane()
{
  unsigned int i = 1;
  // The lowest free lane wins, so lanes are reused: with 1 and 3 busy this gives 2; with just 1
  // and 2 busy the vector grows and gives 3.
  while (i < lane_busy.size() && lane_busy[i])
    ++i;
  if (i == lane_busy.size())
    lane_busy.push_back(true);
  lane_busy[i] = true;
  if (i > lanes_used)
    lanes_used = i;
  return i;
}

// The fields every event of this process starts with.
static void begin_event(std::string &e, const char *name, const char *cat, const char *ph,
                        uint64_t ts)
{
  // The object is left open for the caller to add its fields and the closing brace. Only name is
  // escaped; cat and ph go in raw and must need no escaping.
  e.reserve(256);
  e += "{\"name\":";
  json_append_string(e, name);
  e += ",\"cat\":\"";
  e += cat;
  e += "\",\"ph\":\"";
  e += ph;
  e += "\",\"ts\":";
  json_append_int(e, (long long)ts);
  e += ",\"pid\":";
  json_append_int(e, this_pid());
}

void trace_phase(const char *name, const char *detail, uint64_t start)
{
  uint64_t now = trace_now();
  std::string e;
  begin_event(e, name, "phase", "X", start);
  e += ",\"tid\":0,\"dur\":";
  // The subtraction is unsigned, so start must not be later than now.
  json_append_int(e, (long long)(now - start));
  if (detail != nullptr) {
    e += ",\"args\":{\"file\":";
    json_append_string(e, detail);
    e += '}';
  }
  e += '}';
  build_log_add(&trace_log, start, e);
}

void trace_wait(uint64_t start)
{
  constexpr uint64_t shortest_wait_us = 100;
  if (trace_now() - start >= shortest_wait_us)
    trace_phase("wait for job slot", nullptr, start);
}

void trace_instant(const char *name)
{
  uint64_t now = trace_now();
  std::string e;
  begin_event(e, name, "phase", "i", now);
  e += ",\"tid\":0,\"s\":\"p\"}";
  build_log_add(&trace_log, now, e);
}

void trace_job_begin(struct child *c)
{
  // Braced initialisers run left to right, so the clock is read before the reason is worked out
  // and the event's duration includes that work.
  running.push_back({c, trace_now(), take_lane(), rebuild_reason(c->file)});
}

void trace_job_end(struct child *c, int exit_code, int exit_sig)
{
  size_t i = 0;
  while (i < running.size() && running[i].c != c)
    ++i;
  // A child that trace_job_begin never saw gets no event.
  if (i == running.size())
    return;
  // Copied before the erase, which destroys the entry; the copy now owns reason.
  struct running_job job = running[i];
  running.erase(running.begin() + (long)i);
  lane_busy[job.lane] = false;

  const struct file *f = c->file;
  const struct floc &where = f->cmds->fileinfo;
  std::string e;
  begin_event(e, f->name, "recipe", "X", job.start);
  e += ",\"tid\":";
  json_append_int(e, job.lane);
  e += ",\"dur\":";
  json_append_int(e, (long long)(trace_now() - job.start));
  e += ",\"args\":{\"makefile\":";
  if (where.filenm != nullptr)
    json_append_string(e, where.filenm);
  else
    e += "null";
  e += ",\"line\":";
  json_append_int(e, (long long)where.lineno);
  e += ",\"status\":";
  // A death by signal is shown the way shells report it: signal 9 gives status 137.
  json_append_int(e, exit_sig != 0 ? 128 + exit_sig : exit_code);
  if (exit_sig != 0) {
    e += ",\"signal\":";
    json_append_int(e, exit_sig);
  }
  e += ",\"reason\":";
  json_append_string(e, job.reason);
  e += "}}";
  free(job.reason);
  build_log_add(&trace_log, job.start, e);
}

// ---------------------------------------------------------------------------
// Describing the process, and the merged file.

static void add_metadata(const char *what, long tid, const std::string &args)
{
  std::string e = "{\"name\":\"";
  e += what;
  e += "\",\"ph\":\"M\",\"pid\":" + std::to_string(this_pid());
  // A negative tid leaves the field out, for metadata about the whole process.
  if (tid >= 0)
    e += ",\"tid\":" + std::to_string(tid);
  e += ",\"args\":{" + args + "}}";
  build_log_add(&trace_log, 0, e);
}

void trace_closing()
{
  char cwd[4096];
  const char *dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  // At level 2 the title reads like "make[2] /some/dir"; level 0 has no bracket.
  std::string title = makelevel == 0 ? std::string(program)
                                     : std::string(program) + '[' + std::to_string(makelevel) + ']';
  title += ' ';
  title += dir;
  std::string args = "\"name\":";
  json_append_string(args, title.c_str());
  args += ",\"directory\":";
  json_append_string(args, dir);
  args += ",\"level\":" + std::to_string(makelevel);
  add_metadata("process_name", -1, args);
  add_metadata("process_sort_index", -1, "\"sort_index\":" + std::to_string(makelevel));
  add_metadata("thread_name", 0, "\"name\":\"make\"");
  for (unsigned int lane = 1; lane <= lanes_used; ++lane)
    add_metadata("thread_name", lane, "\"name\":\"job slot " + std::to_string(lane) + "\"");
}

std::string trace_merge(std::vector<log_record> &records)
{
  std::string out = "{\"traceEvents\":[";
  bool first = true;
  for (const log_record &r : records) {
    // Every record is an object; a line spoilt by a killed make is dropped.
    if (r.text[0] != '{' || !json_parse(r.text.data(), r.text.size(), nullptr))
      continue;
    // first changes only after a record is written, so skipped records leave no stray comma.
    out += first ? "\n" : ",\n";
    out += r.text;
    first = false;
  }
  out += "\n],\n\"displayTimeUnit\":\"ms\"}\n";
  return out;
}
