// Recipes: the commands record, recipe-line flags and automatic variables.
#pragma once

#include "makeint.h"

struct file;
struct child;

struct commands {
  struct floc fileinfo;
  char *commands;
  char **command_lines;
  unsigned char *lines_flags;
  unsigned short ncommand_lines;
  char recipe_prefix;
  unsigned int any_recurse : 1;
};

// Recipe-line flags (also used in a file's command_flags).
#define LINE_RECURSE 1
#define LINE_SILENT 2
#define LINE_NOERROR 4

// Set for good once a fatal signal is being handled: the run only winds down.
extern volatile sig_atomic_t handling_fatal_signal;

// commands.cc
// Split a recipe into lines and compute each line's flags; a null or already
// split recipe is left alone.
void chop_commands(struct commands *cmds);
// Define $@ $% $< $* $+ $^ $? $| in the file's own variable set.  A null stem
// means: compute it from .SUFFIXES (and store it in the file).
void set_file_variables(struct file *file, const char *stem);
// Start a target's (already split) recipe, or finish the target at once when
// the recipe has nothing to run.
void execute_file_commands(struct file *file);
// Write a recipe in the data-base format.
void print_commands(const struct commands *cmds);
// Delete the targets of an interrupted or failed job if its recipe changed
// them (not precious, not phony, not archive members).
void delete_child_targets(struct child *child);
// Delete one target if it was changed since its time was recorded;
// on_behalf_of names the main target when file is one of its also-made files.
void delete_target(struct file *file, const char *on_behalf_of);
// Handler of the fatal signals: clean up, then end by the same signal.
void fatal_error_signal(int sig);
// Around every wait of the main line: the clean-up after a fatal signal
// runs only there (or when no job runs), never in the middle of an update
// of the heap or a stream; one that arrived meanwhile runs on entry.
void fatal_signal_wait_begin();
void fatal_signal_wait_end();
// Run the clean-up of a fatal signal that is still waiting for its turn;
// called where the main line is about to exit or to start a job.
void fatal_signal_check();
