// The driver's entry points that other modules call: the orderly end of a
// run, signal set-up, start-up tables, the data-base dump and the
// environment of a re-executed run.
#pragma once

// End the run with status: wait for running recipes, remove intermediate
// files, print the requested dumps, give back the jobserver, exit.
[[noreturn]] void die(int status);
// Close standard output at exit; a write error ends the run in trouble.
void close_stdout();
// Check the tokens held at the end of a run with status and give back the
// jobserver this make created.
void clean_jobserver(int status);
// Forget the jobserver: clear it and drop its auth text.
void reset_jobserver();
// Remove the temporary copy of a makefile read from standard input.
void temp_stdin_unlink();
typedef void (*bsd_signal_ret_t)(int);
// Install func for sig with restarting system calls; returns the old handler.
bsd_signal_ret_t bsd_signal(int sig, bsd_signal_ret_t func);
// The handler of SIGUSR1: toggle basic debug output.
void debug_signal_handler(int sig);
// Set the locale categories that start-up left for later, as setting the
// whole locale from the environment would have: before a fraction is read
// or written, a wild card matched or sorted, or an object loaded.
void complete_locale();
// Fill stopchar_map with the character classes again (the program starts
// with them filled).
void initialize_stopchar_map();
// Once per process: the string cache and the function table, then
// reset_modules.
void initialize_global_hash_tables();
// Every stateful module as at the start of a run, through each module's
// reset (start-up and tests).
void reset_modules();
// The whole internal state as makefile comments and definitions (-p).
void print_data_base();
// The environment of a re-executed run: envp with MAKELEVEL set to level
// and MAKE_RESTARTS (added if missing) to restarts, with a leading '-' when
// traced.  A new null-terminated array.
char **reexec_environment(char **envp, unsigned int level, unsigned int restarts, int traced);
