// The command line's switches: the switch table, decoding of arguments and
// of MAKEFLAGS, MAKEFLAGS built back from the switch values, the argument
// vector of a re-executed run, and the usage and version texts.
#include "switches.h"
#include "makeint.h"
#include "nameseq.h"
#include "debug.h"
#include "dep.h"
#include "filedef.h"
#include "main.h"
#include "os.h"
#include "output.h"
#include "variable.h"
#include "compdb.h"
#include "trace.h"

#include <cctype>
#include <getopt.h>
#include <string>

// ---------------------------------------------------------------------------
// The values the switches set, and the goals and definitions of the command
// line.

int stdin_offset = -1;

struct stringlist *makefiles;
struct stringlist *include_dirs;
struct stringlist *directories;
struct stringlist *old_files;
struct stringlist *new_files;
struct stringlist *eval_strings;
struct stringlist *db_flags;

struct goaldep *goals;
struct goaldep *lastgoal;
struct command_variable *command_variables;

int always_make_set, always_make_flag;
int debug_flag, env_overrides, ignore_errors_flag, keep_going_flag;
int check_symlink_flag, just_print_flag, print_data_base_flag;
int question_flag, no_builtin_rules_flag, no_builtin_variables_flag;
int silent_flag, touch_flag, print_version_flag, print_usage_flag;
int print_directory_flag = -1;
int trace_flag, warn_undefined_variables_flag;
int verify_flag, run_silent, one_shell, posix_pedantic;
int second_expansion;
int arg_job_slots = invalid_job_slots;
double max_load_average = -1.0;
char *jobserver_auth, *jobserver_style, *sync_mutex, *shuffle_mode;
char *output_sync_option;
int output_sync = output_sync_none;
int db_level;

// Where the current value of each origin-tracked switch came from.
static enum variable_origin keep_going_origin = o_default;
static enum variable_origin silent_origin = o_default;
static enum variable_origin print_directory_origin = o_default;

// ---------------------------------------------------------------------------
// The switch table.  Its order is the order of the flags in MAKEFLAGS.

enum switch_kind : unsigned char {
  flag,
  flag_off,
  string,
  strlist,
  filename,
  positive_int,
  floating,
  ignore,
};

// A row names its fields; those it leaves out are zero or null.
struct command_switch {
  // The letter, or a code of 128 and up for a switch with only a long name.
  int c;
  enum switch_kind type;
  // The switch value it sets.
  void *value_ptr = nullptr;
  // May be given in MAKEFLAGS; is passed on in MAKEFLAGS; is not passed on
  // while the makefiles are remade.
  unsigned int env : 1 = 0;
  unsigned int toenv : 1 = 0;
  unsigned int no_makefile : 1 = 0;
  // Given in this run's arguments or MAKEFLAGS.
  unsigned int specified : 1 = 0;
  // The value of the switch given without its optional argument.
  const void *noarg_value = nullptr;
  // A value equal to this one is left out of MAKEFLAGS.
  const void *default_value = nullptr;
  const char *long_name = nullptr;
  // Where the current value came from, for a switch whose value from a
  // variable yields to one from a higher origin.
  enum variable_origin *origin = nullptr;
};

// Codes of the switches that exist only as long options.
enum : int {
  opt_debug = 128,
  opt_jobserver_auth = 129,
  opt_trace = 130,
  opt_no_print_directory = 131,
  opt_warn_undefined = 132,
  opt_sync_mutex = 134,
  opt_no_silent = 135,
  opt_jobserver_fds = 136,
  opt_temp_stdin = 137,
  opt_shuffle = 138,
  opt_jobserver_style = 139,
  opt_trace_events = 140,
  opt_compile_commands = 141,
};

static const int inf_jobs = 0;
static const int default_job_slots = invalid_job_slots;
static const double default_load_average = -1.0;
static const int default_zero = 0;
static const int default_print_directory = -1;

static struct command_switch switches[] = {
    {.c = 'b', .type = ignore},
    {.c = 'B', .type = flag, .value_ptr = &always_make_set, .env = 1, .toenv = 1,
     .long_name = "always-make"},
    {.c = 'd', .type = flag, .value_ptr = &debug_flag, .env = 1, .toenv = 1},
    {.c = 'e', .type = flag, .value_ptr = &env_overrides, .env = 1, .toenv = 1,
     .long_name = "environment-overrides"},
    {.c = 'E', .type = strlist, .value_ptr = &eval_strings, .env = 1, .long_name = "eval"},
    {.c = 'h', .type = flag, .value_ptr = &print_usage_flag, .long_name = "help"},
    {.c = 'i', .type = flag, .value_ptr = &ignore_errors_flag, .env = 1, .toenv = 1,
     .long_name = "ignore-errors"},
    {.c = 'k', .type = flag, .value_ptr = &keep_going_flag, .env = 1, .toenv = 1,
     .default_value = &default_zero, .long_name = "keep-going", .origin = &keep_going_origin},
    {.c = 'L', .type = flag, .value_ptr = &check_symlink_flag, .env = 1, .toenv = 1,
     .long_name = "check-symlink-times"},
    {.c = 'm', .type = ignore},
    {.c = 'n', .type = flag, .value_ptr = &just_print_flag, .env = 1, .toenv = 1, .no_makefile = 1,
     .long_name = "just-print"},
    {.c = 'p', .type = flag, .value_ptr = &print_data_base_flag, .env = 1, .toenv = 1,
     .long_name = "print-data-base"},
    {.c = 'q', .type = flag, .value_ptr = &question_flag, .env = 1, .toenv = 1, .no_makefile = 1,
     .long_name = "question"},
    {.c = 'r', .type = flag, .value_ptr = &no_builtin_rules_flag, .env = 1, .toenv = 1,
     .long_name = "no-builtin-rules"},
    {.c = 'R', .type = flag, .value_ptr = &no_builtin_variables_flag, .env = 1, .toenv = 1,
     .long_name = "no-builtin-variables"},
    {.c = 's', .type = flag, .value_ptr = &silent_flag, .env = 1, .toenv = 1,
     .default_value = &default_zero, .long_name = "silent", .origin = &silent_origin},
    {.c = 'S', .type = flag_off, .value_ptr = &keep_going_flag, .env = 1, .toenv = 1,
     .default_value = &default_zero, .long_name = "no-keep-going", .origin = &keep_going_origin},
    {.c = 't', .type = flag, .value_ptr = &touch_flag, .env = 1, .toenv = 1, .no_makefile = 1,
     .long_name = "touch"},
    {.c = 'v', .type = flag, .value_ptr = &print_version_flag, .env = 1, .long_name = "version"},
    {.c = 'w', .type = flag, .value_ptr = &print_directory_flag, .env = 1, .toenv = 1,
     .default_value = &default_print_directory, .long_name = "print-directory",
     .origin = &print_directory_origin},
    {.c = 'C', .type = filename, .value_ptr = &directories, .long_name = "directory"},
    {.c = 'f', .type = filename, .value_ptr = &makefiles, .long_name = "file"},
    {.c = 'I', .type = filename, .value_ptr = &include_dirs, .env = 1, .toenv = 1,
     .long_name = "include-dir"},
    {.c = 'j', .type = positive_int, .value_ptr = &arg_job_slots, .env = 1, .toenv = 1,
     .noarg_value = &inf_jobs, .default_value = &default_job_slots, .long_name = "jobs"},
    {.c = 'l', .type = floating, .value_ptr = &max_load_average, .env = 1, .toenv = 1,
     .noarg_value = &default_load_average, .default_value = &default_load_average,
     .long_name = "load-average"},
    {.c = 'o', .type = filename, .value_ptr = &old_files, .long_name = "old-file"},
    {.c = 'O', .type = string, .value_ptr = &output_sync_option, .env = 1, .toenv = 1,
     .noarg_value = "target", .long_name = "output-sync"},
    {.c = 'W', .type = filename, .value_ptr = &new_files, .long_name = "what-if"},
    {.c = opt_debug, .type = strlist, .value_ptr = &db_flags, .env = 1, .toenv = 1,
     .noarg_value = "basic", .long_name = "debug"},
    {.c = opt_jobserver_auth, .type = string, .value_ptr = &jobserver_auth, .env = 1, .toenv = 1,
     .long_name = "jobserver-auth"},
    {.c = opt_trace, .type = flag, .value_ptr = &trace_flag, .env = 1, .toenv = 1,
     .long_name = "trace"},
    {.c = opt_no_print_directory, .type = flag_off, .value_ptr = &print_directory_flag, .env = 1,
     .toenv = 1, .default_value = &default_print_directory, .long_name = "no-print-directory",
     .origin = &print_directory_origin},
    {.c = opt_warn_undefined, .type = flag, .value_ptr = &warn_undefined_variables_flag, .env = 1,
     .toenv = 1, .long_name = "warn-undefined-variables"},
    {.c = opt_sync_mutex, .type = string, .value_ptr = &sync_mutex, .env = 1, .toenv = 1,
     .long_name = "sync-mutex"},
    {.c = opt_no_silent, .type = flag_off, .value_ptr = &silent_flag, .env = 1, .toenv = 1,
     .default_value = &default_zero, .long_name = "no-silent", .origin = &silent_origin},
    {.c = opt_jobserver_fds, .type = string, .value_ptr = &jobserver_auth, .env = 1,
     .long_name = "jobserver-fds"},
    {.c = opt_temp_stdin, .type = filename, .value_ptr = &makefiles, .long_name = "temp-stdin"},
    {.c = opt_shuffle, .type = string, .value_ptr = &shuffle_mode, .env = 1, .toenv = 1,
     .noarg_value = "random", .long_name = "shuffle"},
    {.c = opt_jobserver_style, .type = string, .value_ptr = &jobserver_style, .env = 1,
     .long_name = "jobserver-style"},
    {.c = opt_trace_events, .type = string, .value_ptr = &trace_events_file, .env = 1,
     .toenv = 1, .long_name = "trace-events"},
    {.c = opt_compile_commands, .type = string, .value_ptr = &compile_commands_file, .env = 1,
     .toenv = 1, .long_name = "compile-commands"},
};

constexpr size_t num_switches = sizeof(switches) / sizeof(switches[0]);

// Further long names for switches of the table.
static const struct option long_option_aliases[] = {
    {"quiet", no_argument, nullptr, 's'},
    {"stop", no_argument, nullptr, 'S'},
    {"new-file", required_argument, nullptr, 'W'},
    {"assume-new", required_argument, nullptr, 'W'},
    {"assume-old", required_argument, nullptr, 'o'},
    {"max-load", optional_argument, nullptr, 'l'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"recon", no_argument, nullptr, 'n'},
    {"makefile", required_argument, nullptr, 'f'},
};
constexpr size_t num_aliases = sizeof(long_option_aliases) / sizeof(long_option_aliases[0]);

// "-" plus at most three characters per row.
static char short_options[1 + num_switches * 3 + 1];
static struct option long_options[num_switches + num_aliases + 1];

static bool switch_takes_arg(const struct command_switch *cs)
{
  switch (cs->type) {
  case string:
  case strlist:
  case filename:
  case positive_int:
  case floating:
    return true;
  default:
    return false;
  }
}

void init_switches()
{
  if (short_options[0] != '\0')
    return;

  // A leading '-' makes the parser hand back other words in order, as
  // arguments of the code 1, instead of permuting them to the end.
  char *p = short_options;
  *p++ = '-';
  for (const struct command_switch &cs : switches) {
    if (cs.c >= 128)
      continue;
    *p++ = (char)cs.c;
    if (switch_takes_arg(&cs)) {
      *p++ = ':';
      if (cs.noarg_value != nullptr)
        *p++ = ':';
    }
  }
  *p = '\0';

  size_t i = 0;
  for (const struct command_switch &cs : switches) {
    struct option &lo = long_options[i++];
    lo.name = cs.long_name ? cs.long_name : "";
    lo.flag = nullptr;
    lo.val = cs.c;
    if (!switch_takes_arg(&cs))
      lo.has_arg = no_argument;
    else if (cs.noarg_value != nullptr)
      lo.has_arg = optional_argument;
    else
      lo.has_arg = required_argument;
  }
  for (const struct option &alias : long_option_aliases)
    long_options[i++] = alias;
  long_options[i] = {nullptr, 0, nullptr, 0};
}

const char *switch_short_options()
{
  init_switches();
  return short_options;
}

static struct command_switch *find_switch(int c)
{
  for (struct command_switch &cs : switches)
    if (cs.c == c)
      return &cs;
  return nullptr;
}

// Append s to a null-terminated list, creating the list on first use.
static void stringlist_append(struct stringlist **slp, const char *s)
{
  struct stringlist *sl = *slp;
  if (sl == nullptr) {
    sl = (struct stringlist *)xmalloc(sizeof(struct stringlist));
    sl->max = 5;
    sl->idx = 0;
    sl->list = (const char **)xmalloc(sl->max * sizeof(const char *));
    *slp = sl;
  } else if (sl->idx == sl->max - 1) {
    sl->max += 5;
    sl->list = (const char **)xrealloc(sl->list, sl->max * sizeof(const char *));
  }
  sl->list[sl->idx++] = s;
  sl->list[sl->idx] = nullptr;
}

static bool stringlist_has(const struct stringlist *sl, const char *s)
{
  if (sl == nullptr)
    return false;
  for (unsigned int i = 0; i < sl->idx; ++i)
    if (strcmp(sl->list[i], s) == 0)
      return true;
  return false;
}

static bool all_digits(const char *s)
{
  if (*s == '\0')
    return false;
  for (; *s; ++s)
    if (!isdigit((unsigned char)*s))
      return false;
  return true;
}

// Store the argument of a string, list or file-name switch; false when the
// argument is unusable.
static bool store_string_switch(struct command_switch *cs, const char *arg)
{
  if (arg == nullptr)
    arg = (const char *)cs->noarg_value;
  if (*arg == '\0') {
    char letter[2] = {(char)cs->c, '\0'};
    if (cs->c < 128)
      OSS(error, NILF, _("the '%s%s' option requires a non-empty string argument"), "-",
          letter);
    else
      OSS(error, NILF, _("the '%s%s' option requires a non-empty string argument"), "--",
          cs->long_name);
    return false;
  }

  if (cs->type == string) {
    char **sp = (char **)cs->value_ptr;
    free(*sp);
    *sp = xstrdup(arg);
    return true;
  }

  struct stringlist **slp = (struct stringlist **)cs->value_ptr;
  if (cs->c != 'f' && stringlist_has(*slp, arg))
    return true;
  if (cs->type == strlist) {
    stringlist_append(slp, xstrdup(arg));
  } else if (cs->c == opt_temp_stdin) {
    if (stdin_offset >= 0)
      O(fatal, NILF, _("INTERNAL: multiple --temp-stdin options provided!"));
    stdin_offset = *slp ? (int)(*slp)->idx : 0;
    stringlist_append(slp, strcache_add(arg));
  } else {
    stringlist_append(slp, expand_command_line_file(arg));
  }
  return true;
}

// Apply one switch found by the parser; argv[optind] is the next word, which
// a switch with an omitted count may take.  Returns whether the value was
// set; *bad is set for an unusable argument.
static bool apply_switch(struct command_switch *cs, const char *arg, bool doit, int argc,
                         const char **argv, bool *bad)
{
  switch (cs->type) {
  case ignore:
    return false;

  case flag:
  case flag_off:
    if (doit)
      *(int *)cs->value_ptr = cs->type == flag;
    return doit;

  case string:
  case strlist:
  case filename:
    if (!doit)
      return false;
    if (store_string_switch(cs, arg))
      return true;
    *bad = true;
    return false;

  case positive_int: {
    // "-j 4": an all-digit word after a bare -j is its count.
    if (arg == nullptr && optind < argc && all_digits(argv[optind]))
      arg = argv[optind++];
    if (!doit)
      return false;
    if (arg == nullptr) {
      *(int *)cs->value_ptr = *(const int *)cs->noarg_value;
      return true;
    }
    const char *err = nullptr;
    unsigned int n = make_toui(arg, &err);
    if (err != nullptr || n == 0 || n > INT_MAX) {
      error(NILF, 0, _("the '-%c' option requires a positive integer argument"), cs->c);
      *bad = true;
      return false;
    }
    *(int *)cs->value_ptr = (int)n;
    return true;
  }

  case floating:
    if (arg == nullptr && optind < argc &&
        (isdigit((unsigned char)argv[optind][0]) || argv[optind][0] == '.'))
      arg = argv[optind++];
    if (doit) {
      complete_locale();
      *(double *)cs->value_ptr =
          arg != nullptr ? strtod(arg, nullptr) : *(const double *)cs->noarg_value;
    }
    return doit;
  }
  return false;
}

void decode_switches(int argc, const char **argv, int origin_)
{
  enum variable_origin origin = (enum variable_origin)origin_;
  bool bad = false;

  init_switches();

  // Words that are not switches are handled once the parser is done with
  // this vector: a definition of MAKEFLAGS among them decodes switches again,
  // and the parser's state cannot be shared by two decodings at once.
  const char **words = (const char **)xmalloc((argc + 1) * sizeof(const char *));
  int nwords = 0;

  // The parser names the program by the first element in its messages;
  // give it the name every other diagnostic uses, not the path run.
  const char **args = (const char **)xmalloc((argc + 1) * sizeof(const char *));
  memcpy(args, argv, argc * sizeof(const char *));
  args[argc] = nullptr;
  if (argc > 0 && program != nullptr)
    args[0] = program;
  argv = args;

  optind = 0;
  opterr = origin == o_command;
  char *const *av = (char *const *)argv;
  while (true) {
    int c = getopt_long(argc, av, short_options, long_options, nullptr);
    if (c == -1)
      break;
    if (c == 1) {
      words[nwords++] = optarg;
      continue;
    }
    struct command_switch *cs = c == '?' ? nullptr : find_switch(c);
    if (cs == nullptr) {
      bad = true;
      continue;
    }

    // A value from a variable yields to one set from a higher origin.
    bool doit = origin == o_command ||
                (cs->env && (cs->origin == nullptr || origin >= *cs->origin));
    if (doit)
      cs->specified = 1;
    if (apply_switch(cs, optarg, doit, argc, argv, &bad) && cs->origin != nullptr)
      *cs->origin = origin;
  }

  // Words after "--" are not looked at by the parser.
  while (optind < argc)
    words[nwords++] = argv[optind++];

  for (int i = 0; i < nwords; ++i)
    handle_non_switch_argument(words[i], origin);
  free(words);
  free(args);

  if (bad && origin == o_command)
    print_usage(1);

  decode_debug_flags();
  decode_output_sync_flags();
  run_silent = silent_flag;
}

void decode_env_switches(const char *envar, size_t len, int origin)
{
  // An undefined variable has no switches (and is no reference to warn about).
  if (lookup_variable(envar, len) == nullptr)
    return;

  char *ref = (char *)xmalloc(len + 4);
  memcpy(ref, "$(", 2);
  memcpy(ref + 2, envar, len);
  memcpy(ref + 2 + len, ")", 2);
  char *value = allocated_variable_expand(ref);
  free(ref);

  const char *p = value;
  while (stop_set(*p, stop_blank | stop_newline))
    ++p;
  if (*p == '\0') {
    free(value);
    return;
  }

  // Each word is at most as long as its source text plus a terminator; one
  // spare byte in front leaves room for the '-' a first word may need.
  size_t rest = strlen(p);
  char *buf = (char *)xmalloc(2 * rest + 3);
  const char **argv = (const char **)xmalloc((rest / 2 + 3) * sizeof(const char *));
  int argc = 0;
  argv[argc++] = program ? program : "make";

  char *out = buf + 1;
  while (*p != '\0') {
    argv[argc++] = out;
    while (*p != '\0' && !stop_set(*p, stop_blank)) {
      if (*p == '\\' && p[1] != '\0')
        ++p;
      *out++ = *p++;
    }
    *out++ = '\0';
    while (stop_set(*p, stop_blank))
      ++p;
  }
  argv[argc] = nullptr;

  // "ks" means -k -s; a definition stays a definition.
  if (argv[1][0] != '-' && strchr(argv[1], '=') == nullptr) {
    char *first = (char *)argv[1] - 1;
    *first = '-';
    argv[1] = first;
  }

  decode_switches(argc, argv, origin);
  free(argv);
  free(buf);
  free(value);
}

void handle_non_switch_argument(const char *arg, int origin)
{
  if (arg[0] == '-' && arg[1] == '\0')
    return;

  struct variable *v =
      try_variable_definition(NILF, arg, (enum variable_origin)origin, 0);
  if (v != nullptr) {
    struct command_variable *cv;
    for (cv = command_variables; cv != nullptr; cv = cv->next)
      if (cv->variable == v)
        break;
    if (cv == nullptr) {
      cv = (struct command_variable *)xmalloc(sizeof(struct command_variable));
      cv->variable = v;
      cv->next = command_variables;
      command_variables = cv;
    }
    return;
  }

  if (arg[0] == '\0' || origin != o_command)
    return;

  struct file *f = enter_file(expand_command_line_file(arg));
  f->cmd_target = 1;

  struct goaldep *g = alloc_goaldep();
  g->file = f;
  if (lastgoal == nullptr)
    goals = g;
  else
    lastgoal->next = g;
  lastgoal = g;

  struct variable *gv = lookup_variable("MAKECMDGOALS", 12);
  if (gv != nullptr) {
    char *value = xstrdup(concat(3, gv->value, " ", f->name));
    define_variable_cname("MAKECMDGOALS", value, o_default, 0);
    free(value);
  } else {
    define_variable_cname("MAKECMDGOALS", f->name, o_default, 0);
  }
}

const char *expand_command_line_file(const char *name)
{
  if (name[0] == '\0')
    O(fatal, NILF, _("empty string invalid as file name"));

  char *expanded = nullptr;
  if (name[0] == '~') {
    expanded = tilde_expand(name);
    if (expanded != nullptr && expanded[0] != '\0')
      name = expanded;
  }

  while (name[0] == '.' && name[1] == '/') {
    name += 2;
    while (name[0] == '/')
      ++name;
  }
  if (name[0] == '\0')
    name = "./";

  const char *result = strcache_add(name);
  free(expanded);
  return result;
}

void decode_debug_flags()
{
  if (debug_flag)
    db_level = db_all;
  if (trace_flag)
    db_level |= db_print | db_why;

  if (db_flags != nullptr)
    for (unsigned int i = 0; i < db_flags->idx; ++i) {
      const char *p = db_flags->list[i];
      while (true) {
        while (*p == ',' || *p == ' ')
          ++p;
        if (*p == '\0')
          break;
        switch (tolower((unsigned char)*p)) {
        case 'a': db_level |= db_all; break;
        case 'b': db_level |= db_basic; break;
        case 'v': db_level |= db_basic | db_verbose; break;
        case 'i': db_level |= db_basic | db_implicit; break;
        case 'j': db_level |= db_jobs; break;
        case 'm': db_level |= db_basic | db_makefiles; break;
        case 'p': db_level |= db_print; break;
        case 'w': db_level |= db_why; break;
        case 'n': db_level = 0; break;
        default:
          OS(fatal, NILF, _("unknown debug level specification '%s'"), p);
        }
        while (*p != '\0' && *p != ',' && *p != ' ')
          ++p;
      }
    }

  if (db_level)
    verify_flag = 1;
  else
    debug_flag = 0;
}

void decode_output_sync_flags()
{
  if (output_sync_option != nullptr) {
    if (strcmp(output_sync_option, "none") == 0)
      output_sync = output_sync_none;
    else if (strcmp(output_sync_option, "line") == 0)
      output_sync = output_sync_line;
    else if (strcmp(output_sync_option, "target") == 0)
      output_sync = output_sync_target;
    else if (strcmp(output_sync_option, "recurse") == 0)
      output_sync = output_sync_recurse;
    else
      OS(fatal, NILF, _("unknown output-sync type '%s'"), output_sync_option);
  }

  if (sync_mutex != nullptr)
    osync_parse_mutex(sync_mutex);
}

char *quote_for_env(char *out, const char *in)
{
  for (; *in != '\0'; ++in) {
    if (*in == '$')
      *out++ = '$';
    else if (*in == ' ' || *in == '\t' || *in == '\\')
      *out++ = '\\';
    *out++ = *in;
  }
  *out = '\0';
  return out;
}

// in quoted for the environment, appended to s.
static void append_quoted(std::string &s, const char *in)
{
  char *buf = (char *)xmalloc(2 * strlen(in) + 1);
  quote_for_env(buf, in);
  s += buf;
  free(buf);
}

// The flag words of MAKEFLAGS: '-' and the leading run of plain letters,
// then one word per remaining flag.
struct makeflags_text {
  std::string text = "-";
  bool in_leading_run = true;
  bool any = false;

  // arg is null for a switch that takes no argument.
  void add(const struct command_switch *cs, const char *arg)
  {
    any = true;
    if (arg == nullptr && cs->c < 128 && in_leading_run) {
      text += (char)cs->c;
      return;
    }
    in_leading_run = false;
    text += " -";
    if (cs->c < 128) {
      text += (char)cs->c;
    } else {
      text += '-';
      text += cs->long_name;
    }
    if (arg != nullptr && *arg != '\0') {
      if (cs->c >= 128)
        text += '=';
      append_quoted(text, arg);
    }
  }
};

static void collect_switch_flags(const struct command_switch *cs, struct makeflags_text &mf)
{
  char buf[64];
  switch (cs->type) {
  case ignore:
    break;

  case flag:
  case flag_off: {
    int v = *(const int *)cs->value_ptr;
    bool on = cs->type == flag ? v != 0 : v == 0;
    if (on && (cs->default_value == nullptr || cs->specified ||
               v != *(const int *)cs->default_value))
      mf.add(cs, nullptr);
    break;
  }

  case positive_int: {
    int v = *(const int *)cs->value_ptr;
    if (cs->default_value != nullptr && v == *(const int *)cs->default_value)
      break;
    if (cs->noarg_value != nullptr && v == *(const int *)cs->noarg_value) {
      mf.add(cs, "");
    } else {
      snprintf(buf, sizeof buf, "%d", v);
      mf.add(cs, buf);
    }
    break;
  }

  case floating: {
    double v = *(const double *)cs->value_ptr;
    if (cs->default_value != nullptr && v == *(const double *)cs->default_value)
      break;
    if (cs->noarg_value != nullptr && v == *(const double *)cs->noarg_value) {
      mf.add(cs, "");
    } else {
      complete_locale();
      snprintf(buf, sizeof buf, "%g", v);
      mf.add(cs, buf);
    }
    break;
  }

  case string: {
    const char *s = *(char *const *)cs->value_ptr;
    if (s != nullptr)
      mf.add(cs, s);
    break;
  }

  case strlist:
  case filename: {
    const struct stringlist *sl = *(struct stringlist *const *)cs->value_ptr;
    if (sl != nullptr)
      for (unsigned int i = 0; i < sl->idx; ++i)
        mf.add(cs, sl->list[i]);
    break;
  }
  }
}

// MAKEFLAGS as the program last built it, and the text from which a child's
// environment entry is expanded.  The switch words are quoted once in the
// variable, so that expanding it gives the switches' values; a child expands
// its environment entry once more when it decodes it, so for the child they
// are quoted twice.  The eval and override parts are references to
// variables that already hold quoted text, and stay as they are.
static std::string makeflags_value;
static std::string makeflags_child;

static std::string doubled_dollars(const std::string &text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '$')
      out += '$';
    out += c;
  }
  return out;
}

const char *makeflags_for_child(const char *value)
{
  return value == makeflags_value ? makeflags_child.c_str() : nullptr;
}

struct variable *define_makeflags(int makefile)
{
  struct makeflags_text mf;
  for (const struct command_switch &cs : switches) {
    if (!cs.toenv || (makefile && cs.no_makefile))
      continue;
    collect_switch_flags(&cs, mf);
  }

  std::string flags = mf.any ? mf.text : std::string();

  // MFLAGS keeps the leading dash, but not a lone one.
  const char *mflags = flags.c_str();
  if (mflags[0] == '-' && mflags[1] == ' ')
    mflags += 2;
  define_variable_cname("MFLAGS", mflags, o_env, 1);

  std::string refs;
  if (eval_strings != nullptr)
    refs += " $(-*-eval-flags-*-)";

  const char *overrides = posix_pedantic ? "-*-command-variables-*-" : "MAKEOVERRIDES";
  struct variable *ov = lookup_variable(overrides, strlen(overrides));
  if (ov != nullptr && ov->value != nullptr && ov->value[0] != '\0') {
    refs += " -- $(";
    refs += overrides;
    refs += ')';
  }

  makeflags_child = doubled_dollars(flags) + refs;
  flags += refs;
  if (!flags.empty() && flags[0] == '-') {
    flags.erase(0, 1);
    makeflags_child.erase(0, 1);
  }
  makeflags_value = flags;
  struct variable *v = define_variable_cname("MAKEFLAGS", makeflags_value.c_str(),
                                             env_overrides ? o_env_override : o_file, 1);
  set_variable_special(v);
  return v;
}

void reset_makeflags(int origin)
{
  decode_env_switches("MAKEFLAGS", 9, origin);
  construct_include_path(include_dirs ? include_dirs->list : nullptr);
  define_makeflags(rebuilding_makefiles);
}

// ---------------------------------------------------------------------------
// Usage and version texts.

static const char *const usage_lines[] = {
    N_("Options:\n"),
    N_("  -b, -m                      Ignored for compatibility.\n"),
    N_("  -B, --always-make           Unconditionally make all targets.\n"),
    N_("  -C DIRECTORY, --directory=DIRECTORY\n"
       "                              Change to DIRECTORY before doing anything.\n"),
    N_("  -d                          Print lots of debugging information.\n"),
    N_("  --debug[=FLAGS]             Print various types of debugging information.\n"),
    N_("  -e, --environment-overrides\n"
       "                              Environment variables override makefiles.\n"),
    N_("  -E STRING, --eval=STRING    Evaluate STRING as a makefile statement.\n"),
    N_("  -f FILE, --file=FILE, --makefile=FILE\n"
       "                              Read FILE as a makefile.\n"),
    N_("  -h, --help                  Print this message and exit.\n"),
    N_("  -i, --ignore-errors         Ignore errors from recipes.\n"),
    N_("  -I DIRECTORY, --include-dir=DIRECTORY\n"
       "                              Search DIRECTORY for included makefiles.\n"),
    N_("  -j [N], --jobs[=N]          Allow N jobs at once; infinite jobs with no arg.\n"),
    N_("  --jobserver-style=STYLE     Select the style of jobserver to use.\n"),
    N_("  -k, --keep-going            Keep going when some targets can't be made.\n"),
    N_("  -l [N], --load-average[=N], --max-load[=N]\n"
       "                              Don't start multiple jobs unless load is below N.\n"),
    N_("  -L, --check-symlink-times   Use the latest mtime between symlinks and target.\n"),
    N_("  -n, --just-print, --dry-run, --recon\n"
       "                              Don't actually run any recipe; just print them.\n"),
    N_("  -o FILE, --old-file=FILE, --assume-old=FILE\n"
       "                              Consider FILE to be very old and don't remake it.\n"),
    N_("  -O[TYPE], --output-sync[=TYPE]\n"
       "                              Synchronize output of parallel jobs by TYPE.\n"),
    N_("  -p, --print-data-base       Print make's internal database.\n"),
    N_("  -q, --question              Run no recipe; exit status says if up to date.\n"),
    N_("  -r, --no-builtin-rules      Disable the built-in implicit rules.\n"),
    N_("  -R, --no-builtin-variables  Disable the built-in variable settings.\n"),
    N_("  --shuffle[={SEED|random|reverse|none}]\n"
       "                              Perform shuffle of prerequisites and goals.\n"),
    N_("  -s, --silent, --quiet       Don't echo recipes.\n"),
    N_("  --no-silent                 Echo recipes (disable --silent mode).\n"),
    N_("  -S, --no-keep-going, --stop\n"
       "                              Turns off -k.\n"),
    N_("  -t, --touch                 Touch targets instead of remaking them.\n"),
    N_("  --trace                     Print tracing information.\n"),
    N_("  -v, --version               Print the version number of make and exit.\n"),
    N_("  -w, --print-directory       Print the current directory.\n"),
    N_("  --no-print-directory        Turn off -w, even if it was turned on implicitly.\n"),
    N_("  -W FILE, --what-if=FILE, --new-file=FILE, --assume-new=FILE\n"
       "                              Consider FILE to be infinitely new.\n"),
    N_("  --warn-undefined-variables  Warn when an undefined variable is referenced.\n"),
};

void print_usage(int bad)
{
  if (print_version_flag) {
    print_version();
    putchar('\n');
  }
  fflush(stdout);

  FILE *usageto = bad ? stderr : stdout;
  fprintf(usageto, _("Usage: %s [options] [target] ...\n"), program);
  for (const char *line : usage_lines)
    fputs(_(line), usageto);
  fprintf(usageto, _("\nThis program built for %s\n"), MAKE_HOST);
  fflush(usageto);

  die(bad ? make_failure : make_success);
}

void print_version()
{
  static bool printed_version = false;
  if (printed_version)
    return;

  // Inside a data-base dump every line must read as a makefile comment.
  const char *precede = print_data_base_flag ? "# " : "";
  printf("%sZEB Make %s\n", precede, MAKE_VERSION);
  printf(_("%sBuilt for %s\n"), precede, MAKE_HOST);
  printf(_("%sCopyright (C) the zebmake authors.\n"), precede);
  printf(_("%sThis is free software: you are free to change and redistribute it.\n"),
         precede);
  printf(_("%sThere is NO WARRANTY, to the extent permitted by law.\n"), precede);
  printf(_("%sSend problem reports to the zebmake maintainers.\n"), precede);

  printed_version = true;
  fflush(stdout);
}

void should_print_dir_reset()
{
  print_directory_flag = -1;
  print_directory_origin = o_default;
}

void switches_reset()
{
  for (struct command_switch &cs : switches) {
    cs.specified = 0;
    if (cs.origin != nullptr)
      *cs.origin = o_default;
  }
  always_make_set = debug_flag = env_overrides = ignore_errors_flag = 0;
  keep_going_flag = check_symlink_flag = just_print_flag = print_data_base_flag = 0;
  question_flag = no_builtin_rules_flag = no_builtin_variables_flag = 0;
  silent_flag = touch_flag = print_version_flag = print_usage_flag = 0;
  trace_flag = warn_undefined_variables_flag = verify_flag = run_silent = 0;
  always_make_flag = one_shell = posix_pedantic = second_expansion = 0;
  print_directory_flag = -1;
  arg_job_slots = invalid_job_slots;
  max_load_average = -1.0;
  output_sync = output_sync_none;
  db_level = 0;
  // Lists and strings are dropped, not freed: list entries may be interned.
  makefiles = include_dirs = directories = old_files = new_files = nullptr;
  eval_strings = db_flags = nullptr;
  jobserver_auth = jobserver_style = sync_mutex = shuffle_mode = nullptr;
  output_sync_option = trace_events_file = compile_commands_file = nullptr;
  stdin_offset = -1;
  command_variables = nullptr;
  goals = lastgoal = nullptr;
}

// Which entry of long_options a "--name" or "--name=value" word selects, as
// the switch parser takes it: the exact name, else an unambiguous prefix.
static const struct option *find_long_option(const char *word)
{
  const char *name = word + 2;
  size_t len = strcspn(name, "=");
  if (len == 0)
    return nullptr;
  const struct option *found = nullptr;
  bool ambiguous = false;
  for (const struct option *o = long_options; o->name != nullptr; ++o) {
    if (strncmp(o->name, name, len) != 0)
      continue;
    if (o->name[len] == '\0')
      return o;
    if (found != nullptr && (found->val != o->val || found->has_arg != o->has_arg))
      ambiguous = true;
    found = o;
  }
  return ambiguous ? nullptr : found;
}

// The word that names makefile number mfidx in the new argument vector:
// the standard-input makefile's temporary copy is read again, not stdin.
static char *makefile_argument(unsigned int mfidx, const char *option)
{
  const char *name = makefiles->list[mfidx];
  if ((int)mfidx == stdin_offset)
    return xstrdup(concat(2, "--temp-stdin=", name));
  return xstrdup(concat(2, option, name));
}

// Where the -f of a cluster of short options is, or null when the cluster
// holds none.  Scanning stops at the first letter that takes an argument,
// since the rest of the word is that argument; *arg_follows is set when
// that letter ends the word and so takes the next one.
static const char *short_cluster_f(const char *arg, bool *arg_follows)
{
  *arg_follows = false;
  for (const char *p = arg + 1; *p != '\0'; ++p) {
    if (*p == 'f')
      return p;
    struct command_switch *cs = find_switch((unsigned char)*p);
    if (cs != nullptr && switch_takes_arg(cs)) {
      *arg_follows = p[1] == '\0' && cs->noarg_value == nullptr;
      return nullptr;
    }
  }
  return nullptr;
}

char **reexec_arguments(int argc, char **argv)
{
  init_switches();
  char **out = (char **)xmalloc((argc + 2) * sizeof(char *));
  int n = 0;
  out[n++] = argv[0];
  unsigned int mfidx = 0;
  unsigned int nmakefiles = makefiles != nullptr ? makefiles->idx : 0;
  bool options_done = false;

  for (int i = 1; i < argc; ++i) {
    char *arg = argv[i];
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      out[n++] = arg;
      continue;
    }

    if (arg[1] == '-') {
      if (arg[2] == '\0') {
        // Words after "--" are goals and definitions, whatever they hold.
        options_done = true;
        out[n++] = arg;
        continue;
      }
      const struct option *o = find_long_option(arg);
      bool has_value = strchr(arg, '=') != nullptr;
      bool names_makefile = o != nullptr && (o->val == 'f' || o->val == opt_temp_stdin);
      if (!names_makefile || mfidx >= nmakefiles) {
        out[n++] = arg;
        if (o != nullptr && o->has_arg == required_argument && !has_value && i + 1 < argc)
          out[n++] = argv[++i];
        continue;
      }
      if (!has_value)
        ++i;
      out[n++] = makefile_argument(mfidx++, "-f");
      continue;
    }

    bool arg_follows;
    const char *f = short_cluster_f(arg, &arg_follows);
    if (f == nullptr || mfidx >= nmakefiles) {
      out[n++] = arg;
      if ((arg_follows || (f != nullptr && f[1] == '\0')) && i + 1 < argc)
        out[n++] = argv[++i];
      continue;
    }

    bool f_last = f[1] == '\0';
    if (f_last && i + 1 < argc)
      ++i;
    size_t before_f = f - arg;
    if ((int)mfidx == stdin_offset) {
      // "-kf -" becomes "-k" and the --temp-stdin word.
      if (before_f >= 2)
        out[n++] = xstrndup(arg, before_f);
      out[n++] = makefile_argument(mfidx, "");
    } else if (f_last) {
      out[n++] = arg;
      out[n++] = xstrdup(makefiles->list[mfidx]);
    } else {
      char *prefix = xstrndup(arg, before_f + 1);
      out[n++] = makefile_argument(mfidx, prefix);
      free(prefix);
    }
    ++mfidx;
  }
  out[n] = nullptr;
  return out;
}
