// Recipes: splitting into lines with their prefix flags, the automatic
// variables, starting a target's recipe, and the clean-up after fatal signals.
#include "makeint.h"
#include "main.h"
#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "job.h"
#include "os.h"
#include "variable.h"

#include <csignal>
#include <ctime>
#include <vector>

volatile sig_atomic_t handling_fatal_signal = 0;

// ---------------------------------------------------------------------------
// Splitting.

#define MAX_COMMAND_LINES 65535

// Flags of one recipe line from its leading '-', '@', '+' (and blanks), plus
// LINE_RECURSE for a line that refers to $(MAKE) or ${MAKE}.
static unsigned char line_flags(const char *p)
{
  unsigned char flags = 0;
  for (;; ++p) {
    if (*p == '-')
      flags |= LINE_NOERROR;
    else if (*p == '@')
      flags |= LINE_SILENT;
    else if (*p == '+')
      flags |= LINE_RECURSE;
    else if (!is_blank(*p))
      break;
  }
  if (!(flags & LINE_RECURSE) &&
      (strstr(p, "$(MAKE)") != nullptr || strstr(p, "${MAKE}") != nullptr))
    flags |= LINE_RECURSE;
  return flags;
}

void chop_commands(struct commands *cmds)
{
  if (cmds == nullptr || cmds->command_lines != nullptr)
    return;

  char **lines;
  unsigned int nlines = 0;

  if (one_shell) {
    size_t l = strlen(cmds->commands);
    lines = (char **)xmalloc(sizeof(char *));
    if (l > 0 && cmds->commands[l - 1] == '\n')
      --l;
    lines[0] = xstrndup(cmds->commands, l);
    nlines = 1;
  } else {
    unsigned int max = 5;
    lines = (char **)xmalloc(max * sizeof(char *));
    const char *p = cmds->commands;
    while (*p != '\0') {
      // A line ends at a newline preceded by an even run of backslashes
      // (counted back no further than the start of this line).
      const char *end = p;
      for (;;) {
        end = strchr(end, '\n');
        if (end == nullptr) {
          end = p + strlen(p);
          break;
        }
        const char *b = end;
        while (b > p && b[-1] == '\\')
          --b;
        if ((end - b) % 2 == 0)
          break;
        ++end;
      }
      if (nlines == MAX_COMMAND_LINES)
        fatal(&cmds->fileinfo, 0, _("Recipe has too many lines (limit %hu)"),
              (unsigned short)MAX_COMMAND_LINES);
      if (nlines == max) {
        max += 2 + max / 2;
        if (max > MAX_COMMAND_LINES)
          max = MAX_COMMAND_LINES;
        lines = (char **)xrealloc(lines, max * sizeof(char *));
      }
      lines[nlines++] = xstrndup(p, end - p);
      p = *end == '\n' ? end + 1 : end;
    }
  }

  cmds->command_lines = lines;
  cmds->ncommand_lines = (unsigned short)nlines;
  cmds->any_recurse = 0;
  cmds->lines_flags = (unsigned char *)xmalloc(nlines ? nlines : 1);
  for (unsigned int i = 0; i < nlines; ++i) {
    cmds->lines_flags[i] = line_flags(lines[i]);
    if (cmds->lines_flags[i] & LINE_RECURSE)
      cmds->any_recurse = 1;
  }
}

// ---------------------------------------------------------------------------
// Automatic variables.

// A growable text buffer that lives for the whole run.
struct value_buf {
  char *text;
  size_t size;
};

static void reserve(struct value_buf *b, size_t need)
{
  if (need > b->size) {
    b->size = need;
    b->text = (char *)xrealloc(b->text, need);
  }
}

static struct value_buf plus_buf;     // $+, then reused for $^
static struct value_buf question_buf; // $?
static struct value_buf bar_buf;      // $|

// The member part M of an archive-member name A(M): after the first '(' up
// to, not including, the final character.
static const char *member_part(const char *name, size_t *lenp)
{
  const char *open = strchr(name, '(');
  size_t total = strlen(name);
  *lenp = total - (size_t)(open + 1 - name) - 1;
  return open + 1;
}

// The text a prerequisite contributes to $+ $^ $? $|.
static const char *auto_dep_name(const struct dep *d, size_t *lenp)
{
  const char *name = dep_name(d);
  if (ar_name(name))
    return member_part(name, lenp);
  *lenp = strlen(name);
  return name;
}

static char *append_word(char *p, const char *word, size_t len)
{
  memcpy(p, word, len);
  p += len;
  *p++ = ' ';
  return p;
}

// Close a list built with append_word: drop the last space.
static void finish_list(char *start, char *p)
{
  if (p > start)
    --p;
  *p = '\0';
}

static unsigned long dep_hash_1(const void *key)
{
  unsigned long h = 0;
  STRING_HASH_1(dep_name((const struct dep *)key), h);
  return h;
}

static unsigned long dep_hash_2(const void *key)
{
  // A second, independent probe step derived from the name.
  const char *n = dep_name((const struct dep *)key);
  unsigned long h = 0;
  for (; *n; ++n)
    h = h * 31 + (unsigned char)*n;
  return h;
}

static int dep_hash_cmp(const void *x, const void *y)
{
  return strcmp(dep_name((const struct dep *)x), dep_name((const struct dep *)y));
}

// The stem of a target without one, from the known suffixes.
static const char *suffix_stem(struct file *file, const char *name, size_t len)
{
  // Look the record up first: entering an existing name would clear its
  // built-in mark, and the data-base dump hides built-in records under -r.
  struct file *suffixes = lookup_file(".SUFFIXES");
  if (suffixes == nullptr)
    suffixes = enter_file(strcache_add(".SUFFIXES"));
  for (struct dep *d = suffixes->deps; d != nullptr; d = d->next) {
    const char *s = dep_name(d);
    size_t slen = strlen(s);
    if (slen < len && strncmp(s, name + len - slen, slen) == 0) {
      file->stem = strcache_add_len(name, len - slen);
      return file->stem;
    }
  }
  file->stem = strcache_add("");
  return file->stem;
}

static void define_auto(struct file *file, const char *name, const char *value)
{
  define_variable_for_file(name, strlen(name), value, o_automatic, 0, file);
}

// Whether d takes part in the automatic variables: a prerequisite that is
// still to be expanded a second time, or marked to stay out, does not.
static inline bool in_automatic_vars(const struct dep *d)
{
  return !d->ignore_automatic_vars && !d->need_2nd_expansion;
}

// $<: the first normal prerequisite; for the .DEFAULT recipe the target.
static const char *first_prerequisite(const struct file *file, const char *at)
{
  if (file->cmds != nullptr && default_file != nullptr && file->cmds == default_file->cmds)
    return at;
  for (const struct dep *d = file->deps; d != nullptr; d = d->next)
    if (!d->ignore_mtime && in_automatic_vars(d))
      return dep_name(d);
  return "";
}

// Room in the list buffers for every prerequisite's word.
static void reserve_lists(const struct file *file)
{
  size_t total = 0;
  for (const struct dep *d = file->deps; d != nullptr; d = d->next) {
    if (!in_automatic_vars(d))
      continue;
    size_t len;
    auto_dep_name(d, &len);
    total += len + 1;
  }
  reserve(&plus_buf, total + 1);
  reserve(&question_buf, total + 1);
  reserve(&bar_buf, total + 1);
}

// $+ into plus_buf: every normal prerequisite, duplicates kept.
static void list_all_prerequisites(const struct file *file)
{
  char *p = plus_buf.text;
  for (const struct dep *d = file->deps; d != nullptr; d = d->next) {
    if (!in_automatic_vars(d) || d->ignore_mtime)
      continue;
    size_t len;
    const char *w = auto_dep_name(d, &len);
    p = append_word(p, w, len);
  }
  finish_list(plus_buf.text, p);
}

// Up to this many prerequisites, duplicates are found by comparing with
// those before; a table only pays off for more.
#define FEW_PREREQUISITES 16

// Mark in firsts, one entry per prerequisite in the automatic variables,
// whether it is the first of its name.  A name listed both as a normal and
// as an order-only prerequisite becomes normal on both records.
static void find_duplicates(const struct file *file, std::vector<char> *firsts)
{
  firsts->clear();
  static std::vector<struct dep *> &uniq = *new std::vector<struct dep *>();
  uniq.clear();
  size_t n = 0;
  for (const struct dep *d = file->deps; d != nullptr; d = d->next)
    n += in_automatic_vars(d);

  struct hash_table seen;
  if (n > FEW_PREREQUISITES)
    hash_init(&seen, 500, dep_hash_1, dep_hash_2, dep_hash_cmp);
  for (struct dep *d = file->deps; d != nullptr; d = d->next) {
    if (!in_automatic_vars(d))
      continue;
    struct dep *first = nullptr;
    if (n > FEW_PREREQUISITES) {
      void **slot = hash_find_slot(&seen, d);
      if (hash_vacant(*slot))
        hash_insert_at(&seen, d, slot);
      else
        first = (struct dep *)*slot;
    } else {
      const char *name = dep_name(d);
      for (struct dep *u : uniq)
        if (strcmp(dep_name(u), name) == 0) {
          first = u;
          break;
        }
      if (first == nullptr)
        uniq.push_back(d);
    }
    if (first != nullptr && first->ignore_mtime != d->ignore_mtime)
      first->ignore_mtime = d->ignore_mtime = 0;
    firsts->push_back(first == nullptr);
  }
  if (n > FEW_PREREQUISITES)
    hash_free(&seen, 0);
}

// $^ into plus_buf, $? into question_buf, $| into bar_buf: each name once.
static void list_unique_prerequisites(const struct file *file)
{
  static std::vector<char> &firsts = *new std::vector<char>();
  find_duplicates(file, &firsts);
  char *p = plus_buf.text;
  char *qp = question_buf.text;
  char *bp = bar_buf.text;
  size_t i = 0;
  for (const struct dep *d = file->deps; d != nullptr; d = d->next) {
    if (!in_automatic_vars(d) || !firsts[i++])
      continue;
    size_t len;
    const char *w = auto_dep_name(d, &len);
    if (d->ignore_mtime) {
      bp = append_word(bp, w, len);
    } else {
      p = append_word(p, w, len);
      if (d->changed || always_make_flag)
        qp = append_word(qp, w, len);
    }
  }
  finish_list(plus_buf.text, p);
  finish_list(question_buf.text, qp);
  finish_list(bar_buf.text, bp);
}

void set_file_variables(struct file *file, const char *stem)
{
  const char *at;
  const char *percent;
  char *owned_at = nullptr;
  char *owned_percent = nullptr;

  if (ar_name(file->name)) {
    ar_parse_name(file->name, &owned_at, &owned_percent);
    at = owned_at;
    percent = owned_percent;
  } else {
    at = file->name;
    percent = "";
  }

  if (stem == nullptr) {
    const char *n = ar_name(file->name) ? percent : file->name;
    stem = suffix_stem(file, n, strlen(n));
  }

  reserve_lists(file);
  list_all_prerequisites(file);
  define_auto(file, "<", first_prerequisite(file, at));
  define_auto(file, "*", stem);
  define_auto(file, "@", at);
  define_auto(file, "%", percent);
  define_auto(file, "+", plus_buf.text);

  list_unique_prerequisites(file);
  define_auto(file, "^", plus_buf.text);
  define_auto(file, "?", question_buf.text);
  define_auto(file, "|", bar_buf.text);

  free(owned_at);
  free(owned_percent);
}

// ---------------------------------------------------------------------------
// Starting a recipe.

// Whether a recipe holds anything to run besides blanks and line prefixes.
static int recipe_has_commands(const char *p)
{
  for (; *p != '\0'; ++p)
    if (!is_space(*p) && *p != '-' && *p != '@' && *p != '+')
      return 1;
  return 0;
}

void execute_file_commands(struct file *file)
{
  if (!recipe_has_commands(file->cmds->commands)) {
    set_command_state(file, cs_running);
    file->update_status = us_success;
    notice_finished_file(file);
    return;
  }

  initialize_file_variables(file, 0);
  set_file_variables(file, file->stem);

  if (file->loaded && unload_file(file->name) == 0) {
    file->loaded = 0;
    file->unloaded = 1;
  }

  new_job(file);
}

// ---------------------------------------------------------------------------
// Data-base listing.

void print_commands(const struct commands *cmds)
{
  fputs(_("#  recipe to execute"), stdout);
  if (cmds->fileinfo.filenm == nullptr)
    puts(_(" (built-in):"));
  else
    printf(_(" (from '%s', line %lu):\n"), cmds->fileinfo.filenm,
           cmds->fileinfo.lineno);

  const char *s = cmds->commands;
  while (*s != '\0') {
    // A logical line ends at a newline that no backslash escapes; a
    // backslash escapes whatever character follows it.
    const char *end = s;
    while (*end != '\0' && *end != '\n') {
      if (*end == '\\' && end[1] != '\0')
        ++end;
      ++end;
    }
    printf("%c%.*s\n", cmd_prefix, (int)(end - s), s);
    s = *end == '\n' ? end + 1 : end;
  }
}

// ---------------------------------------------------------------------------
// Deleting the targets of interrupted or failed jobs.

void delete_target(struct file *file, const char *on_behalf_of)
{
  if (file->precious || file->phony)
    return;

  if (ar_name(file->name)) {
    // An archive is never deleted for one bad member; only warn when the
    // member's date shows the recipe touched it.
    time_t recorded = file->last_mtime == mtime_missing
                          ? (time_t)-1
                          : (time_t)FILE_TIMESTAMP_S(file->last_mtime);
    if ((time_t)ar_member_date(file->name) != recorded) {
      if (on_behalf_of)
        OSS(error, NILF, _("*** [%s] Archive member '%s' may be bogus; not deleted"),
            on_behalf_of, file->name);
      else
        OS(error, NILF, _("*** Archive member '%s' may be bogus; not deleted"),
           file->name);
    }
    return;
  }

  struct stat st;
  int r;
  do
    r = stat(file->name, &st);
  while (r < 0 && errno == EINTR);
  if (r != 0 || !S_ISREG(st.st_mode))
    return;
  if (file_timestamp_cons(file->name, st.st_mtim.tv_sec, st.st_mtim.tv_nsec) ==
      file->last_mtime)
    return;

  if (on_behalf_of)
    OSS(error, NILF, _("*** [%s] Deleting file '%s'"), on_behalf_of, file->name);
  else
    OS(error, NILF, _("*** Deleting file '%s'"), file->name);
  if (unlink(file->name) < 0 && errno != ENOENT)
    perror_with_name("unlink: ", file->name);
}

void delete_child_targets(struct child *child)
{
  if (child->deleted || child->pid < 0)
    return;
  delete_target(child->file, nullptr);
  for (struct dep *d = file_also_make(child->file); d != nullptr; d = d->next)
    delete_target(d->file, child->file->name);
  child->deleted = 1;
}

// Set every fatal signal but `keep` to be ignored: once the jobs are being
// stopped, a further signal must neither start the clean-up over again nor
// end the process before its targets are dealt with.
static void ignore_other_fatal_signals(int keep)
{
  for (int s = 1; s < NSIG; ++s)
    if (s != keep && sigismember(&fatal_signal_set, s) == 1)
      signal(s, SIG_IGN);
}

static bool stops_jobs(int sig)
{
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

// What the jobs are sent: SIGQUIT is passed on as SIGTERM, so that they do
// not dump core either.
static int forwarded_signal(int sig) { return sig == SIGQUIT ? SIGTERM : sig; }

// A fatal signal that arrived while the main line was busy, and whether the
// main line is in a wait, where the clean-up may run from the handler.
static volatile sig_atomic_t fatal_signal_pending = 0;
static volatile sig_atomic_t fatal_signal_safe = 0;

static void fatal_signal_cleanup(int sig)
{
  handling_fatal_signal = 1;
  fatal_signal_pending = 0;
  // The messages from here on are this make's own: they go to the real
  // streams, never into the capture of whatever job was being started.
  OUTPUT_UNSET();

  temp_stdin_unlink();
  osync_clear();
  jobserver_clear();

  if (stops_jobs(sig)) {
    // Whether or not the jobs got this signal too (a terminal sends it to
    // the whole group, a kill to the make alone), each is asked to stop, and
    // killed if it will not; a changed target is deleted only once the job
    // that was writing it has ended.  The jobs are sent the signal again:
    // one may have started since it first came.
    signal(sig, SIG_IGN);
    ignore_other_fatal_signals(sig);
    interrupt_children(forwarded_signal(sig));
    while (job_slots_used > 0)
      reap_children(1, 0);
  } else {
    // The jobs finish their current commands; an interrupting signal
    // arriving meanwhile still takes over.
    signal(sig, SIG_DFL);
    while (job_slots_used > 0)
      reap_children(1, 1);
  }

  remove_intermediates(1);

  if (sig == SIGQUIT)
    exit(1);

  // With the default action back in place, the signal ends the process as
  // soon as it is unblocked: at once, or when the handler returns.
  ignore_other_fatal_signals(sig);
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  if (kill(getpid(), sig) < 0)
    pfatal_with_name("kill");
}

void fatal_error_signal(int sig)
{
  // The clean-up allocates and prints.  Run from a handler that interrupted
  // the main line in the middle of an allocation or a stream update, it
  // would find the heap or the stream half changed; so while jobs run, it
  // waits for the main line's next wait.  That comes soon: the jobs are
  // told to stop at once, and their ending ends any wait.
  if (!fatal_signal_safe && (children != nullptr || shell_function_pid > 0)) {
    int saved_errno = errno;
    if (fatal_signal_pending == 0) {
      fatal_signal_pending = sig;
      if (stops_jobs(sig))
        interrupt_children_now(forwarded_signal(sig));
    }
    errno = saved_errno;
    return;
  }
  fatal_signal_cleanup(sig);
}

void fatal_signal_wait_begin()
{
  fatal_signal_safe = 1;
  fatal_signal_check();
}

void fatal_signal_wait_end() { fatal_signal_safe = 0; }

void fatal_signal_check()
{
  if (fatal_signal_pending != 0)
    fatal_signal_cleanup(fatal_signal_pending);
}
