// Debug levels and the macros that print debug lines only when asked.
#pragma once

#include <cstdio>

// Debug output is chosen by a bit mask: a message names its level, and the macros print it only
// when that bit is set in the shared db_level. Arguments are evaluated only when the level is on,
// and output is flushed after each message. The value db_all also covers bits that have no name
// here.
enum : int {
  db_none = 0x000,
  db_basic = 0x001,
  db_verbose = 0x002,
  db_jobs = 0x004,
  db_implicit = 0x008,
  db_print = 0x010,
  db_why = 0x020,
  db_makefiles = 0x100,
  db_all = 0xfff,
};

extern int db_level;

// Print one debug line indented by depth spaces on standard output, flushed.
void debug_line(unsigned int depth, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The result is the masked bits, not 0 or 1: with db_level 0x003, asking for db_verbose gives 2
// and db_jobs gives 0.
#define ISDB(_l) ((_l) & db_level)

// Indentation of update-engine and implicit-search output by prerequisite depth.
#define DBS(_l, _x)                                                            \
  do {                                                                         \
    if (ISDB(_l)) {                                                            \
      print_spaces(depth);                                                     \
      printf _x;                                                               \
      fflush(stdout);                                                          \
    }                                                                          \
  } while (0)

// The caller must have both depth and file in scope. Unlike in DB and DBS, _x is a bare format
// string without its own parentheses, and its one %s receives file->name.
#define DBF(_l, _x)                                                            \
  do {                                                                         \
    if (ISDB(_l)) {                                                            \
      print_spaces(depth);                                                     \
      printf(_x, file->name);                                                  \
      fflush(stdout);                                                          \
    }                                                                          \
  } while (0)

// Pass _x with its own parentheses, as in DB(db_jobs, ("pid %d\n", pid)), since it becomes the
// whole argument list of printf.
#define DB(_l, _x)                                                             \
  do {                                                                         \
    if (ISDB(_l)) {                                                            \
      printf _x;                                                               \
      fflush(stdout);                                                          \
    }                                                                          \
  } while (0)
