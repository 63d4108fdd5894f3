// Where output goes: the real streams, or per-job capture files when output
// synchronisation is on.
#pragma once

#include "makeint.h"

struct output {
  int out;
  int err;
  unsigned int syncout : 1;
};

#define output_none (-1)

enum : int {
  output_sync_none = 0,
  output_sync_line = 1,
  output_sync_target = 2,
  output_sync_recurse = 3,
};

// I/O state bits of check_io_state.
enum : unsigned int {
  io_unknown = 0x01,
  io_combined_outerr = 0x02,
  io_stdin_ok = 0x04,
  io_stdout_ok = 0x08,
  io_stderr_ok = 0x10,
};

extern struct output *output_context;
extern struct output make_sync;
extern unsigned int stdio_traced;

#define OUTPUT_SET(_new) (output_context = (_new)->syncout ? (_new) : nullptr)
#define OUTPUT_UNSET() (output_context = nullptr)

#define OUTPUT_TRACED() (stdio_traced = 1)
#define OUTPUT_IS_TRACED() (!!stdio_traced)

// Initialise an output record, or with null set up the standard streams.
void output_init(struct output *out);
// Flush and reset an output record, or with null close the standard streams
// (printing the closing directory line).
void output_close(struct output *out);
// Set up capture files for a job's output before it starts.
void output_start();
// Write a string to standard output or error through the current context.
void outputs(int is_err, const char *msg);
// Print the directory line if the current context needs one.
void output_dump(struct output *out);
unsigned int check_io_state();
int should_print_dir();
// "Entering directory" / "Leaving directory" line.
void log_working_directory(int entering);
