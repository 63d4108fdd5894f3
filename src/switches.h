// The command line's switches and MAKEFLAGS: decoding arguments into the
// switch values (declared in makeint.h), goals and command-line definitions,
// and building MAKEFLAGS and the re-executed argument vector back from them.
#pragma once

#include <cstddef>

struct variable;

// Build the option strings of the switch table (once; later calls return).
void init_switches();
// The short-option string built by init_switches for getopt_long.
const char *switch_short_options();
// Decode an argument vector of the given origin: switches set their values
// (a lower origin yields to a higher one), other words go to
// handle_non_switch_argument; bad switches on the command line print usage.
void decode_switches(int argc, const char **argv, int origin);
// Decode the switches in the value of variable envar (the first word may
// omit its '-'); an undefined or empty variable has none.
void decode_env_switches(const char *envar, size_t len, int origin);
// A word that is no switch: a variable definition, or (from the command
// line only) a goal appended to goals and MAKECMDGOALS.
void handle_non_switch_argument(const char *arg, int origin);
// The interned file name of a command-line word: '~' expanded, leading "./"
// dropped; an empty name is fatal.
const char *expand_command_line_file(const char *name);
// db_level from -d, --trace and the --debug letters; unknown letters are fatal.
void decode_debug_flags();
// output_sync from -O's type and the --sync-mutex name; unknown types are fatal.
void decode_output_sync_flags();
// in quoted for a MAKEFLAGS word ('$' doubled, blanks and '\' escaped) at
// out; returns the end of the written text.
char *quote_for_env(char *out, const char *in);
// Define MFLAGS and MAKEFLAGS from the switch values (without the switches
// a makefile may not pass on when makefile is set); returns MAKEFLAGS.
struct variable *define_makeflags(int makefile);
// The text to expand for a child's MAKEFLAGS entry when value is the one
// define_makeflags last gave MAKEFLAGS (its switch words quoted once more,
// since the child expands the entry again); null for any other value.
const char *makeflags_for_child(const char *value);
// Decode MAKEFLAGS again after a makefile set it, then rebuild the include
// path and MAKEFLAGS.
void reset_makeflags(int origin);
// Print the usage text (to stderr when bad) and exit, failing when bad.
[[noreturn]] void print_usage(int bad);
// Print the version text, once per run.
void print_version();
// Forget whether -w was given, so the driver decides it afresh.
void should_print_dir_reset();
// Every switch value, origin and 'specified' mark at its initial state, no
// goals and no command-line definitions (start-up and tests).
void switches_reset();
// The argument vector of a re-executed run: argv with every -f form naming
// the current makefiles, the standard-input copy as --temp-stdin=NAME.
// A new null-terminated array (its strings are argv's or new ones).
char **reexec_arguments(int argc, char **argv);
