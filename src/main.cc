// The driver: process start-up, the main sequence of a run (with the
// remaking of the makefiles and re-execution), and its orderly end.
#include "main.h"
#include "makeint.h"
#include "nameseq.h"
#include "buildlog.h"
#include "commands.h"
#include "compdb.h"
#include "debug.h"
#include "dep.h"
#include "filedef.h"
#include "function.h"
#include "job.h"
#include "os.h"
#include "output.h"
#include "prefetch.h"
#include "rule.h"
#include "switches.h"
#include "trace.h"
#include "variable.h"

#include <cctype>
#include <clocale>
#include <ctime>
#include <getopt.h>
#include <string>

// ---------------------------------------------------------------------------
// Process-wide state.

const char *program;
unsigned int makelevel;
char *directory_before_chdir;
char *starting_directory;
int rebuilding_makefiles;
int clock_skew_detected;

struct variable *default_goal_var;
struct file *default_file;
struct variable shell_var;
sigset_t fatal_signal_set;

unsigned int job_slots, master_job_slots;
unsigned long command_count = 1;

void print_data_base()
{
  complete_locale(); // the statistics hold fractions
  time_t when = time(nullptr);
  print_version();
  printf(_("\n# Make data base, printed on %s"), ctime(&when));

  print_variable_data_base();
  print_dir_data_base();
  print_rule_data_base();
  print_file_data_base();
  print_vpath_data_base();
  strcache_print_stats("#");

  when = time(nullptr);
  printf(_("\n# Finished Make data base on %s\n"), ctime(&when));
  fflush(stdout);
}


// ---------------------------------------------------------------------------
// Start-up helpers.

// The class of a character.  Fixed when the program is built, so the
// classes are those of the "C" locale, whatever the environment names.
static constexpr unsigned short stop_class(int c)
{
  switch (c) {
  case 0:
    return stop_nul;
  case '#':
    return stop_comment;
  case ';':
    return stop_semi;
  case '=':
    return stop_equals;
  case ':':
    return stop_colon;
  case '|':
    return stop_pipe;
  case '.':
    return stop_dot | stop_namechar;
  case ',':
    return stop_comma;
  case '(':
  case ')':
  case '{':
  case '}':
    return stop_bracket;
  case '$':
    return stop_dollar;
  case '-':
  case '_':
    return stop_namechar;
  case ' ':
  case '\t':
    return stop_blank;
  case '/':
    return stop_dirsep;
  case '\n':
  case '\v':
  case '\f':
  case '\r':
    return stop_newline;
  default:
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                   (c >= 'a' && c <= 'z')
               ? stop_namechar
               : 0;
  }
}

#define STOP_CLASSES4(c)                                                       \
  stop_class(c), stop_class(c + 1), stop_class(c + 2), stop_class(c + 3)
#define STOP_CLASSES16(c)                                                      \
  STOP_CLASSES4(c), STOP_CLASSES4(c + 4), STOP_CLASSES4(c + 8),                \
      STOP_CLASSES4(c + 12)
#define STOP_CLASSES64(c)                                                      \
  STOP_CLASSES16(c), STOP_CLASSES16(c + 16), STOP_CLASSES16(c + 32),           \
      STOP_CLASSES16(c + 48)
unsigned short stopchar_map[256] = {STOP_CLASSES64(0), STOP_CLASSES64(64),
                                    STOP_CLASSES64(128), STOP_CLASSES64(192)};
#undef STOP_CLASSES64
#undef STOP_CLASSES16
#undef STOP_CLASSES4

void initialize_stopchar_map()
{
  for (int i = 0; i <= UCHAR_MAX; ++i)
    stopchar_map[i] = stop_class(i);
}

void initialize_global_hash_tables()
{
  strcache_reset();
  hash_init_function_table();
  reset_modules();
}

// The driver's own state as at the start of a run; the program name is
// settled before this.
static void driver_reset()
{
  makelevel = 0;
  directory_before_chdir = starting_directory = nullptr;
  rebuilding_makefiles = clock_skew_detected = 0;
  default_goal_var = nullptr;
  default_file = nullptr;
  shell_var = {};
  job_slots = master_job_slots = 0;
  command_count = 1;
}

void reset_modules()
{
  driver_reset();
  tmpfile_reset();
  output_reset();
  switches_reset();
  reader_reset();
  variables_reset();
  files_reset();
  dir_reset();
  vpath_reset();
  rules_reset();
  functions_reset();
  shuffle_reset();
  compdb_reset();
  build_logs_reset();
}

// Installs a handler that stays installed, restarts interrupted system calls and holds back its
// own signal while it runs. Returns the previous handler, or SIG_ERR on failure.
bsd_signal_ret_t bsd_signal(int sig, bsd_signal_ret_t func)
{
  struct sigaction act, oact;
  memset(&act, 0, sizeof act);
  act.sa_handler = func;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaddset(&act.sa_mask, sig);
  if (sigaction(sig, &act, &oact) != 0)
    return SIG_ERR;
  return oact.sa_handler;
}

void debug_signal_handler(int)
{
  // Each SIGUSR1 switches debugging over: off if any level is on, else to the basic level. The
  // earlier level is not remembered.
  db_level = db_level ? db_none : db_basic;
}

void close_stdout()
{
  // The error state must be read before fclose, since the stream may not be used afterwards. Only
  // a failing fclose leaves an errno worth printing, hence the two messages.
  int prev_fail = ferror(stdout);
  int fclose_fail = fclose(stdout);
  if (prev_fail || fclose_fail) {
    if (fclose_fail)
      perror_with_name(_("write error: stdout"), "");
    else
      O(error, NILF, _("write error: stdout"));
    // This runs as an exit handler, where calling exit again is undefined.
    fflush(stderr);
    _exit(make_trouble);
  }
}

// Leaves the jobserver and forgets its address. With jobserver_auth null, the next
// define_makeflags no longer passes it on.
void reset_jobserver()
{
  jobserver_clear();
  free(jobserver_auth);
  jobserver_auth = nullptr;
}

void clean_jobserver(int status)
{
  if (jobserver_enabled() && jobserver_tokens) {
    if (status != make_failure)
      ON(error, NILF, "INTERNAL: Exiting with %u jobserver tokens (should be 0)!",
         jobserver_tokens);
    else
      // Give back all but the free token this make always holds.
      while (--jobserver_tokens)
        jobserver_release(0);
  }

  if (master_job_slots) {
    // Tokens kept back after a sub-make was killed count as returned; the
    // tokens such a sub-make held are gone with it, which is no internal
    // fault.
    unsigned int tokens = jobserver_acquire_all() + jobserver_tokens_retired;
    if (tokens + 1 < master_job_slots && submakes_killed > 0)
      ONN(error, NILF, _("warning: jobserver tokens lost with killed sub-makes (%u): %u"),
          submakes_killed, master_job_slots - tokens - 1);
    else if (tokens + 1 != master_job_slots)
      ONN(error, NILF, "INTERNAL: Exiting with %u jobserver tokens available; should be %u!",
          tokens, master_job_slots);
    reset_jobserver();
  }
}

void temp_stdin_unlink()
{
  if (stdin_offset < 0)
    return;
  const char *name = makefiles->list[stdin_offset];
  // Cleared before the unlink, so that a second call, such as the one from die after update_goals
  // already removed the file, does nothing.
  stdin_offset = -1;
  int r;
  EINTRLOOP(r, unlink(name));
  if (r < 0 && errno != ENOENT && !handling_fatal_signal)
    perror_with_name(_("unlink (temporary file): "), name);
}

[[noreturn]] void die(int status)
{
  static bool dying = false;
  if (!dying) {
    // A fatal signal that came while the main line was busy ends the run
    // by that signal, not by this exit.
    fatal_signal_check();
    dying = true;

    if (print_version_flag)
      print_version();
    temp_stdin_unlink();

    // Wait for the children still running.
    while (job_slots_used > 0)
      reap_children(1, status != make_success);
    if (tracing_events || recording_compile_commands)
      status = finish_build_logs(status);

    remote_cleanup();
    remove_intermediates(0);

    if (print_data_base_flag)
      print_data_base();
    if (verify_flag)
      verify_file_data_base();

    clean_jobserver(status);

    if (output_context != nullptr) {
      output_close(output_context);
      if (output_context != &make_sync)
        output_close(&make_sync);
      OUTPUT_UNSET();
    }
    output_close(nullptr);
    osync_clear();

    // Leave the process where it started, as seen by any exit handler.
    if (directory_before_chdir != nullptr) {
      int r = chdir(directory_before_chdir);
      (void)r;
    }
  }
  exit(status);
}

// ---------------------------------------------------------------------------
// The main sequence.

// Whether output is captured per line or per target.
static int sync_per_line_or_target()
{
  return output_sync == output_sync_line || output_sync == output_sync_target;
}

// Make make_sync and output_context follow the sync mode now in force.
static void settle_output_sync()
{
  int syncing = sync_per_line_or_target();
  // A capture in progress is closed while its state still says so, and only then is the flag
  // cleared. This matters when a makefile switches output syncing off through MAKEFLAGS.
  if (make_sync.syncout && !syncing)
    output_close(&make_sync);
  make_sync.syncout = syncing;
  OUTPUT_SET(&make_sync);
}

static void install_fatal_signal_handlers()
{
  static const int fatal_signals[] = {SIGHUP, SIGQUIT, SIGPIPE, SIGINT,
                                      SIGTERM, SIGXCPU, SIGXFSZ};
  sigemptyset(&fatal_signal_set);
  // The previous handler is known only after a new one was installed, so an ignored signal is
  // restored afterwards. Such a signal is left out of fatal_signal_set, which thus lists just the
  // signals that are handled.
  for (int sig : fatal_signals) {
    // A signal ignored by whoever started us stays ignored.
    if (bsd_signal(sig, fatal_error_signal) == SIG_IGN)
      bsd_signal(sig, SIG_IGN);
    else
      sigaddset(&fatal_signal_set, sig);
  }
  // An ignored SIGCHLD can be inherited, and the system then discards the status of finished
  // children. The real handler is installed later by install_child_signal_handlers.
  bsd_signal(SIGCHLD, SIG_DFL);
}

static void define_startup_variables()
{
  set_variable_special(define_variable_cname(".VARIABLES", "", o_default, 0));
  set_variable_special(define_variable_cname(".RECIPEPREFIX", "", o_default, 0));
  define_variable_cname(".SHELLFLAGS", "-c", o_default, 0);
  define_variable_cname(".LOADED", "", o_default, 0);
  define_variable_cname(".FEATURES",
                        "target-specific order-only second-expansion else-if shortest-stem "
                        "undefine oneshell nocomment grouped-target extra-prereqs "
                        "notintermediate shell-export archives jobserver jobserver-fifo "
                        "output-sync check-symlink load",
                        o_default, 0);
}

// Every NAME=value of the environment becomes a variable; returns the
// re-execution count carried by MAKE_RESTARTS.
static unsigned int import_environment(char **envp)
{
  unsigned int restarts = 0;
  for (char **ep = envp; ep != nullptr && *ep != nullptr; ++ep) {
    const char *entry = *ep;
    const char *end = entry;
    while (!stop_set(*end, stop_nul | stop_equals))
      ++end;
    if (*end != '=')
      continue;

    const char *value = end + 1;
    size_t len = end - entry;
    enum variable_export export_ = v_export;
    if (len == 13 && memcmp(entry, "MAKE_RESTARTS", 13) == 0) {
      // A leading '-' says an earlier incarnation printed the directory line.
      if (*value == '-') {
        OUTPUT_TRACED();
        ++value;
      }
      restarts = make_toui(value, nullptr);
      export_ = v_noexport;
    }

    struct variable *v =
        define_variable_global(entry, len, value, o_env, 1, NILF);
    if (v->length == 5 && memcmp(v->name, "SHELL", 5) == 0) {
      // Recipes never run with the environment's shell; children get it back.
      shell_var.name = xstrdup("SHELL");
      shell_var.length = 5;
      shell_var.value = xstrdup(value);
      export_ = v_noexport;
    }
    set_global_variable_export(v, export_);
  }
  return restarts;
}

// Name a terminal that standard output (fd 1) or error (fd 2) is connected to.
static void define_terminal_variable(int fd, const char *name, size_t len)
{
  if (!isatty(fd) || lookup_variable(name, len) != nullptr)
    return;
  const char *tty = ttyname(fd);
  struct variable *v =
      define_variable(name, len, tty != nullptr ? tty : "true", o_default, 0);
  set_variable_export(v, v_export);
}

static void change_directories(char *current_directory, size_t size)
{
  if (directories == nullptr)
    return;
  // Each change starts from the directory reached by the previous one, so "-C a -C b" ends in a/b.
  // A directory that cannot be entered ends the run.
  for (unsigned int i = 0; i < directories->idx; ++i) {
    const char *dir = directories->list[i];
    int r;
    EINTRLOOP(r, chdir(dir));
    if (r < 0)
      pfatal_with_name(dir);
  }
  // The buffer belongs to main, which uses the result for CURDIR; it is left empty when the
  // directory cannot be determined.
  if (getcwd(current_directory, size) == nullptr) {
    perror_with_name("getcwd", "");
    current_directory[0] = '\0';
    starting_directory = nullptr;
  }
}

// Settle the jobserver a parent make handed down in MAKEFLAGS.
static void join_inherited_jobserver(int argv_slots, unsigned int restarts)
{
  // There are three outcomes: without -j on this command line a usable jobserver is joined; an
  // unusable one is dropped and one job runs at a time; an explicit -j drops the parent's
  // jobserver and uses its own count.
  if (jobserver_auth == nullptr)
    return;
  if (argv_slots == invalid_job_slots) {
    if (jobserver_parse_auth(jobserver_auth))
      return;
    O(error, NILF, _("warning: jobserver unavailable: using -j1.  Add '+' to parent make rule."));
    arg_job_slots = 1;
  } else if (!restarts) {
    // A re-executed run has the same -j among its arguments, so the warning is given only the
    // first time.
    ON(error, NILF, _("warning: -j%d forced in submake: resetting jobserver mode."), argv_slots);
  }
  reset_jobserver();
}

// The value of -*-command-variables-*-: each command-line definition,
// newest first, quoted to survive one expansion and MAKEFLAGS word splitting.
static char *command_variables_text()
{
  size_t len = 1;
  for (struct command_variable *cv = command_variables; cv; cv = cv->next)
    len += 2 * strlen(cv->variable->name) + 2 * strlen(cv->variable->value) + 3;

  char *buf = (char *)xmalloc(len);
  char *p = buf;
  for (struct command_variable *cv = command_variables; cv; cv = cv->next) {
    if (p != buf)
      *p++ = ' ';
    p = quote_for_env(p, cv->variable->name);
    if (!cv->variable->recursive)
      *p++ = ':';
    *p++ = '=';
    p = quote_for_env(p, cv->variable->value);
  }
  *p = '\0';
  return buf;
}

static void define_command_variables()
{
  if (command_variables == nullptr)
    return;
  char *text = command_variables_text();
  define_variable_cname("-*-command-variables-*-", text, o_automatic, 0);
  free(text);
  // Recursive, so it follows the other variable. It has to exist before prepare_reading calls
  // define_makeflags, which adds the definitions only if the variable has a value.
  define_variable_cname("MAKEOVERRIDES", "${-*-command-variables-*-}", o_default, 1);
}

// Copy a makefile given as "-f -" to a temporary file that is read instead.
static void store_stdin_makefiles()
{
  if (makefiles == nullptr)
    return;
  for (unsigned int i = 0; i < makefiles->idx; ++i) {
    if (strcmp(makefiles->list[i], "-") != 0)
      continue;
    // Also catches "-f -" together with --temp-stdin: there is one standard input and one index to
    // remember its copy.
    if (stdin_offset >= 0)
      O(fatal, NILF, _("Makefile from standard input specified twice"));

    char *name = nullptr;
    FILE *out = get_tmpfile(&name);
    if (out == nullptr)
      O(fatal, NILF, _("cannot store makefile from stdin to a temporary file"));

    // Record the file before copying, so that a fatal error removes it.
    makefiles->list[i] = strcache_add(name);
    stdin_offset = (int)i;
    free(name);
    // From here on the name is used only in messages; it points to the interned string, since the
    // allocated one has been freed.
    name = (char *)makefiles->list[i];

    char buf[2048];
    while (!feof(stdin) && !ferror(stdin)) {
      size_t n = fread(buf, 1, sizeof buf, stdin);
      if (n > 0 && fwrite(buf, 1, n, out) != n)
        OSS(fatal, NILF, _("fwrite: temporary file %s: %s"), name, strerror(errno));
    }
    // Buffered data may fail to reach the disk only at this point, so the close is checked like a
    // write.
    if (fclose(out) != 0)
      OSS(fatal, NILF, _("fwrite: temporary file %s: %s"), name, strerror(errno));
  }
}

// The standard-input makefile counts as made, so that it neither causes a
// re-execution nor gets deleted.
static void mark_stdin_makefile_updated()
{
  if (stdin_offset < 0)
    return;
  struct file *f = enter_file(strcache_add(makefiles->list[stdin_offset]));
  f->updated = 1;
  f->update_status = us_success;
  f->command_state = cs_finished;
  f->intermediate = 0;
  f->dontcare = 0;
  file_timestamp t = f_mtime(f, 0);
  // Both times are set to the present one, so the copy does not look changed when the makefiles
  // are checked.
  f->last_mtime = t;
  f->mtime_before_update = t;
}

static void evaluate_eval_strings()
{
  if (eval_strings == nullptr)
    return;

  size_t len = 1;
  for (unsigned int i = 0; i < eval_strings->idx; ++i) {
    // A copy is evaluated because the original text is needed again below and for later decodings.
    char *text = xstrdup(eval_strings->list[i]);
    eval_buffer(text, NILF);
    free(text);
    // The sizeof counts the 7 characters and a terminator; that extra byte pays for the blank
    // between two entries.
    len += sizeof "--eval=" + 2 * strlen(eval_strings->list[i]);
  }

  char *value = (char *)xmalloc(len);
  char *p = value;
  for (unsigned int i = 0; i < eval_strings->idx; ++i) {
    if (p != value)
      *p++ = ' ';
    memcpy(p, "--eval=", 7);
    p = quote_for_env(p + 7, eval_strings->list[i]);
  }
  *p = '\0';
  // This is the variable that the reference in MAKEFLAGS names, so child makes evaluate the same
  // texts.
  define_variable_cname("-*-eval-flags-*-", value, o_automatic, 0);
  free(value);
}

// Switches a makefile put into MAKEFLAGS take effect after reading.
// `old_arg_job_slots` is the -j value from before the makefiles were read.
static void redecode_after_reading(int argv_slots, int old_arg_job_slots,
                                   unsigned int restarts)
{
  // Cleared so that a -j found by the decodings below can be told from the earlier value.
  // MAKEFLAGS usually contains the earlier -j as well, and then the same number simply comes back.
  arg_job_slots = invalid_job_slots;

  // Emptied once decoded, so that it is not decoded twice.
  if (lookup_variable("ZEBMAKEFLAGS", 12) != nullptr)
    decode_env_switches("ZEBMAKEFLAGS", 12, o_env);
  define_variable_cname("ZEBMAKEFLAGS", "", o_override, 0);
  decode_env_switches("MAKEFLAGS", 9, o_env);

  // A -j on the command line beats one from a makefile, and without any new -j the earlier value
  // returns.
  if (arg_job_slots == invalid_job_slots || argv_slots != invalid_job_slots) {
    // A makefile asked for another job count while a jobserver is in use: the server is left and
    // the makefile's count applies. The warning is not repeated after a re-execution.
    arg_job_slots = old_arg_job_slots;
  } else if (jobserver_enabled() && arg_job_slots != old_arg_job_slots) {
    if (!restarts)
      ON(error, NILF, _("warning: -j%d forced in makefile: resetting jobserver mode."),
         arg_job_slots);
    reset_jobserver();
  }
}

static void drop_builtins_turned_off(int old_builtin_rules_flag, int old_builtin_variables_flag)
{
  // Without the built-in variables the built-in rules are off as well. apply_startup_switches does
  // the same; it is repeated here because a makefile may have added the R.
  if (no_builtin_variables_flag)
    no_builtin_rules_flag = 1;

  // Acts only when the switch was turned on during reading. The suffix list is emptied only while
  // it is still the built-in one, so suffixes from a makefile are kept.
  if (no_builtin_rules_flag && !old_builtin_rules_flag) {
    if (suffix_file != nullptr && suffix_file->builtin) {
      free_dep_chain(suffix_file->deps);
      suffix_file->deps = nullptr;
    }
    define_variable_cname("SUFFIXES", "", o_default, 0);
  }

  if (no_builtin_variables_flag && !old_builtin_variables_flag)
    undefine_default_variables();
}

static void setup_job_slots_and_sync()
{
  // With a jobserver the value is 0, since tokens limit the jobs. Otherwise no -j gives 1, a bare
  // -j gives 0 for no limit, and -j4 gives 4.
  job_slots = jobserver_enabled() ? 0
              : arg_job_slots == invalid_job_slots ? 1
                                                   : (unsigned int)arg_job_slots;

  // Only a limited count above 1 needs a server. With -j4 it holds 3 tokens, because each make may
  // run one job without a token. If the setup fails, job_slots stays at 4 and limits this make
  // alone.
  if (job_slots > 1 && jobserver_setup((int)job_slots - 1, jobserver_style)) {
    char *auth = jobserver_get_auth();
    if (auth != nullptr) {
      free(jobserver_auth);
      jobserver_auth = auth;
      master_job_slots = job_slots;
      job_slots = 0;
    }
  }

  int syncing = sync_per_line_or_target();
  if (syncing && job_slots == 1) {
    // With one job at a time there is nothing to keep apart.
    OUTPUT_UNSET();
    output_close(&make_sync);
    output_sync = output_sync_none;
  } else if (syncing) {
    // The first make creates the mutex; a child finds its name in MAKEFLAGS and opens it. If that
    // fails, the name is dropped and is not passed further down.
    if (sync_mutex == nullptr) {
      osync_setup();
      sync_mutex = osync_get_mutex();
    } else if (!osync_parse_mutex(sync_mutex)) {
      osync_clear();
      free(sync_mutex);
      sync_mutex = nullptr;
    }
  }

  if (jobserver_enabled() && ISDB(db_verbose | db_jobs)) {
    printf(_("Using jobserver controller %s\n"), jobserver_auth ? jobserver_auth : "");
    fflush(stdout);
  }
  if (sync_mutex != nullptr && ISDB(db_verbose)) {
    printf(_("Using output-sync mutex %s\n"), sync_mutex);
    fflush(stdout);
  }
}

// Files named by -o count as very old and made; by -W as infinitely new.
static void apply_old_files()
{
  if (old_files == nullptr)
    return;
  // Marked as finished as well as old, so the file is never remade and never makes its dependents
  // out of date.
  for (unsigned int i = 0; i < old_files->idx; ++i) {
    struct file *f = enter_file(old_files->list[i]);
    f->last_mtime = f->mtime_before_update = mtime_very_old;
    f->updated = 1;
    f->update_status = us_success;
    f->command_state = cs_finished;
  }
}

static void apply_new_files()
{
  if (new_files == nullptr)
    return;
  // Only the times are changed, so whatever depends on the file is remade, while the file itself
  // is still considered as usual.
  for (unsigned int i = 0; i < new_files->idx; ++i) {
    struct file *f = enter_file(new_files->list[i]);
    f->last_mtime = f->mtime_before_update = mtime_infinitely_new;
  }
}

// Without command-line goals, the goal is .DEFAULT_GOAL's target.
static void choose_default_goal()
{
  struct variable *v = lookup_variable(".DEFAULT_GOAL", 13);
  if (v == nullptr)
    return;
  // Both branches yield an allocated string, which is freed at the end.
  char *name = v->recursive ? recursively_expand(v) : xstrdup(v->value);
  if (name[0] != '\0') {
    struct file *f = lookup_file(name);
    // The whole text is tried as a known file first. Only if that fails is it parsed as a list of
    // names, of which there may be just one.
    if (f == nullptr) {
      char *p = name;
      struct nameseq *ns = PARSE_SIMPLE_SEQ(&p, struct nameseq);
      if (ns != nullptr) {
        if (ns->next != nullptr)
          O(fatal, NILF, _(".DEFAULT_GOAL contains more than one target"));
        f = enter_file(strcache_add(ns->name));
        free_ns_chain(ns);
      }
    }
    // With an empty or blank value goals stays null, and update_goals reports that there is
    // nothing to build.
    if (f != nullptr) {
      goals = alloc_goaldep();
      goals->file = f;
      lastgoal = goals;
    }
  }
  free(name);
}

// The locale.  Setting every category from the environment loads the data
// of each, more than all the rest of a small run's start-up, yet the
// program consults only character classes and messages on every run.  The
// other categories are set when something is about to consult them: number
// formats for a fraction read or written, collation for a wild card
// matched or sorted, any of them for a loaded object.  Setting all at once
// either sets every category or, when the locale of one fails to load,
// none; so the others may wait only where each names the locale of one of
// the two (which then loaded, and a locale holds every category) or the
// built-in one, which always loads.  Elsewhere all are set at once.
struct locale_category {
  int id;
  const char *env;
};
static const locale_category used_locale_categories[] = {
    {LC_CTYPE, "LC_CTYPE"},
    {LC_MESSAGES, "LC_MESSAGES"},
};
static const locale_category other_locale_categories[] = {
    {LC_NUMERIC, "LC_NUMERIC"},
    {LC_COLLATE, "LC_COLLATE"},
    {LC_TIME, "LC_TIME"},
    {LC_MONETARY, "LC_MONETARY"},
    {LC_PAPER, "LC_PAPER"},
    {LC_NAME, "LC_NAME"},
    {LC_ADDRESS, "LC_ADDRESS"},
    {LC_TELEPHONE, "LC_TELEPHONE"},
    {LC_MEASUREMENT, "LC_MEASUREMENT"},
    {LC_IDENTIFICATION, "LC_IDENTIFICATION"},
};
static bool locale_incomplete;

// The locale the environment names for a category, as setting it from the
// environment takes it: LC_ALL, else the category's own variable, else
// LANG, the first non-empty; each variable's first entry counts.  One pass
// over the environment finds them all.
struct locale_environment {
  const char *all = nullptr, *lang = nullptr;
  const char *used[sizeof used_locale_categories /
                   sizeof used_locale_categories[0]] = {};
  const char *other[sizeof other_locale_categories /
                    sizeof other_locale_categories[0]] = {};
};

static void note_locale_variable(const char *entry, const char *var,
                                 const char **value)
{
  size_t n = strlen(var);
  if (*value == nullptr && strncmp(entry, var, n) == 0 && entry[n] == '=')
    *value = entry + n + 1;
}

static locale_environment read_locale_environment()
{
  locale_environment e;
  for (char **ep = environ; ep != nullptr && *ep != nullptr; ++ep) {
    const char *entry = *ep;
    if (entry[0] != 'L')
      continue;
    note_locale_variable(entry, "LANG", &e.lang);
    if (entry[1] != 'C' || entry[2] != '_')
      continue;
    note_locale_variable(entry, "LC_ALL", &e.all);
    for (size_t i = 0; i < sizeof e.used / sizeof e.used[0]; ++i)
      note_locale_variable(entry, used_locale_categories[i].env, &e.used[i]);
    for (size_t i = 0; i < sizeof e.other / sizeof e.other[0]; ++i)
      note_locale_variable(entry, other_locale_categories[i].env, &e.other[i]);
  }
  return e;
}

static const char *environment_locale(const locale_environment &e,
                                      const char *own)
{
  for (const char *name : {e.all, own, e.lang})
    if (name != nullptr && name[0] != '\0')
      return name;
  return "C";
}

static void set_locale_from_environment()
{
  const locale_environment e = read_locale_environment();
  const size_t used = sizeof e.used / sizeof e.used[0];
  const char *used_names[used];
  for (size_t i = 0; i < used; ++i)
    used_names[i] = environment_locale(e, e.used[i]);
  for (const char *own : e.other) {
    const char *name = environment_locale(e, own);
    bool known = strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
    for (size_t i = 0; i < used && !known; ++i)
      known = strcmp(name, used_names[i]) == 0;
    if (!known) {
      setlocale(LC_ALL, "");
      return;
    }
  }
  for (size_t i = 0; i < used; ++i)
    if (setlocale(used_locale_categories[i].id, "") == nullptr) {
      for (size_t j = 0; j < i; ++j)
        setlocale(used_locale_categories[j].id, "C");
      return;
    }
  locale_incomplete = true;
}

void complete_locale()
{
  if (!locale_incomplete)
    return;
  locale_incomplete = false;
  for (const locale_category &c : other_locale_categories)
    if (setlocale(c.id, "") == nullptr) {
      setlocale(LC_ALL, "C");
      return;
    }
}

// Locale, signals, standard streams, the program name and the global tables.
static void prepare_process(int argc, char **argv)
{
  initialize_variable_output();
  if (check_io_state() & io_stdout_ok)
    atexit(close_stdout);
  output_init(&make_sync);

  set_locale_from_environment();
  bindtextdomain("make", LOCALEDIR);
  textdomain("make");

  install_fatal_signal_handlers();
  output_init(nullptr);

  static char empty_name[] = "";
  if (argc == 0 || argv[0] == nullptr)
    argv[0] = empty_name;
  if (argv[0][0] == '\0') {
    program = "make";
  } else {
    const char *slash = strrchr(argv[0], '/');
    program = slash ? slash + 1 : argv[0];
  }

  initialize_global_hash_tables();
  // Settle the temporary directory before any -C.
  get_tmpdir();
}

// Switches from the environment, then from the command line; returns the
// job count the command line gave (invalid_job_slots if none).
static int decode_startup_switches(int argc, char **argv)
{
  if (lookup_variable("ZEBMAKEFLAGS", 12) != nullptr) {
    decode_env_switches("ZEBMAKEFLAGS", 12, o_command);
    define_variable_cname("ZEBMAKEFLAGS", "", o_env, 1);
  }
  decode_env_switches("MAKEFLAGS", 9, o_command);
  note_inherited_build_logs();

  make_sync.syncout = sync_per_line_or_target();
  OUTPUT_SET(&make_sync);

  // -j on the command line beats -j from MAKEFLAGS.
  int env_slots = arg_job_slots;
  arg_job_slots = invalid_job_slots;
  decode_switches(argc, (const char **)argv, o_command);
  int argv_slots = arg_job_slots;
  if (argv_slots == invalid_job_slots)
    arg_job_slots = env_slots;
  return argv_slots;
}

// What the decoded switches settle before anything is read.
static void apply_startup_switches(unsigned int restarts)
{
  if (print_usage_flag)
    print_usage(0);
  if (print_version_flag) {
    print_version();
    die(make_success);
  }

  setvbuf(stdout, nullptr, _IOLBF, 8192);

  // The text is replaced by the one shuffle_get_mode reports, so MAKEFLAGS carries the mode in
  // force rather than what was typed. A null mode drops the switch.
  if (shuffle_mode != nullptr) {
    shuffle_set_mode(shuffle_mode);
    free(shuffle_mode);
    const char *mode = shuffle_get_mode();
    shuffle_mode = mode ? xstrdup(mode) : nullptr;
  }

  define_terminal_variable(STDOUT_FILENO, "MAKE_TERMOUT", 12);
  define_terminal_variable(STDERR_FILENO, "MAKE_TERMERR", 12);

  settle_output_sync();

  struct variable *level = lookup_variable("MAKELEVEL", 9);
  // An empty or negative MAKELEVEL counts as the top level.
  if (level != nullptr && level->value[0] != '\0' && level->value[0] != '-')
    makelevel = make_toui(level->value, nullptr);
  else
    makelevel = 0;

  // A re-executed run does not remake its makefiles unconditionally.
  always_make_flag = always_make_set && !restarts;

  if (no_builtin_variables_flag)
    no_builtin_rules_flag = 1;

  if (ISDB(db_basic)) {
    print_version();
    fflush(stdout);
  }
}

// SIGCHLD stays blocked except while waiting for a jobserver token.
static void install_child_signal_handlers()
{
  bsd_signal(SIGCHLD, child_handler);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  // Replaces the whole mask, so signals that the parent process had left blocked are open again,
  // with SIGCHLD as the one exception.
  if (sigprocmask(SIG_SETMASK, &block, nullptr) < 0)
    pfatal_with_name("sigprocmask(SIG_SETMASK, SIGCHLD)");
  bsd_signal(SIGUSR1, debug_signal_handler);
}

// Built-in variables and suffixes, MAKEFLAGS, and the --eval texts.
static void prepare_reading()
{
  store_stdin_makefiles();
  mark_stdin_makefile_updated();

  install_child_signal_handlers();

  set_default_suffixes();
  define_automatic_variables();
  set_variable_export(define_makeflags(0), v_export);
  define_default_variables();
  default_file = enter_file(strcache_add(".DEFAULT"));
  default_goal_var = define_variable_cname(".DEFAULT_GOAL", "", o_file, 0);

  evaluate_eval_strings();
}

// Read the makefiles (the list of them is kept in read_files), then take up
// what they changed in the switches.
static void read_makefiles(int argv_slots, unsigned int restarts)
{
  int old_builtin_rules_flag = no_builtin_rules_flag;
  int old_builtin_variables_flag = no_builtin_variables_flag;
  int old_arg_job_slots = arg_job_slots;
  uint64_t start = tracing_events ? trace_now() : 0;
  read_all_makefiles(makefiles ? makefiles->list : nullptr);
  if (tracing_events)
    trace_phase("read makefiles", nullptr, start);

  redecode_after_reading(argv_slots, old_arg_job_slots, restarts);
  settle_output_sync();
  drop_builtins_turned_off(old_builtin_rules_flag, old_builtin_variables_flag);

  setup_job_slots_and_sync();
  define_makeflags(0);
}

// Bind prerequisites, install the rules and search paths, and apply -o/-W.
static void snap_database(unsigned int restarts)
{
  uint64_t start = tracing_events ? trace_now() : 0;
  snap_deps();
  install_default_suffix_rules();
  convert_to_pattern();
  install_default_implicit_rules();
  snap_implicit_rules();
  build_vpath_lists();

  apply_old_files();
  if (!restarts)
    apply_new_files();

  remote_setup();
  OUTPUT_UNSET();
  output_close(&make_sync);
  if (tracing_events)
    trace_phase("snap database", nullptr, start);

  if (shuffle_mode != nullptr && ISDB(db_basic)) {
    printf(_("Enabled shuffle mode: %s\n"), shuffle_mode);
    fflush(stdout);
  }
}

// ---------------------------------------------------------------------------
// The makefile phase.  Every makefile read is a goal first; when one of them
// changed, what was read is stale, and the program starts over with the same
// arguments and environment.


// "NAME=" followed by the formatted value, newly allocated.
__attribute__((format(printf, 1, 2))) static char *format_entry(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  // The first pass only measures. A va_list cannot be used twice, so it is started again for the
  // second pass.
  int len = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  char *s = (char *)xmalloc(len + 1);
  va_start(args, fmt);
  vsnprintf(s, len + 1, fmt, args);
  va_end(args);
  return s;
}

// Builds the environment for the new process. Unchanged entries are shared with envp and replaced
// ones are allocated. The "-" mark tells import_environment that the directory line was already
// printed, so "MAKE_RESTARTS=-1" is the first restart after such a line.
char **reexec_environment(char **envp, unsigned int level, unsigned int restarts, int traced)
{
  size_t count = 0;
  while (envp != nullptr && envp[count] != nullptr)
    ++count;
  // Two entries more than before: one for a MAKE_RESTARTS that was not there yet and one for the
  // final null.
  char **env = (char **)xmalloc((count + 2) * sizeof(char *));

  const char *mark = traced ? "-" : "";
  bool have_restarts = false;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (strncmp(envp[i], "MAKELEVEL=", 10) == 0) {
      // The level of this run, not of a child: the new process replaces it.
      env[n++] = format_entry("%s=%u", "MAKELEVEL", level);
    } else if (strncmp(envp[i], "MAKE_RESTARTS=", 14) == 0) {
      env[n++] = format_entry("MAKE_RESTARTS=%s%u", mark, restarts);
      have_restarts = true;
    } else {
      env[n++] = envp[i];
    }
  }
  if (!have_restarts)
    env[n++] = format_entry("MAKE_RESTARTS=%s%u", mark, restarts);
  env[n] = nullptr;
  return env;
}

// Start the program again on the makefiles as they are now.  Returns only
// by ending the process with 127 when the exec failed.
[[noreturn]] static void reexecute(int argc, char **argv, unsigned int restarts)
{
  remove_intermediates(0);
  if (print_data_base_flag)
    print_data_base();
  clean_jobserver(make_success);
  if (tracing_events)
    trace_instant("re-execute");
  flush_build_logs();

  char **nargv = makefiles != nullptr ? reexec_arguments(argc, argv) : argv;

  // The arguments hold the -C directories again.
  if (directories != nullptr) {
    if (directory_before_chdir == nullptr)
      O(fatal, NILF, _("Couldn't change back to original directory"));
    int r;
    EINTRLOOP(r, chdir(directory_before_chdir));
    if (r < 0) {
      perror_with_name("chdir", "");
      O(fatal, NILF, _("Couldn't change back to original directory"));
    }
  }

  ++restarts;
  if (ISDB(db_basic)) {
    printf(_("Re-executing[%u]:"), restarts);
    for (char **p = nargv; *p != nullptr; ++p)
      printf(" %s", *p);
    putchar('\n');
    fflush(stdout);
  }

  char **env = reexec_environment(environ, makelevel, restarts, OUTPUT_IS_TRACED());

  // A successful exec throws away unwritten stdio buffers, so they are flushed first.
  fflush(stdout);
  fflush(stderr);
  osync_clear();
  jobserver_pre_child(1);
  // On success this does not return, and the temporary makefile must stay, because the new process
  // reads it through --temp-stdin. Everything below handles failure only.
  exec_command(nargv, env);

  jobserver_post_child(1);
  temp_stdin_unlink();
  fflush(stderr);
  _exit(127);
}

// Whether remaking the makefile would remake it on every run: a phony one,
// or one with a double-colon rule that has a recipe and no prerequisites.
static bool makefile_would_loop(const struct file *f)
{
  if (f->phony)
    return true;
  if (f->double_colon == nullptr)
    return false;
  for (const struct file *e = f->double_colon; e != nullptr; e = e->prev)
    if (e->deps == nullptr && e->cmds != nullptr)
      return true;
  return false;
}

static const char *makefile_entry_name(const struct goaldep *d)
{
  return d->name != nullptr ? d->name : d->file->name;
}

// Put read_files into reading order; returns how many entries it has.
static unsigned int reverse_read_files()
{
  unsigned int n = 0;
  struct goaldep *rev = nullptr;
  while (read_files != nullptr) {
    struct goaldep *next = read_files->next;
    read_files->next = rev;
    rev = read_files;
    read_files = next;
    ++n;
  }
  read_files = rev;
  return n;
}

// Take out of read_files the makefiles that must not be remade, and record
// the time of each other one, in order, in mtimes.  Those of them that could
// not be read are owed an error and go to *skipped; returns whether any is.
static bool drop_looping_makefiles(file_timestamp *mtimes, struct goaldep **skipped)
{
  bool any_failed = false;
  unsigned int mm_idx = 0;
  struct goaldep **link = &read_files;
  while (*link != nullptr) {
    struct goaldep *d = *link;
    struct file *f = file_live(d->file);
    if (!makefile_would_loop(f)) {
      // The index advances only for makefiles that stay in the list, so mtimes lines up with the
      // loop in check_failed_makefiles.
      mtimes[mm_idx++] = f->last_mtime != mtime_unchecked ? f->last_mtime : f_mtime(f, 0);
      link = &d->next;
      continue;
    }

    DB(db_verbose, (_("Makefile '%s' might loop; not remaking it.\n"), f->name));
    *link = d->next;
    // An unreadable makefile that is also excluded from remaking would otherwise go unmentioned.
    // Those allowed to be missing are simply released.
    if (d->error != 0 && !(d->flags & rm_dontcare)) {
      d->next = *skipped;
      *skipped = d;
      any_failed = true;
    } else {
      free_goaldep(d);
    }
  }
  return any_failed;
}

// Update the makefiles as goals, quietly unless makefile debugging is on.
static enum update_status update_makefiles()
{
  define_makeflags(1);
  int saved_db_level = db_level;
  if (!ISDB(db_makefiles))
    db_level = db_none;
  rebuilding_makefiles = 1;
  uint64_t start = tracing_events ? trace_now() : 0;
  enum update_status status = (enum update_status)update_goal_chain(read_files);
  if (tracing_events)
    trace_phase("remake makefiles", nullptr, start);
  rebuilding_makefiles = 0;
  db_level = saved_db_level;
  return status;
}

static void report_skipped_makefiles(struct goaldep *skipped)
{
  while (skipped != nullptr) {
    struct goaldep *d = skipped;
    skipped = d->next;
    const char *name = makefile_entry_name(d);
    const char *err = strerror(d->error);
    error(&d->floc, strlen(name) + strlen(err), "%s: %s", name, err);
    free_goaldep(d);
  }
}

// Nothing needed remaking: load again the objects that were unloaded.
static void reload_loaded_objects()
{
  for (struct goaldep *d = read_files; d != nullptr; d = d->next) {
    struct file *f = d->file;
    if (!f->unloaded)
      continue;
    // load_file returns 0 only for a failure; -1 means the object was already loaded and is as
    // good as success here.
    if (load_file(&d->floc, f, 0) == 0)
      fatal(&d->floc, strlen(f->name), _("%s: failed to load"), f->name);
    f->unloaded = 0;
    f->loaded = 1;
  }
}

// After a failed update: report the makefiles that could not be made, and
// return whether any makefile changed all the same.
static bool check_failed_makefiles(const file_timestamp *mtimes, bool *any_failed)
{
  bool any_remade = false;
  unsigned int i = 0;
  for (struct goaldep *d = read_files; d != nullptr; d = d->next, ++i) {
    struct file *f = file_live(d->file);
    if (f->updated) {
      file_timestamp mtime = file_mtime_no_search(f);
      if (f->update_status == us_success) {
        // A makefile counts as changed when its time differs from the one recorded before the
        // update. After a failed recipe a file that is now missing does not count, since there is
        // nothing new to read.
        any_remade |= mtime != mtimes[i];
      } else if (!(d->flags & rm_dontcare)) {
        error(&d->floc, strlen(f->name), _("Failed to remake makefile '%s'."), f->name);
        any_remade |= mtime != mtime_missing && mtime != mtimes[i];
        *any_failed = true;
      }
    } else if (!(d->flags & rm_dontcare)) {
      // No update was carried out for this one, so it did not exist and no rule made it. Optional
      // makefiles are passed over in silence; only one that was not included sets *any_failed.
      const char *name = makefile_entry_name(d);
      if (d->flags & rm_included) {
        error(&d->floc, strlen(name), _("Included makefile '%s' was not found."), name);
      } else {
        error(NILF, strlen(name), _("Makefile '%s' was not found"), name);
        *any_failed = true;
      }
    }
  }
  return any_remade;
}

// Bring the makefiles of read_files up to date.  Re-executes the program
// when one of them changed, ends the run when one could not be made, and
// returns only when the goals can be updated with what was read.
static void remake_makefiles(int argc, char **argv, unsigned int restarts)
{
  DB(db_basic, (_("Updating makefiles....\n")));

  unsigned int count = reverse_read_files();
  // One element more than needed, so the size is never zero.
  file_timestamp *mtimes = (file_timestamp *)xmalloc((count + 1) * sizeof(file_timestamp));
  struct goaldep *skipped = nullptr;
  bool any_failed = drop_looping_makefiles(mtimes, &skipped);

  enum update_status status = update_makefiles();
  report_skipped_makefiles(skipped);
  // Restarting would not help when a required makefile can neither be read nor remade. Treating
  // the result as "nothing remade" avoids the re-execution, and the run ends with a failure below.
  if (any_failed && status == us_success)
    status = us_none;

  switch (status) {
  case us_question:
    break;
  case us_none:
    reload_loaded_objects();
    break;
  case us_failed:
    // Even when some makefile failed, a changed one is reason enough to start over, since what was
    // read is stale. reexecute does not return, so neither call falls into the next case.
    if (check_failed_makefiles(mtimes, &any_failed))
      reexecute(argc, argv, restarts);
    break;
  case us_success:
    reexecute(argc, argv, restarts);
  }

  free(mtimes);
  if (any_failed)
    die(make_failure);
}

// Update the goals; returns the exit status they give.
static int update_goals(unsigned int restarts)
{
  define_makeflags(0);
  always_make_flag = always_make_set;
  // A re-executed run applies -W to the goals only, so it cannot loop.
  if (restarts)
    apply_new_files();
  temp_stdin_unlink();

  if (goals == nullptr)
    choose_default_goal();
  if (goals == nullptr) {
    struct variable *mfl = lookup_variable("MAKEFILE_LIST", 13);
    if (mfl != nullptr && mfl->value != nullptr && mfl->value[0] != '\0')
      O(fatal, NILF, _("No targets"));
    O(fatal, NILF, _("No targets specified and no makefile found"));
  }

  int status = make_success;
  shuffle_deps_recursive((struct dep *)goals);
  DB(db_basic, (_("Updating goal targets....\n")));
  mtime_ahead_goals();
  uint64_t start = tracing_events ? trace_now() : 0;
  int goal_status = update_goal_chain(goals);
  if (tracing_events)
    trace_phase("update goals", nullptr, start);
  switch (goal_status) {
  case us_question:
    status = make_trouble;
    break;
  case us_failed:
    status = make_failure;
    break;
  default:
    break;
  }

  if (clock_skew_detected)
    O(error, NILF, _("warning:  Clock skew detected.  Your build may be incomplete."));
  return status;
}

int main(int argc, char **argv, char **envp)
{
  char current_directory[4096];

  prepare_process(argc, argv);

  if (getcwd(current_directory, sizeof current_directory) == nullptr) {
    perror_with_name("getcwd", "");
    current_directory[0] = '\0';
    directory_before_chdir = nullptr;
  } else {
    directory_before_chdir = xstrdup(current_directory);
  }

  define_startup_variables();
  unsigned int restarts = import_environment(envp);
  int argv_slots = decode_startup_switches(argc, argv);
  apply_startup_switches(restarts);

  // A relative program path must keep working after -C.
  if (current_directory[0] != '\0' && argv[0][0] != '/' && strchr(argv[0], '/') != nullptr)
    argv[0] = xstrdup(concat(3, current_directory, "/", argv[0]));

  starting_directory = current_directory;
  change_directories(current_directory, sizeof current_directory);
  // Relative outputs name files where the program was started.
  start_build_logs(directory_before_chdir != nullptr ? directory_before_chdir : current_directory,
                   restarts);
  define_variable_cname("CURDIR", current_directory, o_file, 0);
  construct_include_path(include_dirs ? include_dirs->list : nullptr);

  join_inherited_jobserver(argv_slots, restarts);

  define_variable_cname("MAKE_COMMAND", argv[0], o_default, 0);
  define_variable_cname("MAKE", "$(MAKE_COMMAND)", o_default, 1);
  define_command_variables();

  prepare_reading();
  read_makefiles(argv_slots, restarts);
  snap_database(restarts);

  if (read_files != nullptr)
    remake_makefiles(argc, argv, restarts);

  die(update_goals(restarts));
}
