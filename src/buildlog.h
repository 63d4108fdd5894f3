// Build logs: output files that every make of one recursive build adds
// records to (the event timeline, the compilation database).  Each process
// appends its records to a part file of its own in a directory beside the
// output, so that makes running side by side never share a file; the make
// that started the build merges the parts into the output when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct build_log {
  // The output as the user named it (for messages).
  char *name;
  // The output as an absolute path with its directory's links resolved: the
  // same file for every make of the build, whatever directory it runs in.
  char *path;
  // path + ".parts": the directory of the part files.
  char *parts;
  // This process's part file.
  char *part;
  // Records not written to the part yet.
  std::string pending;
  // This make started the build and merges the parts.
  bool top;
  // Writing the part failed; reported once, records dropped since.
  bool broken;
};

// One record of a part: when it was made, and its JSON text.
struct log_record {
  uint64_t stamp;
  std::string text;
};

// dir/name (name alone when absolute) with "." and ".." folded, for an
// absolute dir.
std::string join_path(const char *dir, const char *name);
// Append the whole content of the file at path to *out; false when it
// cannot be opened.
bool read_whole_file(const char *path, std::string *out);
// Microseconds of the monotonic clock, the same for every process.
uint64_t log_clock();
// Settle log's paths from the option value (relative to cwd).  top: this
// make started the build; fresh: it is not a re-executed run, so parts left
// behind by an earlier, interrupted build are discarded.  An output that
// cannot be written is a fatal error naming it.
void build_log_open(struct build_log *log, const char *value, const char *cwd, bool top,
                    bool fresh);
// Queue a record (JSON text without newlines).
void build_log_add(struct build_log *log, uint64_t stamp, const std::string &json);
// Append the queued records to this process's part.
void build_log_flush(struct build_log *log);
// Every record of every part, oldest first (records of one process keep
// their order); the parts are removed.  For the top make, after flushing.
std::vector<log_record> build_log_collect(struct build_log *log);
// Replace the output with text in one step; false after reporting why not.
bool build_log_publish(struct build_log *log, const std::string &text);

// The driver's hooks, for every log at once.
// No log open, nothing inherited (start-up and tests).
void build_logs_reset();
// After the environment's switches are decoded: the outputs inherited from
// a parent make (a make that inherits its output joins the parent's build).
void note_inherited_build_logs();
// Open the logs whose options are set, before anything is read or built.
void start_build_logs(const char *cwd, unsigned int restarts);
// Write what is queued (the process is about to be replaced).
void flush_build_logs();
// At exit: write the parts; the top make merges them into the outputs.
// Returns status, made a failure when an output could not be written.
int finish_build_logs(int status);
