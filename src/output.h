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
// No output record current and nothing traced yet (start-up and tests).
void output_reset();

#define OUTPUT_SET(_new) (output_context = (_new)->syncout ? (_new) : nullptr)
#define OUTPUT_UNSET() (output_context = nullptr)

#define OUTPUT_TRACED() (stdio_traced = 1)
#define OUTPUT_IS_TRACED() (!!stdio_traced)

// Initialise an output record (no descriptors, captured if sync is on), or
// with null put regular-file standard streams into append mode.
void output_init(struct output *out);
// Dump, close and re-initialise an output record, or with null print the
// closing directory line if the opening one was printed.
void output_close(struct output *out);
// Before any output: create the capture files of the current context if it
// needs them, and print the run's entering-directory line if due.
void output_start();
// Write a ready string to standard output (is_err 0) or error through the
// current context; an empty or null string writes nothing.
void outputs(int is_err, const char *msg);
// Copy what a record captured to the real streams and empty its files.
void output_dump(struct output *out);
// An anonymous temporary file in append mode for captured output, or -1.
int output_tmpfd();
// 0 if a capture descriptor can be written, else the errno value saying why
// not; it is left empty.
int capture_write_error(int fd);
// The io_* bits of the standard streams, computed once.
unsigned int check_io_state();
// Whether the entering/leaving directory lines are wanted.
int should_print_dir();
// Print the "Entering directory" (or "Leaving directory") line straight to
// standard output, bypassing any capture; returns 1.
int log_working_directory(int entering);
