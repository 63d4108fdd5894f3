// The makefile reader's own records and entry points: line sources, word
// kinds, statement modifiers and conditional state.  The declarations that
// other modules use live in makeint.h's reader section.
#pragma once

#include "makeint.h"
#include "nameseq.h"
#include "variable.h"

struct nameseq;
struct file;

// A source of makefile lines: an open makefile or an in-memory text.
struct ebuffer {
  char *buffer;   // start of the current logical line
  char *bufnext;  // in-memory source: start of the next line
  char *bufstart; // start of the whole storage
  size_t size;    // allocated size (file) or text length (memory)
  FILE *fp;       // the open makefile, or null for an in-memory source
  struct floc floc;
  // What was read from fp ahead of the lines handed out (allocated by the
  // first readline, to be freed by the owner): read_ahead_len bytes, of
  // which the first read_ahead_pos are handed out.
  char *read_ahead;
  size_t read_ahead_pos;
  size_t read_ahead_len;
};

// Kinds of words of a rule line.
enum make_word_type {
  w_bogus = 0,
  w_eol,
  w_static,
  w_variable,
  w_colon,
  w_dcolon,
  w_semicolon,
  w_varassign,
  w_ampcolon,
  w_ampdcolon,
};

// Modifiers found in front of an assignment or directive.
struct vmodifiers {
  unsigned int assign_v : 1;
  unsigned int define_v : 1;
  unsigned int undefine_v : 1;
  unsigned int override_v : 1;
  unsigned int private_v : 1;
  enum variable_export export_v : 2;
};

// Nesting state of conditional directives.
struct conditionals {
  unsigned int if_cmds;   // open levels
  unsigned int allocated; // capacity of the two arrays
  char *ignoring;         // per level: 0 interpreted, 1 ignored, 2 branch taken
  char *seen_else;        // per level: a plain else was seen
};

// Read one logical line into ebuf->buffer; returns the physical lines
// consumed, or -1 at end of input.
long readline(struct ebuffer *ebuf);
// The in-memory half of readline: 0 for a line, -1 at the end.
long readstring(struct ebuffer *ebuf);

// Cut line at its first unquoted '#' outside variable references.
void remove_comments(char *line);
// Remove the backslash escapes of character c from string, in place.
char *unescape_char(char *string, int c);
// Kind, start and length of the next word of a rule line.
enum make_word_type get_next_mword(char *buffer, char **startp,
                                   size_t *length);

// Offer a line whose first word is len bytes long to the conditional
// machinery: -2 not a conditional, -1 bad syntax, else 1 while ignoring.
int conditional_line(char *line, size_t len, const struct floc *flocp);
// Zero-fill and install a fresh conditional record; returns the old one.
struct conditionals *install_conditionals(struct conditionals *new_);
// Free the current record's arrays and reinstate saved.
void restore_conditionals(struct conditionals *saved);

// Evaluate every line of ebuf; set_default lets its rules choose the
// default goal.
void eval(struct ebuffer *ebuf, int set_default);
// Recognise the modifiers and an assignment at the start of line; returns
// where the assignment (or the define/undefine name) starts.
char *parse_var_assignment(const char *line, int targvar,
                           struct vmodifiers *vmod);

// A rule line with its recipe, collected by the reader until the next
// statement begins.
struct pending_rule {
  struct nameseq *filenames;   // the targets; null while no rule is pending
  int grouped;                 // "&:": the targets are made together
  const char *pattern;         // the target pattern of a static pattern rule
  const char *pattern_percent; // its '%'
  char *depstr;                // the prerequisite text, in depbuf
  char *depbuf;                // room for it, kept from rule to rule
  size_t depbuf_len;           // its allocated size
  int two_colon;
  char *commands;              // the recipe text collected so far
  size_t commands_idx;         // its length
  size_t commands_len;         // its allocated size
  unsigned long cmds_started;  // the line where the recipe starts
  unsigned long tgts_started;  // the line of the rule
  char prefix;                 // the recipe prefix in force
};

// Enter the pending rule into the database or the pattern-rule list (its
// targets and prerequisite text are used up); flocp is the rule's line.
void record_files(const struct pending_rule *rule, const struct floc *flocp);
// Define a target- or pattern-specific variable for each of filenames.
void record_target_var(struct nameseq *filenames, char *defn,
                       enum variable_origin origin, struct vmodifiers *vmod,
                       const struct floc *flocp);
// Special targets that act as soon as a rule names them; default goal.
void check_specials(struct nameseq *targets, int set_default);
// Warnings for misuse of .WAIT as a target.
void check_special_file(struct file *file, const struct floc *flocp);

// Read one makefile; errno is 0 afterwards if it was read.
struct goaldep *eval_makefile(const char *filename, unsigned short flags);
