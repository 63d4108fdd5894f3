// Jobs: one running recipe per child record, command construction and launch.
#pragma once

#include "makeint.h"
#include "output.h"

struct file;

// What starting a process needs; a child begins with the same fields.
struct childbase {
  char *cmd_name;
  char **environment;
  struct output output;
};

struct child {
  char *cmd_name;
  char **environment;
  struct output output;

  struct child *next;
  struct file *file;
  char *sh_batch_file;
  char **command_lines;
  char *command_ptr;
  unsigned int command_line;
  pid_t pid;
  unsigned int remote : 1;
  unsigned int noerror : 1;
  unsigned int good_stdin : 1;
  unsigned int deleted : 1;
  unsigned int recursive : 1;
  unsigned int jobslot : 1;
  unsigned int dontcare : 1;
  unsigned int interrupted : 1;
  unsigned int retire_token : 1;
};

// Started jobs, newest first.
extern struct child *children;
// Jobs on the chain whose process started.
extern unsigned int job_slots_used;
// Tokens this make holds, its free token included.
extern unsigned int jobserver_tokens;
// Tokens kept out of the jobserver for good because a sub-make was killed
// (its jobs may still run), and how many sub-makes ended by a signal.
extern unsigned int jobserver_tokens_retired;
extern unsigned int submakes_killed;
// Some running command has the real standard input.
extern int good_stdin_used;
// Commands started since the last whole second (load estimate).
extern unsigned long job_counter;
// Raised by the SIGCHLD handler.
extern volatile unsigned int dead_children;

// job.cc
// Expand a target's recipe into a job and start it (or park it while the
// load is too high).
void new_job(struct file *file);
// Collect finished processes; block waits for at least one; err means the
// run is already failing.
void reap_children(int block, int err);
// Pass a fatal signal on to every running job as `forward` and see that each
// ends: a job still running after a grace period is killed.  Each job is
// marked, so that its targets are deleted once its process has been reaped.
void interrupt_children(int forward);
// Send a fatal signal on to every running job (and $(shell) command) now;
// safe in a signal handler.
void interrupt_children_now(int forward);
// Restart parked jobs while the load allows.
void start_waiting_jobs();
// Print the failure line of a job.
void child_error(struct child *child, int exit_code, int exit_sig,
                 int coredump, int ignored);
// Release a job and give back its token.
void free_child(struct child *child);
void free_childbase(struct childbase *child);
// The argument vector of the first command of line (null if empty); *restp
// gets the newline that ends it, or null.  Element 0 owns all the strings.
char **construct_command_argv(char *line, char **restp, struct file *file,
                              int cmd_flags, char **batch_file);
char **construct_command_argv_internal(char *line, char **restp,
                                       const char *shell,
                                       const char *shellflags,
                                       const char *ifs, int flags,
                                       char **batch_file);
// Start a process; its id, or -1 after an error was printed.
pid_t child_execute_job(struct childbase *child, int good_stdin, char **argv);
// Replace the running program; returns -1 only after reporting a failure.
int exec_command(char **argv, char **envp);
void child_handler(int sig);
// Block / unblock the fatal signals around changes of the job chain.
void block_sigs();
void unblock_sigs();
// Whether the last component of path names a Bourne-compatible shell.
int is_bourne_compatible_shell(const char *path);
// A process id as decimal text in a static buffer.
const char *pid2str(pid_t pid);

// Remote execution: never available, every job runs locally.
int start_remote_job_p(int first_p);
int start_remote_job(char **argv, char **envp, int stdin_fd, int *is_remote,
                     pid_t *id_ptr, int *used_stdin);
int remote_status(int *exit_code_ptr, int *signal_ptr, int *coredump_ptr,
                  int block);
void block_remote_children();
void unblock_remote_children();
int remote_kill(pid_t id, int sig);
