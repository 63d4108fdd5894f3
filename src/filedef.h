// The file record (one per target, prerequisite or makefile), its status
// enumerations and the modification-time encoding.
#pragma once

#include "makeint.h"
#include "hash.h"

struct commands;
struct dep;
struct variable;
struct variable_set_list;

// Result of updating a target; larger is worse.
enum update_status : unsigned int {
  us_success = 0,
  us_none = 1,
  us_question = 2,
  us_failed = 3,
};

// Progress of a target's recipe.
enum cmd_state : unsigned int {
  cs_not_started = 0,
  cs_deps_running = 1,
  cs_running = 2,
  cs_finished = 3,
};

struct file {
  const char *name;
  const char *hname;
  struct dep *deps;
  struct commands *cmds;
  const char *stem;
  struct file *prev;
  struct variable_set_list *variables;
  struct file *parent;
  struct file *double_colon;
  uintmax_t last_mtime;
  uintmax_t mtime_before_update;
  unsigned int considered;
  // The record is kept at 96 bytes: the flags share a word with the bits,
  // and the links that few records have (the last rule of a double-colon
  // chain, the record a merged one became, pattern-specific variables, the
  // files made with it) are kept apart (file.cc).
  unsigned int command_flags : 3; // LINE_* bits given to every line
  enum update_status update_status : 2;
  enum cmd_state command_state : 2;
  unsigned int builtin : 1;
  unsigned int precious : 1;
  unsigned int loaded : 1;
  unsigned int unloaded : 1;
  unsigned int low_resolution_time : 1;
  unsigned int tried_implicit : 1;
  unsigned int updating : 1;
  unsigned int updated : 1;
  unsigned int is_target : 1;
  unsigned int cmd_target : 1;
  unsigned int phony : 1;
  unsigned int intermediate : 1;
  unsigned int is_explicit : 1;
  unsigned int secondary : 1;
  unsigned int notintermediate : 1;
  unsigned int dontcare : 1;
  unsigned int ignore_vpath : 1;
  unsigned int pat_searched : 1;
  unsigned int no_diag : 1;
  unsigned int was_shuffled : 1;
  unsigned int snapped : 1;
  unsigned int merged : 1; // folded into another record: see file_live
  unsigned int has_pat_variables : 1; // see file_pat_variables
  unsigned int has_also_make : 1;     // see file_also_make
};

static_assert(sizeof(void *) != 8 || sizeof(struct file) == 96,
              "a file record is 96 bytes");

extern struct file *default_file;
extern struct file *suffix_file;
extern struct hash_table files;

// Lookup and entry (file.cc).
// An empty target database and its flags off (start-up and tests); the
// records of an earlier one are dropped, not freed, since pointers to them
// are kept everywhere.
void files_reset();
struct file *lookup_file(const char *name);
// 1 if no file is filed under a name of len bytes that ends with last,
// whose part after its last '/' starts with base_first ('\0' if empty) and
// whose last '/' follows dir_last ('\0' if none), so that lookup_file of
// such a name (not starting with "./") gives null.
int filed_name_class_empty(size_t len, unsigned char last,
                           unsigned char base_first, unsigned char dir_last);
// Bumped whenever a class of filed_name_class_empty stops being empty (a
// name is filed where none of its class was), so that the answers "empty"
// can be kept while it stays the same.
extern unsigned long filed_name_changes;
// The filed names that begin with '.' and hold no '/' (count of them in
// *count), in no particular order; valid until a name is filed or leaves
// the table.
const char *const *filed_dot_names(size_t *count);
struct file *enter_file(const char *name);
struct dep *split_prereqs(char *prereqstr);
// enter_prereqs(split_prereqs(prereqstr), nullptr) in one pass: each name
// is entered as it is parsed, under the hash it was just interned with.
struct dep *split_and_enter_prereqs(char *prereqstr);
// The record of an interned prerequisite name a rule lists, entered if new
// and marked explicitly mentioned.
struct file *enter_explicit_prereq(const char *name);
struct dep *enter_prereqs(struct dep *prereqs, const char *stem);
void expand_deps(struct file *f);
struct dep *expand_extra_prereqs(const struct variable *extra);
void remove_intermediates(int sig);
void snap_deps();
void rename_file(struct file *file, const char *name);
void rehash_file(struct file *file, const char *name);
void set_command_state(struct file *file, enum cmd_state state);
void notice_finished_file(struct file *file);
void verify_file_data_base();
void print_file_data_base();
// Print one file record (and its double-colon chain) for the -p dump.
void print_target(const void *item);
// Print a prerequisite list as the -p dump shows it, ending the line.
void print_prereqs(const struct dep *deps);
int stemlen_compare(const void *v1, const void *v2);

// ---------------------------------------------------------------------------
// Modification times: seconds << 30 + nanoseconds + 3; the low values and
// all-ones are reserved.

typedef uintmax_t file_timestamp;

#define FILE_TIMESTAMP_HI_RES 1
#define FILE_TIMESTAMP_LO_BITS 30
#define FILE_TIMESTAMP_S(ts) (((ts) - ORDINARY_MTIME_MIN) >> FILE_TIMESTAMP_LO_BITS)
#define FILE_TIMESTAMP_NS(ts) ((int)(((ts) - ORDINARY_MTIME_MIN) & ((1 << FILE_TIMESTAMP_LO_BITS) - 1)))

// Enough room for "YYYY-MM-DD HH:MM:SS.NNNNNNNNN" and a very large year.
#define FLOOR_LOG2_SECONDS_PER_YEAR 24
#define FILE_TIMESTAMP_PRINT_LEN_BOUND (11 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 2 + 1 + 9)

constexpr file_timestamp mtime_unchecked = 0;
constexpr file_timestamp mtime_missing = 1;
constexpr file_timestamp mtime_very_old = 2;
constexpr file_timestamp ORDINARY_MTIME_MIN = 3;
constexpr file_timestamp mtime_min_ordinary = ORDINARY_MTIME_MIN;
constexpr file_timestamp mtime_max_ordinary = 0xFFFFFFFFFB9ACA02ull;
constexpr file_timestamp ORDINARY_MTIME_MAX = mtime_max_ordinary;
constexpr file_timestamp mtime_infinitely_new = ~(file_timestamp)0;

#define NONEXISTENT_MTIME mtime_missing
#define OLD_MTIME mtime_very_old
#define UNKNOWN_MTIME mtime_unchecked
#define NEW_MTIME mtime_infinitely_new

// Encode seconds and nanoseconds, clamping to the ordinary range.
file_timestamp file_timestamp_cons(const char *fname, time_t stamp, long int ns);
// The current time as a timestamp; *resolution gets its granularity in ns.
file_timestamp file_timestamp_now(int *resolution);
// Write ts as "YYYY-MM-DD HH:MM:SS.NNNNNNNNN" (or a number if out of range).
void file_timestamp_sprintf(char *p, file_timestamp ts);

// The chain head that holds 'updating' and 'considered'.
inline struct file *chain_head(struct file *f)
{
  return f->double_colon ? f->double_colon : f;
}

// Modification time of f, looked up once (remake.cc).
file_timestamp f_mtime(struct file *file, int search);
#define file_mtime_1(f, v)                                                     \
  ((f)->last_mtime == mtime_unchecked ? f_mtime((f), v) : (f)->last_mtime)
#define file_mtime(f) file_mtime_1((f), 1)
#define file_mtime_no_search(f) file_mtime_1((f), 0)
#define is_ordinary_mtime(_t) ((_t) >= ORDINARY_MTIME_MIN && (_t) <= ORDINARY_MTIME_MAX)

// The variables of the pattern-specific assignments that apply to f, or
// null; few files have them, so they are kept apart (file.cc).
struct variable_set_list *pat_variables_of(const struct file *f);
inline struct variable_set_list *file_pat_variables(const struct file *f)
{
  return f->has_pat_variables ? pat_variables_of(f) : nullptr;
}
void set_file_pat_variables(struct file *f, struct variable_set_list *set);

// The other targets made by the recipe that makes f (a grouped target or
// a pattern rule of several targets), or null; kept apart (file.cc).
struct dep *also_make_of(const struct file *f);
inline struct dep *file_also_make(const struct file *f)
{
  return f->has_also_make ? also_make_of(f) : nullptr;
}
void set_file_also_make(struct file *f, struct dep *also_make);

// The record a merged one was folded into (file.cc).
struct file *merged_into(const struct file *f);
// Live record of a merged file.
inline struct file *file_live(struct file *f)
{
  while (f->merged)
    f = merged_into(f);
  return f;
}
#define check_renamed(file)                                                    \
  while ((file)->merged)                                                       \
  (file) = merged_into(file)

// remake.cc
// Update every goal of the chain; returns the worst update_status.
int update_goal_chain(struct goaldep *goals);
// Say why file's recipe is about to run (the --debug=why message): phony,
// missing, the newer prerequisites, or the missing ones.
void explain_rebuild(struct file *file);
// The reason that message gives, newly allocated (also for --trace-events).
char *rebuild_reason(struct file *file);
// Perform -t on one file: us_success or us_failed.
enum update_status touch_file(struct file *file);
// Print the saved open error of an included makefile, if one is owed.
void show_goal_error();
// Time of a path in the file system, mtime_missing if it does not exist.
file_timestamp name_mtime(const char *name);
// Find the file for a "-lNAME" prerequisite through .LIBPATTERNS.
const char *library_search(const char *lib, file_timestamp *mtime_ptr);

// The makefile list while makefiles are rebuilt (else null), and the goal
// currently being walked.
extern struct goaldep *goal_list;
extern struct dep *goal_dep;
