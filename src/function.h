// Built-in functions: the function table, call dispatch and the helpers the
// functions share with the rest of the program.  Declarations used by other
// modules' hot paths (substitution, pattern matching, shell) are in makeint.h.
#pragma once

#include "makeint.h"
#include "zebmake.h"

// A built-in: append the result at o and return the new output position.
typedef char *(*func_ptr_t)(char *o, char **argv, const char *funcname);

struct function_table_entry {
  union {
    func_ptr_t func_ptr;
    zbk_func_ptr alloc_func_ptr;
  } fptr;
  const char *name;
  unsigned char len;
  unsigned char minimum_args;
  unsigned char maximum_args; // 0: no limit
  unsigned int expand_args : 1;
  unsigned int alloc_fn : 1;
  unsigned int adds_command : 1;
};

// The entry for the function name at the start of s (a name followed by the
// end of the text or whitespace), or null.
const struct function_table_entry *lookup_function(const char *s);

// Check the argument count and call the entry; returns the new output position.
char *expand_builtin_function(char *o, unsigned int argc, char **argv,
                              const struct function_table_entry *entry);

// Position of the next comma at depth 0 in [from, end), counting only open and
// close; null when there is none or the depth drops below zero.
const char *find_next_argument(char open, char close, const char *from,
                               const char *end);

// Add or replace a run-time function; bit 1 of flags asks for unexpanded
// arguments.  Name and count errors are fatal at location.
void define_new_function(const struct floc *location, const char *name,
                         unsigned int min, unsigned int max,
                         unsigned int flags, zbk_func_ptr func);

// No user-function call in progress (start-up and tests).
void functions_reset();

// How many of the user-function calls ($(call NAME,...)) being expanded
// call the function v.
unsigned int user_calls_of(const struct variable *v);

// A decimal argument of 'word'/'wordlist'; errors are fatal, naming message.
long long parse_numeric(const char *text, const char *message);

// name made absolute in buffer (4096 bytes), without resolving links; null
// when impossible.
char *abspath(const char *name, char *buffer);

// The wildcard expansion of text, in a buffer the next call reuses.
char *string_glob(char *text);

// Whether the last $(shell) has been reaped (set by shell_completed).
extern int shell_function_completed;
