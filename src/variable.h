// Variables: records, sets and scope chains, definition, expansion and the
// environment handed to recipes.
#pragma once

#include "makeint.h"
#include "hash.h"

struct file;

// Numeric order is precedence.
enum variable_origin : unsigned int {
  o_default,
  o_env,
  o_file,
  o_env_override,
  o_command,
  o_override,
  o_automatic,
  o_invalid,
};

enum variable_flavor : unsigned int {
  f_bogus,
  f_simple,
  f_recursive,
  f_expand,
  f_append,
  f_conditional,
  f_shell,
  f_append_value,
};

enum variable_export : unsigned int {
  v_default,
  v_export,
  v_noexport,
  v_ifset,
};

#define EXP_COUNT_BITS 15
#define EXP_COUNT_MAX ((1 << EXP_COUNT_BITS) - 1)

struct variable {
  char *name;
  char *value;
  struct floc fileinfo;
  unsigned int length;
  unsigned int recursive : 1;
  unsigned int append : 1;
  unsigned int conditional : 1;
  unsigned int per_target : 1;
  unsigned int special : 1;
  unsigned int exportable : 1;
  unsigned int expanding : 1;
  unsigned int private_var : 1;
  unsigned int in_block : 1; // carved from a shared block, never freed alone
  unsigned int exp_count : EXP_COUNT_BITS;
  enum variable_flavor flavor : 3;
  enum variable_origin origin : 3;
  enum variable_export export_ : 2;
};

struct variable_set {
  struct hash_table table;
};

struct variable_set_list {
  struct variable_set_list *next;
  struct variable_set *set;
  int next_is_parent;
};

struct pattern_var {
  struct pattern_var *next;
  const char *suffix;
  const char *target;
  size_t len;
  struct variable variable;
};

extern struct variable_set global_variable_set;
extern struct variable_set_list global_setlist;
extern struct variable_set_list *current_variable_set_list;
extern unsigned long long variable_changenum;
extern struct pattern_var *pattern_vars;

// ---------------------------------------------------------------------------
// Sets and scopes (variable.cc).

struct variable *define_variable_in_set(const char *name, size_t length,
                                        const char *value,
                                        enum variable_origin origin,
                                        int recursive,
                                        struct variable_set *set,
                                        const struct floc *flocp);
struct variable *lookup_variable(const char *name, size_t length);
struct variable *lookup_variable_in_set(const char *name, size_t length,
                                        const struct variable_set *set);
struct variable *lookup_variable_for_file(const char *name, size_t length,
                                          struct file *file);
void undefine_variable_in_set(const char *name, size_t length,
                              enum variable_origin origin,
                              struct variable_set *set);
struct variable_set_list *create_new_variable_set();
struct variable_set_list *push_new_variable_scope();
void pop_variable_scope();
void initialize_file_variables(struct file *file, int reading);
struct pattern_var *create_pattern_var(const char *target,
                                       const char *suffix);
// A new pattern-specific record for target (percent is its '%') from the
// definition text; null if text is no definition.
struct variable *define_pattern_variable(const char *target, const char *percent,
                                         const char *text,
                                         enum variable_origin origin,
                                         const struct floc *flocp);
struct pattern_var *lookup_pattern_var(struct pattern_var *start,
                                       const char *target, size_t targlen);
void merge_variable_set_lists(struct variable_set_list **to_list,
                              struct variable_set_list *from_list);
void free_variable_set(struct variable_set_list *list);
void print_variable(const void *item, void *arg);
void print_auto_variable(const void *item, void *arg);
void print_noauto_variable(const void *item, void *arg);
void print_variable_set(struct variable_set *set, const char *prefix,
                        int pauto);
void print_variable_data_base();
void print_file_variables(const struct file *file);
void print_target_variables(const struct file *file);
// Changes to a record after its definition.  Records are changed only
// through these and the definitions above: a remembered child environment
// relies on it.
void set_variable_export(struct variable *v, enum variable_export e);
// The same for a record known to be the global set's own, which spares
// finding it there.
void set_global_variable_export(struct variable *v, enum variable_export e);
void set_variable_private(struct variable *v);
void set_variable_special(struct variable *v);
// Mark a target- or pattern-specific record, with its modifiers (an export
// setting of v_default leaves the record's own).
void set_target_variable_modifiers(struct variable *v, int private_v,
                                   enum variable_export e);
// Give v the value, origin and flavour of from (a command-line value that
// wins over a target-specific definition).
void take_command_line_value(struct variable *v, const struct variable *from);
// Replace the value of v, a record of set, with length bytes of value.
void set_variable_value(struct variable_set *set, struct variable *v,
                        const char *value, size_t length);
// An empty global set, no pattern-specific records, the global scope
// current (start-up and tests).
void variables_reset();

#define define_variable(n, l, v, o, r)                                         \
  define_variable_in_set((n), (l), (v), (o), (r),                              \
                         current_variable_set_list->set, NILF)
#define define_variable_cname(n, v, o, r)                                      \
  define_variable_in_set((n), (sizeof(n) - 1), (v), (o), (r),                  \
                         current_variable_set_list->set, NILF)
#define define_variable_loc(n, l, v, o, r, f)                                  \
  define_variable_in_set((n), (l), (v), (o), (r),                              \
                         current_variable_set_list->set, (f))
#define define_variable_global(n, l, v, o, r, f)                               \
  define_variable_in_set((n), (l), (v), (o), (r), nullptr, (f))
#define define_variable_for_file(n, l, v, o, r, f)                             \
  define_variable_in_set((n), (l), (v), (o), (r), (f)->variables->set, NILF)
#define undefine_variable_global(n, l, o)                                      \
  undefine_variable_in_set((n), (l), (o), nullptr)

// ---------------------------------------------------------------------------
// Definition and assignment (variable.cc).

char *parse_variable_definition(const char *line, struct variable *v);
struct variable *assign_variable_definition(struct variable *v,
                                            const char *line);
struct variable *try_variable_definition(const struct floc *flocp,
                                         const char *line,
                                         enum variable_origin origin,
                                         int target_var);
struct variable *do_variable_definition(const struct floc *flocp,
                                        const char *varname,
                                        const char *value,
                                        enum variable_origin origin,
                                        enum variable_flavor flavor,
                                        int target_var);

// ---------------------------------------------------------------------------
// Expansion (expand.cc).  The shared buffer moves when it grows: keep offsets.

extern char *variable_buffer;
extern size_t variable_buffer_length;

char *initialize_variable_output();
// Make room for length more bytes at ptr; returns ptr in the moved buffer.
char *variable_buffer_grow(char *ptr, size_t length);
// Append length bytes at ptr; returns the end of what was written.
inline char *variable_buffer_output(char *ptr, const char *string, size_t length)
{
  if ((size_t)(ptr - variable_buffer) + length + 5 > variable_buffer_length)
    ptr = variable_buffer_grow(ptr, length);
  memcpy(ptr, string, length);
  return ptr + length;
}
void install_variable_buffer(char **bufp, size_t *lenp);
void restore_variable_buffer(char *buf, size_t len);
char *variable_expand_string(char *line, const char *string, size_t length);
char *variable_expand(const char *line);
char *variable_expand_for_file(const char *line, struct file *file);
char *allocated_variable_expand_for_file(const char *line, struct file *file);
#define allocated_variable_expand(line)                                        \
  allocated_variable_expand_for_file((line), (struct file *)nullptr)
char *expand_argument(const char *str, const char *end);
char *recursively_expand_for_file(struct variable *v, struct file *file);
#define recursively_expand(v) recursively_expand_for_file((v), nullptr)
void warn_undefined(const char *name, size_t length);
// Append at o the value of the variable named by (name, length) in the
// current chain, expanded if recursive; returns the position after it.
char *reference_variable(char *o, const char *name, size_t length);

// Non-zero while an environment for the shell function is being built: a
// variable that refers to itself then yields its start-up environment value.
extern unsigned int env_recursion;

// ---------------------------------------------------------------------------
// Special variables and the child environment (variable.cc).

// Define MAKELEVEL, MAKE_VERSION, MAKE_HOST, SHELL, MAKEFILES and the D/F
// forms of the automatic variables in the current (global) set.
void define_automatic_variables();
// Refresh a computed special variable (.VARIABLES) and return it.
struct variable *lookup_special_var(struct variable *var);
// Act on an assignment to a special variable (MAKEFLAGS, .RECIPEPREFIX).
struct variable *set_special_var(struct variable *var,
                                 enum variable_origin origin);
// The NAME=value array for a child; file null means the shell function's
// environment in the current chain.  The array may be shared with other
// children: never change it, and give it back with release_environment.
char **target_environment(struct file *file, int recursive);
void release_environment(char **env);
// 1 if v goes into children's environments.
int should_export(const struct variable *v);
