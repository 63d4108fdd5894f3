// Jobs: one running recipe per child record, command construction and launch.
#pragma once

#include "makeint.h"
#include "output.h"

struct file;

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
};

extern struct child *children;
extern unsigned int job_slots_used;
extern unsigned int jobserver_tokens;
extern int good_stdin_used;

// job.cc
void new_job(struct file *file);
void reap_children(int block, int err);
void start_waiting_jobs();
char **construct_command_argv(char *line, char **restp, struct file *file,
                              int cmd_flags, char **batch_file);
pid_t child_execute_job(struct childbase *child, int good_stdin, char **argv);
[[noreturn]] void exec_command(char **argv, char **envp);
void child_handler(int sig);
void block_sigs();
void unblock_sigs();
int is_bourne_compatible_shell(const char *path);
