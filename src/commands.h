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

// commands.cc
void chop_commands(struct commands *cmds);
void set_file_variables(struct file *file, const char *stem);
void execute_file_commands(struct file *file);
void print_commands(const struct commands *cmds);
void delete_child_targets(struct child *child);
[[noreturn]] void fatal_error_signal(int sig);
