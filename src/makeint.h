// Global declarations shared by every module: locations, character classes,
// the switch values, and the small helpers that every part of the program uses.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libintl.h>
#include <clocale>

// Set when AddressSanitizer instruments the build (g++ and clang say so
// differently): memory the program manages itself (record pools, objects
// kept until exit) is then left to the sanitizer's view.
#if defined(__SANITIZE_ADDRESS__)
#define ZEB_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEB_ADDRESS_SANITIZER 1
#endif
#endif

// MAKE_VERSION, MAKE_HOST and LOCALEDIR come from the build.

// Message catalogue: every user-visible text goes through _().
#define _(msgid) dcgettext("make", msgid, LC_MESSAGES)
#define N_(msgid) msgid

struct file;
struct dep;
struct goaldep;
struct nameseq;
struct variable;
struct variable_set;
struct variable_set_list;
struct commands;
struct rule;
struct child;

// A place in a makefile.  Messages print lineno + offset.
struct floc {
  const char *filenm;
  unsigned long lineno;
  unsigned long offset;
};
#define NILF ((const struct floc *)nullptr)

// Exit statuses of the whole run.
enum make_status { make_success = 0, make_trouble = 1, make_failure = 2 };

// ---------------------------------------------------------------------------
// Character classes (main.cc).

enum : unsigned short {
  stop_nul = 0x0001,
  stop_blank = 0x0002,
  stop_newline = 0x0004,
  stop_comment = 0x0008,
  stop_semi = 0x0010,
  stop_equals = 0x0020,
  stop_colon = 0x0040,
  stop_bracket = 0x0080,
  stop_pipe = 0x0100,
  stop_dot = 0x0200,
  stop_comma = 0x0400,
  stop_namechar = 0x2000,
  stop_dollar = 0x4000,
  stop_dirsep = 0x8000,
  stop_space = stop_blank | stop_newline,
};

extern unsigned short stopchar_map[256];

inline bool stop_set(int c, unsigned short m)
{
  return (stopchar_map[(unsigned char)c] & m) != 0;
}
inline bool is_blank(int c) { return stop_set(c, stop_blank); }
inline bool is_space(int c) { return stop_set(c, stop_space); }
inline bool is_dirsep(int c) { return c == '/'; }
inline bool end_of_token_char(int c) { return stop_set(c, stop_space | stop_nul); }

// Skip blanks and newline-class characters.
inline const char *next_token_p(const char *s)
{
  while (is_space(*s))
    ++s;
  return s;
}

// ---------------------------------------------------------------------------
// stringlist: a growable null-terminated list of strings (list switches).
struct stringlist {
  const char **list;
  unsigned int idx;
  unsigned int max;
};

// ---------------------------------------------------------------------------
// Driver state (main.cc; its functions in main.h).

extern const char *program;
extern unsigned int makelevel;
extern char *directory_before_chdir;
extern char *starting_directory;
extern int rebuilding_makefiles;
extern int clock_skew_detected;
extern struct variable *default_goal_var;
extern struct file *default_file;
extern struct variable shell_var;
extern sigset_t fatal_signal_set;
extern unsigned int job_slots, master_job_slots;
extern unsigned long command_count;

// ---------------------------------------------------------------------------
// Switch values, goals and command-line definitions (switches.cc; its
// functions in switches.h).

extern int stdin_offset;
extern struct stringlist *makefiles;
extern struct stringlist *include_dirs;
extern struct stringlist *directories;
extern struct stringlist *old_files;
extern struct stringlist *new_files;
extern struct stringlist *eval_strings;
extern struct stringlist *db_flags;
extern struct goaldep *goals;
extern struct goaldep *lastgoal;

extern int always_make_set, always_make_flag;
extern int debug_flag, env_overrides, ignore_errors_flag, keep_going_flag;
extern int check_symlink_flag, just_print_flag, print_data_base_flag;
extern int question_flag, no_builtin_rules_flag, no_builtin_variables_flag;
extern int silent_flag, touch_flag, print_version_flag, print_usage_flag;
extern int print_directory_flag, trace_flag, warn_undefined_variables_flag;
extern int verify_flag, run_silent, one_shell, posix_pedantic;
extern int second_expansion;
extern int arg_job_slots;
extern double max_load_average;
extern char *jobserver_auth, *jobserver_style, *sync_mutex, *shuffle_mode;
extern char *output_sync_option;
extern int output_sync;
extern int db_level;

// Owned by other modules.
extern int snapped_deps, all_secondary, no_intermediates; // file.cc
extern int not_parallel;                                   // file.cc
extern int export_all_variables;                           // variable.cc
extern const char *default_shell;                          // job.cc
extern unsigned int commands_started;                      // remake.cc
extern char cmd_prefix;                                    // read.cc

#define invalid_job_slots (-1)

// The command-line variable definitions, newest first.
struct command_variable {
  struct command_variable *next;
  struct variable *variable;
};
extern struct command_variable *command_variables;

// ---------------------------------------------------------------------------
// Messages and errors (output.cc).  The formats carry the program prefix
// "%s: " (or "%s[%u]: " inside a recursive make), or "%s:%lu: " with a floc.

void message(int prefix, size_t length, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void error(const struct floc *flocp, size_t length, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void fatal(const struct floc *flocp, size_t length,
                        const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void perror_with_name(const char *str, const char *name);
[[noreturn]] void pfatal_with_name(const char *name);
[[noreturn]] void out_of_memory();

// Convenience wrappers used with precomputed lengths.
#define O(_t, _a, _f) _t(_a, 0, _f)
#define OS(_t, _a, _f, _s) _t(_a, strlen(_s), _f, _s)
#define OSS(_t, _a, _f, _s1, _s2) _t(_a, strlen(_s1) + strlen(_s2), _f, _s1, _s2)
#define OSSS(_t, _a, _f, _s1, _s2, _s3)                                        \
  _t(_a, strlen(_s1) + strlen(_s2) + strlen(_s3), _f, _s1, _s2, _s3)
#define ON(_t, _a, _f, _n) _t(_a, INTSTR_LENGTH, _f, _n)
#define ONN(_t, _a, _f, _n1, _n2) _t(_a, INTSTR_LENGTH * 2, _f, _n1, _n2)
#define OSN(_t, _a, _f, _s, _n) _t(_a, strlen(_s) + INTSTR_LENGTH, _f, _s, _n)
#define ONS(_t, _a, _f, _n, _s) _t(_a, INTSTR_LENGTH + strlen(_s), _f, _n, _s)

// Room for the decimal text of any integer.
#define INTSTR_LENGTH 21

// ---------------------------------------------------------------------------
// Memory, text and temporary-file helpers (misc.cc).

// Repeat a system call while it fails because a signal interrupted it.
#define EINTRLOOP(_v, _c)                                                      \
  while (((_v) = (_c)) == -1 && errno == EINTR)

void *xmalloc(size_t size);
void *xcalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t n);
const char *concat(unsigned int num, ...);
const char *lindex(const char *s, const char *limit, int c);
char *next_token(const char *s);
char *end_of_token(const char *s);
char *find_next_token(const char **ptr, size_t *lengthptr);
void collapse_continuations(char *line);
int alpha_compare(const void *a, const void *b);
void print_spaces(unsigned int n);
unsigned int make_toui(const char *str, const char **error);
char *make_lltoa(long long val, char *buf);
char *make_ulltoa(unsigned long long val, char *buf);
pid_t make_pid();
void make_seed(unsigned int seed);
unsigned int make_rand();
ssize_t writebuf(int fd, const void *buffer, size_t len);
ssize_t readbuf(int fd, void *buffer, size_t len);
struct dep *copy_dep_chain(const struct dep *d);
void free_ns_chain(struct nameseq *ns);
const char *get_tmpdir();
int get_tmpfd(char **name);
FILE *get_tmpfile(char **name);
int get_bad_stdin();
void fd_set_append(int fd);
void fd_set_cloexec(int fd);
// A record dropped from its table that may still be shared (a recipe of
// several targets or rules): kept until exit, and marked so for the leak
// checker of a sanitizer build.
void keep_until_exit(const void *p);
// The temporary-file state at the start of a run: no directory chosen yet,
// anonymous files believed to work (start-up and tests).
void tmpfile_reset();

// ---------------------------------------------------------------------------
// String cache (strcache.cc).

const char *strcache_add(const char *str);
const char *strcache_add_len(const char *str, size_t len);
// strcache_add_len of a string terminated at len whose jhash_string value
// the caller has computed already.
const char *strcache_add_hashed(const char *str, size_t len, unsigned long hash);
int strcache_iscached(const char *str);
// jhash_string of str, known without reading it when str was interned
// recently.
unsigned long strcache_hash(const char *str);
void strcache_print_stats(const char *prefix);
// An empty cache, every buffer released (start-up; the tests of the cache).
void strcache_reset();

// ---------------------------------------------------------------------------
// Reading makefiles (read.cc; names in makefile text in nameseq.h).

struct goaldep *read_all_makefiles(const char **names);
// The reader as at the start of a run: the tab recipe prefix, no makefile
// read, no conditional open, no include path (start-up and tests).
void reader_reset();
// Every makefile (and loaded object) the reader tried, newest first.
extern struct goaldep *read_files;
void eval_buffer(char *buffer, const struct floc *floc);
void construct_include_path(const char **arg_dirs);
const char **get_include_dirs();

// The makefile location being read or expanded (expand.cc).
extern const struct floc *reading_file;
extern const struct floc **expanding_var;


// ---------------------------------------------------------------------------
// Functions (function.cc).

void hash_init_function_table();
int handle_function(char **op, const char **stringp);
char *patsubst_expand(char *o, const char *text, char *pattern,
                      char *replace);
char *patsubst_expand_pat(char *o, const char *text, const char *pattern,
                          const char *replace, const char *pattern_percent,
                          const char *replace_percent);
char *subst_expand(char *o, const char *text, const char *subst,
                   const char *replace, size_t slen, size_t rlen,
                   int by_word);
int pattern_matches(const char *pattern, const char *percent,
                    const char *str);
char *func_shell_base(char *o, char **argv, int trim_newlines);
void shell_completed(int exit_code, int exit_sig);
char *shell_result(const char *p);
// Move begin forward and end (inclusive) backward over whitespace.
void strip_whitespace(const char **begpp, const char **endpp);
// The running $(shell) process, 0 when none (reaped by reap_children).
extern pid_t shell_function_pid;

// ---------------------------------------------------------------------------
// Directory cache (dir.cc) and search paths (vpath.cc).

// 1 if filename is in directory dirname according to the cache; an empty
// filename asks whether the directory can be read.
int dir_file_exists_p(const char *dirname, const char *filename);
// 1 if the file (or archive member) exists according to the cache.
int file_exists_p(const char *name);
// 1 if name was recorded as impossible to make; never reads a directory.
int file_impossible_p(const char *name);
// Record that name cannot be made.
void file_impossible(const char *name);
// A name (len bytes) located once in the cache for the questions
// file_impossible_p and then file_exists_p would answer, asked in a row with
// no command run in between.
struct dir_place {
  struct directory *dir;
  const char *name;
  const char *rest; // the part after the directory
  size_t len;
};
void dir_locate(struct dir_place *place, const char *name, size_t len);
// 1 if the cache proves that the directory named by the dirlen bytes at
// dirname holds no name of at least prefix + suffix bytes starting with
// prefix and ending with suffix, and will not until a command runs; every
// name of that form is then not there for file_exists_p.
int dir_names_absent(const char *dirname, size_t dirlen, const char *prefix,
                     size_t plen, const char *suffix, size_t slen);
int dir_place_impossible_p(const struct dir_place *place);
// Mark the name located impossible, as file_impossible does; no command
// may have run since it was located.
void dir_place_mark_impossible(const struct dir_place *place);
int dir_place_exists_p(const struct dir_place *place);
// The interned name of the cache entry for dir (entering it).
const char *dir_name(const char *dir);
// stat(2) of name, with the same result and errno, but looking its last
// component up from a descriptor kept of its directory when one may be
// trusted: no child has ended and no foreign code has run since it was
// opened or checked.  At most 64 are kept, close-on-exec.
int dir_stat(const char *name, struct stat *st);
// Foreign code (a loaded object's) has run: kept descriptors may be stale.
void dir_foreign_code_ran();
// Changes whenever a child has ended, a function has run a command or
// written a file, or foreign code has run.
unsigned long dir_epoch();
// The directories section of the -p dump.
void print_dir_data_base();
// Make a glob_t (whose caller passes GLOB_ALTDIRFUNC) read through the cache.
void dir_setup_glob(void *glob);
// Empty directory tables: every stream closed, every directory forgotten
// (start-up and tests).
void dir_reset();

// Put the vpath directives in definition order and build the VPATH and
// GPATH lists (once, after the makefiles are read).
void build_vpath_lists();
// A vpath directive: both null clears all, a pattern alone clears that
// pattern's lists, both add a list.  pattern is unquoted in place.
void construct_vpath_list(char *pattern, char *dirpath);
// The interned name under which file was found through a search path, or
// null.  Optionally stores its time, the number of vpath lists tried before
// the one used (VPATH counting after all) and the directory's index.
const char *vpath_search(const char *file, uintmax_t *mtime_ptr,
                         unsigned int *vpath_index, unsigned int *path_index);
// 1 if there is no vpath directive and no VPATH list: vpath_search then
// finds nothing.
int vpath_lists_empty();
// 1 if the first len characters of file are exactly a GPATH directory.
int gpath_search(const char *file, size_t len);
// The search-path section of the -p dump.
void print_vpath_data_base();
// No vpath lists, VPATH or GPATH (start-up and tests).
void vpath_reset();

// ---------------------------------------------------------------------------
// Update engine (remake.cc), implicit search (implicit.cc), shuffling.

int update_goal_chain(struct goaldep *goals);
int try_implicit_rule(struct file *file, unsigned int depth);
// No shuffling and no seed (start-up and tests).
void shuffle_reset();
void shuffle_set_mode(const char *cmdarg);
const char *shuffle_get_mode();
void shuffle_deps_recursive(struct dep *g);

// ---------------------------------------------------------------------------
// Built-in rules and variables (default.cc).

void set_default_suffixes();
void install_default_suffix_rules();
void install_default_implicit_rules();
void define_default_variables();
void undefine_default_variables();
// The blank-separated words of a built-in text (no quoting, wild cards,
// archive members or leading "./"), as a chain of prerequisites named by
// interned strings: what parsing the text would give, without the parser.
struct dep *builtin_word_deps(const char *text);

// ---------------------------------------------------------------------------
// Loadable objects (load.cc) and remote hooks (job.cc).

int load_file(const struct floc *flocp, struct file *file, int noerror);
int unload_file(const char *name);
void remote_setup();
void remote_cleanup();

// ---------------------------------------------------------------------------
// Archives (arscan.cc).

// Whether name has the form archive(member); a doubly parenthesised member
// is fatal.
int ar_name(const char *name);
// Split archive(member) into two new texts (either pointer may be null);
// the caller frees both.
void ar_parse_name(const char *name, char **arname_p, char **memname_p);
// Set the member's date inside its archive: 0 done, 1 failed (reported).
int ar_touch(const char *name);
// The member's date in seconds, or (uintmax_t)-1 when the archive or member
// is missing.
uintmax_t ar_member_date(const char *name);
// The members of archive matching a wild-card pattern, as a sorted chain of
// zero-filled elements of size bytes named "archive(member)" (interned);
// null when the pattern has no wild card or nothing matches.
struct nameseq *ar_glob(const char *arname, const char *member_pattern,
                        size_t size);
