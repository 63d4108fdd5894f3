// Jobs: creating a job from a target's recipe, starting its commands one at
// a time, waiting for and reaping finished processes, job slots and the load
// limit; building argument vectors and starting processes.
#include "makeint.h"
#include "main.h"
#include "job.h"
#include "commands.h"
#include "compdb.h"
#include "debug.h"
#include "dep.h"
#include "filedef.h"
#include "findprog.h"
#include "os.h"
#include "output.h"
#include "trace.h"
#include "variable.h"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unordered_map>
#include <unordered_set>

extern char **environ;

const char *default_shell = "/bin/sh";

struct child *children = nullptr;
unsigned int job_slots_used = 0;
unsigned int jobserver_tokens = 0;
unsigned int jobserver_tokens_retired = 0;
unsigned int submakes_killed = 0;
int good_stdin_used = 0;
unsigned long job_counter = 0;
volatile unsigned int dead_children = 0;

// Tokens to be kept out of the jobserver for a killed sub-make, at the next
// chance: see free_child.
static unsigned int tokens_owed = 0;

// Jobs held back while the load is too high, newest first.
static struct child *waiting_jobs = nullptr;

static void start_job_command(struct child *child);
static int start_waiting_job(struct child *child);
static int job_next_command(struct child *child);
static int load_too_high();

const char *pid2str(pid_t pid)
{
  static char buf[INTSTR_LENGTH + 1];
  snprintf(buf, sizeof buf, "%lu", (unsigned long)pid);
  return buf;
}

// ---------------------------------------------------------------------------
// Remote execution is not available: every job runs here.

void remote_setup() {}
void remote_cleanup() {}
int start_remote_job_p(int) { return 0; }
int start_remote_job(char **, char **, int, int *, pid_t *, int *) { return -1; }
int remote_status(int *, int *, int *, int)
{
  errno = ECHILD;
  return -1;
}
void block_remote_children() {}
void unblock_remote_children() {}
int remote_kill(pid_t, int) { return -1; }

// ---------------------------------------------------------------------------
// Signals.

void block_sigs() { sigprocmask(SIG_BLOCK, &fatal_signal_set, nullptr); }
void unblock_sigs() { sigprocmask(SIG_UNBLOCK, &fatal_signal_set, nullptr); }

void child_handler(int)
{
  dead_children = dead_children + 1;
  jobserver_signal();
}

// ---------------------------------------------------------------------------
// Failure lines.

void child_error(struct child *child, int exit_code, int exit_sig,
                 int coredump, int ignored)
{
  if (ignored && run_silent)
    return;

  const struct commands *cmds = child->file->cmds;
  const char *pre = ignored ? "" : "*** ";
  const char *post = ignored ? _(" (ignored)") : "";
  const char *mode = shuffle_get_mode();
  char *smode = nullptr;
  if (mode != nullptr) {
    smode = (char *)xmalloc(strlen(mode) + 10);
    sprintf(smode, " shuffle=%s", mode);
  }
  const char *shuf = smode ? smode : "";

  // The failing line is the one the job took last.
  char *loc;
  if (cmds->fileinfo.filenm == nullptr) {
    loc = xstrdup(_("<builtin>"));
  } else {
    unsigned long line = cmds->fileinfo.lineno;
    if (child->command_line > 0)
      line += child->command_line - 1;
    loc = (char *)xmalloc(strlen(cmds->fileinfo.filenm) + INTSTR_LENGTH + 2);
    sprintf(loc, "%s:%lu", cmds->fileinfo.filenm, line);
  }

  OUTPUT_SET(&child->output);
  show_goal_error();

  const char *name = child->file->name;
  if (exit_sig == 0) {
    error(NILF, strlen(pre) + strlen(loc) + strlen(name) + strlen(post) + strlen(shuf),
          _("%s[%s: %s] Error %d%s%s"), pre, loc, name, exit_code, post, shuf);
  } else {
    const char *sigdesc = strsignal(exit_sig);
    const char *core = coredump ? _(" (core dumped)") : "";
    error(NILF,
          strlen(pre) + strlen(loc) + strlen(name) + strlen(sigdesc) +
              strlen(core) + strlen(post) + strlen(shuf),
          "%s[%s: %s] %s%s%s%s", pre, loc, name, sigdesc, core, post, shuf);
  }

  OUTPUT_UNSET();
  free(loc);
  free(smode);
}

// ---------------------------------------------------------------------------
// Freeing.

void free_childbase(struct childbase *child)
{
  release_environment(child->environment);
  free(child->cmd_name);
}

void free_child(struct child *child)
{
  output_close(&child->output);

  if (jobserver_tokens == 0)
    fatal(NILF, strlen(child->file->name),
          _("INTERNAL: Freeing child %p (%s) but no tokens left"), (void *)child,
          child->file->name);

  // The last token is this make's own free one; it is never written back.
  // Neither is the token of a sub-make that was killed: the jobs it started
  // may still be running, with nobody to give back the tokens they hold,
  // and handing this one out again would run one job too many.
  // When this make holds only its free token, a token is taken out of the
  // jobserver instead, now if one is there, else the next time a job of
  // this make gives one back.
  if (child->retire_token && jobserver_enabled()) {
    if (jobserver_tokens > 1 || jobserver_take_if_there())
      ++jobserver_tokens_retired;
    else
      ++tokens_owed;
  } else if (jobserver_enabled() && jobserver_tokens > 1) {
    if (tokens_owed > 0) {
      --tokens_owed;
      ++jobserver_tokens_retired;
    } else {
      jobserver_release(1);
      DB(db_jobs, (_("Released token for child %p (%s).\n"), (void *)child,
                   child->file->name));
    }
  }
  --jobserver_tokens;

  // Memory may be in any state while a fatal signal is handled.
  if (handling_fatal_signal)
    return;

  if (child->command_lines != nullptr) {
    for (unsigned int i = 0; i < child->file->cmds->ncommand_lines; ++i)
      free(child->command_lines[i]);
    free(child->command_lines);
  }
  free_childbase((struct childbase *)child);
  free(child);
}

// ---------------------------------------------------------------------------
// Reaping.

// The reason a program that exited 127 could not run, or null.
static const char *why_not_runnable(const char *path)
{
  struct stat st;
  int r;
  do
    r = stat(path, &st);
  while (r < 0 && errno == EINTR);
  if (r != 0)
    return strerror(errno);
  if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IXUSR))
    return strerror(EACCES);
  if (st.st_size == 0)
    return strerror(ENOEXEC);
  return nullptr;
}

static int delete_on_error_target()
{
  static int known = -1;
  if (known < 0) {
    struct file *f = lookup_file(".DELETE_ON_ERROR");
    known = f != nullptr && f->is_target;
  }
  return known;
}

static void unlink_child(struct child *c)
{
  struct child **pp = &children;
  while (*pp != nullptr && *pp != c)
    pp = &(*pp)->next;
  if (*pp == c)
    *pp = c->next;
}

// One finished command: the job and how its process ended.
struct reaped {
  struct child *c;
  int exit_code;
  int exit_sig;
  int coredump;
};

// Find the next finished command.  Returns 1 with *r filled, 0 when there
// is nothing (more) to reap now, -1 when the process was not one of ours.
// The fatal signals are blocked from the moment a process is collected, so
// the fatal-signal handler never meets a job whose process is already gone;
// the caller unblocks them once the job is dealt with.
static int take_finished(int block, struct reaped *r)
{
  // A job whose start failed counts as having exited with status 127.
  int any_local = shell_function_pid != 0;
  for (struct child *l = children; l != nullptr; l = l->next) {
    if (l->pid < 0) {
      block_sigs();
      *r = {l, 127, 0, 0};
      return 1;
    }
    DB(db_jobs, (_("Live child %p (%s) PID %s %s\n"), (void *)l, l->file->name,
                 pid2str(l->pid), l->remote ? _(" (remote)") : ""));
    if (!l->remote)
      any_local = 1;
  }
  if (!any_local)
    return 0;

  // Wait without collecting, so that a fatal signal arriving now still finds
  // the process to reap; collect it only with the fatal signals blocked.
  siginfo_t info;
  int rc;
  do {
    memset(&info, 0, sizeof info);
    if (block)
      fatal_signal_wait_begin();
    rc = waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (block)
      fatal_signal_wait_end();
  } while (rc < 0 && errno == EINTR);
  if (rc < 0)
    pfatal_with_name("wait");
  if (info.si_pid == 0)
    return 0;

  block_sigs();
  int status;
  pid_t pid;
  do
    pid = waitpid(info.si_pid, &status, 0);
  while (pid < 0 && errno == EINTR);
  if (pid < 0)
    pfatal_with_name("wait");

  r->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  r->exit_sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r->coredump = WIFSIGNALED(status) ? WCOREDUMP(status) : 0;
  ++command_count;

  if (shell_function_pid != 0 && pid == shell_function_pid) {
    shell_completed(r->exit_code, r->exit_sig);
    unblock_sigs();
    return 0;
  }

  for (r->c = children; r->c != nullptr; r->c = r->c->next)
    if (r->c->pid == pid && !r->c->remote)
      return 1;
  unblock_sigs();
  return -1;
}

// Bookkeeping common to every finished command; returns its failure class.
static int command_finished(const struct reaped *r)
{
  struct child *c = r->c;
  DB(db_jobs, ((r->exit_code || r->exit_sig) ? _("Reaping losing child %p PID %s %s\n")
                                             : _("Reaping winning child %p PID %s %s\n"),
               (void *)c, pid2str(c->pid), c->remote ? _(" (remote)") : ""));
  if (job_counter > 0)
    --job_counter;

  if (r->exit_code == 127 && r->exit_sig == 0 && c->cmd_name != nullptr) {
    const char *why = why_not_runnable(c->cmd_name);
    if (why != nullptr)
      OSS(error, NILF, "%s: %s", c->cmd_name, why);
  }

  if (c->sh_batch_file != nullptr) {
    unlink(c->sh_batch_file);
    free(c->sh_batch_file);
    c->sh_batch_file = nullptr;
  }
  if (c->good_stdin)
    good_stdin_used = 0;

  // A shell reports a command it ran that a signal ended as 128 + signal.
  bool by_signal = r->exit_sig != 0 || (r->exit_code > 128 && r->exit_code < 128 + NSIG);
  if (by_signal && c->recursive && !handling_fatal_signal) {
    ++submakes_killed;
    c->retire_token = 1;
  }

  if (r->exit_code == 0 && r->exit_sig == 0)
    return 0;
  // A sub-make answering -q with 1 says "out of date", not "failed".
  if (r->exit_sig == 0 && r->exit_code == 1 && question_flag && c->recursive)
    return make_trouble;
  return make_failure;
}

// Decide what follows a finished command.  Returns 1 when the job goes on
// with its next command; otherwise the target's status is settled and
// *child_failed is the class that counts for the run.
static int job_goes_on(const struct reaped *r, int *child_failed)
{
  struct child *c = r->c;
  struct file *f = c->file;

  if (*child_failed && !c->noerror && !ignore_errors_flag) {
    if (!c->dontcare && *child_failed != make_trouble)
      child_error(c, r->exit_code, r->exit_sig, r->coredump, 0);
    f->update_status = *child_failed == make_failure ? us_failed : us_question;
    if (r->exit_sig != 0 || delete_on_error_target())
      delete_child_targets(c);
    return 0;
  }

  if (*child_failed) {
    child_error(c, r->exit_code, r->exit_sig, r->coredump, 1);
    *child_failed = 0;
  }
  if (!job_next_command(c)) {
    f->update_status = us_success;
    return 0;
  }

  if (handling_fatal_signal) {
    f->update_status = us_failed; // the recipe was cut short
  } else {
    if (output_sync == output_sync_line)
      output_dump(&c->output);
    c->remote = 0;
    start_job_command(c);
    // A job whose first start failed holds no slot yet.
    if (c->pid > 0 && !c->jobslot) {
      c->jobslot = 1;
      ++job_slots_used;
    }
    unblock_sigs();
    if (f->command_state == cs_running)
      return 1;
  }
  if (f->update_status != us_success)
    delete_child_targets(c);
  return 0;
}

// The job's last command is done: finish its target and free it.
static void end_job(struct child *c)
{
  output_dump(&c->output);
  // A job whose remaining commands needed no process was finished when they
  // were skipped; finishing twice would touch twice under -t.
  if (!handling_fatal_signal && c->file->command_state != cs_finished)
    notice_finished_file(c->file);

  block_sigs();
  if (c->pid > 0)
    DB(db_jobs, (_("Removing child %p PID %s%s from chain.\n"), (void *)c,
                 pid2str(c->pid), c->remote ? _(" (remote)") : ""));
  if (c->jobslot && job_slots_used > 0)
    --job_slots_used;
  unlink_child(c);
  free_child(c);
  unblock_sigs();
}

void reap_children(int block, int err)
{
  static int waiting_shown = 0;

  while (children != nullptr || shell_function_pid != 0) {
    if (err && block && !waiting_shown) {
      fflush(stdout);
      error(NILF, 0, _("*** Waiting for unfinished jobs...."));
      waiting_shown = 1;
    }
    if (dead_children > 0)
      dead_children = dead_children - 1;

    struct reaped r;
    int got = take_finished(block, &r);
    if (got == 0)
      return;
    if (got < 0)
      continue;

    int child_failed = command_finished(&r);
    if (job_goes_on(&r, &child_failed)) {
      unblock_sigs();
      continue;
    }

    // An interrupted job may have been rewriting its target right up to the
    // end, whatever its status says; only now that it is gone can a changed
    // target be removed for good.
    if (r.c->interrupted)
      delete_child_targets(r.c);

    int dontcare = r.c->dontcare;
    if (tracing_events)
      trace_job_end(r.c, r.exit_code, r.exit_sig);
    end_job(r.c);

    if (child_failed && !err && !dontcare && !keep_going_flag &&
        !handling_fatal_signal)
      die(child_failed);
    block = 0;
  }
}

// ---------------------------------------------------------------------------
// Stopping jobs after a fatal signal.

// How long an interrupted job may take to end by itself before it is killed.
// A job running a sub-make gets longer, since that make first gives its own
// jobs the shorter time and then deletes their targets; killing it early
// would leave its jobs running with nobody to clean up after them.
static const long interrupt_grace_ms = 2000;
static const long interrupt_grace_recursive_ms = 10000;

// Whether a child has ended (or is not ours to wait for), without collecting
// it: the normal reaping still has to see it.
static bool process_ended(pid_t pid)
{
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int r;
  EINTRLOOP(r, waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT));
  return r < 0 || info.si_pid != 0;
}

static long monotonic_ms()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void interrupt_children_now(int forward)
{
  for (struct child *c = children; c != nullptr; c = c->next)
    if (c->pid > 0)
      kill(c->pid, forward);
  if (shell_function_pid > 0)
    kill(shell_function_pid, forward);
}

// Only system calls from here on: this may run in the fatal-signal handler.
void interrupt_children(int forward)
{
  for (struct child *c = children; c != nullptr; c = c->next)
    c->interrupted = 1;
  interrupt_children_now(forward);

  long start = monotonic_ms();
  for (;;) {
    long elapsed = monotonic_ms() - start;
    bool waiting = false;
    for (struct child *c = children; c != nullptr; c = c->next) {
      if (c->pid <= 0 || process_ended(c->pid))
        continue;
      long grace = c->recursive ? interrupt_grace_recursive_ms : interrupt_grace_ms;
      if (elapsed >= grace)
        kill(c->pid, SIGKILL); // ends for certain; the reaping waits for it
      else
        waiting = true;
    }
    if (!waiting)
      return;
    struct timespec tick = {0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Creating a job.

// Inside variable and function references, fold each backslash-newline (with
// the blanks around it) into one space, in place; text outside references
// is left alone, since the shell sees it.
static void collapse_reference_continuations(char *line)
{
  char *in = line;
  char *out = line;
  while (*in != '\0') {
    char c = *in++;
    *out++ = c;
    // Every '$' directly followed by an opener counts, so the second '$' of
    // "$$(" opens one too.
    if (c != '$')
      continue;
    if (*in != '(' && *in != '{')
      continue;
    char open = *in++;
    char close = open == '(' ? ')' : '}';
    *out++ = open;
    char *limit = out;
    int depth = 0;
    while (*in != '\0') {
      if (*in == open) {
        ++depth;
      } else if (*in == close) {
        if (depth-- == 0)
          break;
      } else if (*in == '\\' && in[1] == '\n') {
        int backslashes = 0;
        for (char *b = out; b > limit && b[-1] == '\\'; --b)
          ++backslashes;
        if (backslashes % 2 == 0) {
          while (out > limit && is_blank(out[-1]))
            --out;
          in += 2;
          while (is_space(*in))
            ++in;
          *out++ = ' ';
          continue;
        }
      }
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Wait until this job may run: a free slot, or a jobserver token.
static void wait_for_permission(struct child *c)
{
  if (job_slots != 0) {
    while (job_slots_used == job_slots)
      reap_children(1, 0);
    return;
  }
  if (!jobserver_enabled())
    return;
  for (;;) {
    DB(db_jobs, (_("Need a job token; we %shave children\n"),
                 children ? "" : _("don't ")));
    if (jobserver_tokens == 0)
      return; // this make's own free token
    jobserver_pre_acquire();
    reap_children(0, 0);
    start_waiting_jobs();
    if (jobserver_tokens == 0)
      return;
    if (children == nullptr)
      fatal(NILF, 0, _("INTERNAL: no children as we go to sleep on read"));
    if (jobserver_acquire(waiting_jobs != nullptr)) {
      DB(db_jobs, (_("Obtained token for child %p (%s).\n"), (void *)c,
                   c->file->name));
      return;
    }
  }
}

void new_job(struct file *file)
{
  // No job starts after a fatal signal.
  fatal_signal_check();
  struct commands *cmds = file->cmds;

  start_waiting_jobs();
  reap_children(0, 0);
  chop_commands(cmds);

  struct child *c = (struct child *)xcalloc(sizeof(struct child));
  output_init(&c->output);
  c->file = file;
  c->sh_batch_file = nullptr;
  c->dontcare = file->dontcare;
  OUTPUT_SET(&c->output);

  char **lines = (char **)xmalloc((cmds->ncommand_lines ? cmds->ncommand_lines : 1) *
                                  sizeof(char *));
  for (unsigned int i = 0; i < cmds->ncommand_lines; ++i) {
    collapse_reference_continuations(cmds->command_lines[i]);
    cmds->fileinfo.offset = i;
    lines[i] = allocated_variable_expand_for_file(cmds->command_lines[i], file);
  }
  cmds->fileinfo.offset = 0;
  c->command_lines = lines;

  c->command_line = 0;
  c->command_ptr = nullptr;
  job_next_command(c);

  uint64_t wait_start = 0;
  if (tracing_events && (job_slots != 0 ? job_slots_used == job_slots : jobserver_tokens != 0))
    wait_start = trace_now();
  wait_for_permission(c);
  if (wait_start != 0)
    trace_wait(wait_start);
  ++jobserver_tokens;

  if (ISDB(db_why))
    explain_rebuild(file);
  if (tracing_events)
    trace_job_begin(c);

  start_waiting_job(c);

  if (job_slots == 1 || not_parallel)
    while (file->command_state == cs_running) {
      // A parked job has no process to wait for: start it first.
      if (children == nullptr && waiting_jobs != nullptr)
        start_waiting_jobs();
      reap_children(1, 0);
    }

  OUTPUT_UNSET();
}

// ---------------------------------------------------------------------------
// Walking a job's commands.

static int job_next_command(struct child *child)
{
  struct commands *cmds = child->file->cmds;
  while (child->command_ptr == nullptr || *child->command_ptr == '\0') {
    if (child->command_line == cmds->ncommand_lines) {
      child->command_ptr = nullptr;
      cmds->fileinfo.offset = 0;
      return 0;
    }
    child->command_ptr = child->command_lines[child->command_line++];
  }
  cmds->fileinfo.offset = child->command_line - 1;
  return 1;
}

static void free_argv(char **argv)
{
  if (argv != nullptr) {
    free(argv[0]);
    free(argv);
  }
}

// Whether argv is a Bourne shell asked to run just ":".
static int is_noop_shell_command(char **argv)
{
  return argv[0] != nullptr && is_bourne_compatible_shell(argv[0]) &&
         argv[1] != nullptr &&
         (strcmp(argv[1], "-c") == 0 || strcmp(argv[1], "-ec") == 0) &&
         argv[2] != nullptr && strcmp(argv[2], ":") == 0 && argv[3] == nullptr;
}

// Read the prefixes at the start of a command (they may also come from the
// expansion of the line) into *flags and the job; returns the command text.
static char *take_prefixes(struct child *child, int *flags)
{
  char *p = child->command_ptr;
  for (;; ++p) {
    if (*p == '@')
      *flags |= LINE_SILENT;
    else if (*p == '+')
      *flags |= LINE_RECURSE;
    else if (*p == '-')
      child->noerror = 1;
    else if (!is_blank(*p))
      return p;
  }
}

// Drop the recipe prefix at the start of every continued line, in place.
static void drop_recipe_prefix(char *p, char prefix)
{
  char *out = p;
  while (*p != '\0') {
    char ch = *p++;
    *out++ = ch;
    if (ch == '\n' && *p == prefix)
      ++p;
  }
  *out = '\0';
}

// Start the process of a command.  The fatal signals stay blocked: the
// caller unblocks them once the job is safely on the chain.
static void launch(struct child *child, char **argv)
{
  struct file *file = child->file;

  output_start();
  fflush(stdout);
  fflush(stderr);

  child->good_stdin = !good_stdin_used;
  if (child->good_stdin)
    good_stdin_used = 1;
  child->deleted = 0;

  if (child->environment == nullptr)
    child->environment = target_environment(file, file->cmds->any_recurse);

  block_sigs();
  child->remote = 0;
  jobserver_pre_child(child->recursive);
  child->pid = child_execute_job((struct childbase *)child, child->good_stdin, argv);
  jobserver_post_child(child->recursive);
  if (child->pid >= 0)
    ++job_counter;
  set_command_state(file, cs_running);
  free_argv(argv);
  OUTPUT_UNSET();
}

// Start the command at the job's command_ptr, or skip commands that need no
// process (-n, -t, empty, ":") until one does or the recipe is done.
static void start_job_command(struct child *child)
{
  struct file *file = child->file;
  struct commands *cmds = file->cmds;

  // Every line expanded to nothing: the caller sees cs_not_started (also for
  // a job that was parked, which had been marked running) and counts the
  // target as updated.
  if (child->command_ptr == nullptr) {
    file->command_state = cs_not_started;
    return;
  }

  for (;;) {
    unsigned int idx = child->command_line - 1;
    int flags = cmds->lines_flags[idx] | file->command_flags;
    child->noerror = (flags & LINE_NOERROR) != 0;
    char *p = take_prefixes(child, &flags);
    child->recursive = (flags & LINE_RECURSE) != 0;
    cmds->lines_flags[idx] |= flags & LINE_RECURSE;
    drop_recipe_prefix(p, cmds->recipe_prefix);

    char *end = nullptr;
    char **argv = construct_command_argv(p, &end, file, cmds->lines_flags[idx],
                                         &child->sh_batch_file);
    if (end == nullptr) {
      child->command_ptr = nullptr;
    } else {
      *end = '\0';
      child->command_ptr = end + 1;
    }

    if (question_flag && !child->recursive && argv != nullptr) {
      free_argv(argv);
      file->update_status = us_question;
      notice_finished_file(file);
      return;
    }

    if (touch_flag && !child->recursive) {
      free_argv(argv);
      argv = nullptr;
    }
    if (recording_compile_commands && argv != nullptr)
      compdb_note(argv);

    if (argv != nullptr) {
      int synced = output_sync != output_sync_none &&
                   (output_sync == output_sync_recurse || !child->recursive);
      if (synced) {
        OUTPUT_SET(&child->output);
      } else {
        // Dump what was captured so far, and let go of the capture files
        // so that this command writes to the real streams.
        OUTPUT_UNSET();
        output_close(&child->output);
      }

      if (just_print_flag || ISDB(db_print) || !((flags & LINE_SILENT) || run_silent))
        OS(message, 0, "%s", p);
      ++commands_started;

      if (is_noop_shell_command(argv) || (just_print_flag && !child->recursive)) {
        free_argv(argv);
        argv = nullptr;
      }
    }

    if (argv != nullptr) {
      launch(child, argv);
      return;
    }

    // Nothing to run for this command: go on with the next one.
    if (!job_next_command(child)) {
      set_command_state(file, cs_running);
      file->update_status = us_success;
      notice_finished_file(file);
      OUTPUT_UNSET();
      return;
    }
  }
}

// Start the job, or park it when the load is too high.  Returns 0 if parked.
static int start_waiting_job(struct child *c)
{
  struct file *f = c->file;

  c->remote = start_remote_job_p(1);

  if (job_slots_used > 0 && load_too_high()) {
    set_command_state(f, cs_running);
    c->next = waiting_jobs;
    waiting_jobs = c;
    return 0;
  }

  start_job_command(c);

  switch (f->command_state) {
  case cs_running:
    c->next = children;
    if (c->pid > 0) {
      DB(db_jobs, (_("Putting child %p (%s) PID %s%s on the chain.\n"), (void *)c,
                   c->file->name, pid2str(c->pid), c->remote ? _(" (remote)") : ""));
      ++job_slots_used;
      c->jobslot = 1;
    }
    children = c;
    unblock_sigs();
    break;
  case cs_not_started:
    f->update_status = us_success;
    notice_finished_file(f);
    if (tracing_events)
      trace_job_end(c, 0, 0);
    free_child(c);
    break;
  case cs_finished: // every command was skipped, and the target finished
    free_child(c);
    break;
  default:
    break;
  }
  return 1;
}

void start_waiting_jobs()
{
  while (waiting_jobs != nullptr) {
    reap_children(0, 0);
    struct child *job = waiting_jobs;
    waiting_jobs = job->next;
    if (!start_waiting_job(job))
      break;
  }
}

// ---------------------------------------------------------------------------
// The load limit.

static int loadavg_fd = -2; // -2: not opened yet; -1: not usable

// The number of running processes from /proc/loadavg, or -1 when that
// source failed (it is then given up for good).
static int proc_running_count(unsigned int *running)
{
  char buf[65];
  ssize_t r = -1;
  if (lseek(loadavg_fd, 0, SEEK_SET) == 0) {
    do
      r = read(loadavg_fd, buf, sizeof buf - 1);
    while (r < 0 && errno == EINTR);
  }
  if (r < 0) {
    DB(db_jobs, (_("Failed to read /proc/loadavg: %s\n"), strerror(errno)));
  } else {
    buf[r] = '\0';
    // The fourth field is running/total.
    const char *p = buf;
    for (int field = 0; field < 3 && p != nullptr; ++field) {
      p = strchr(p, ' ');
      if (p != nullptr)
        ++p;
    }
    if (p != nullptr && *p >= '0' && *p <= '9') {
      *running = make_toui(p, nullptr);
      return 0;
    }
    DB(db_jobs, (_("Failed to parse /proc/loadavg: %s\n"), buf));
  }
  close(loadavg_fd);
  loadavg_fd = -1;
  return -1;
}

static int load_too_high()
{
  if (max_load_average < 0)
    return 0;
  complete_locale(); // the load is shown as a fraction

  if (loadavg_fd == -2) {
    do
      loadavg_fd = open("/proc/loadavg", O_RDONLY);
    while (loadavg_fd < 0 && errno == EINTR);
    if (loadavg_fd < 0) {
      DB(db_jobs, (_("Using system load detection method.\n")));
      loadavg_fd = -1;
    } else {
      DB(db_jobs, (_("Using /proc/loadavg load detection method.\n")));
      fd_set_cloexec(loadavg_fd);
    }
  }

  if (loadavg_fd >= 0) {
    unsigned int running;
    if (proc_running_count(&running) == 0) {
      DB(db_jobs, (_("Running: system = %u / make = %u (max requested = %f)\n"),
                   running, job_slots_used, max_load_average));
      return running > max_load_average;
    }
  }

  static int last_errno = -1;
  double load;
  errno = 0;
  if (getloadavg(&load, 1) != 1) {
    if (errno != last_errno) {
      last_errno = errno;
      if (errno == 0)
        error(NILF, 0, _("cannot enforce load limits on this operating system"));
      else
        perror_with_name(_("cannot enforce load limit: "), "getloadavg");
    }
    load = 0;
  }

  // Commands started within the last second are not in the system's
  // average yet.
  static time_t last_now = 0;
  static double backlog = 0;
  time_t now = time(nullptr);
  if (now > last_now) {
    backlog = now - last_now == 1 ? 0.25 * job_counter : 0;
    job_counter = 0;
    last_now = now;
  }
  double guess = load + 0.25 * (job_counter + backlog);
  DB(db_jobs, (_("Estimated system load = %f (actual = %f) (max requested = %f)\n"),
               guess, load, max_load_average));
  return guess >= max_load_average;
}

// ---------------------------------------------------------------------------
// Building argument vectors.

static const char sh_chars[] = "#;\"*?[]&|<>(){}$`^~!";

static const char *const sh_cmds[] = {
    ".",      ":",      "alias",  "bg",     "break",   "case",   "cd",
    "command", "continue", "eval", "exec",   "exit",    "export", "fc",
    "fg",     "for",    "getopts", "hash",  "if",      "jobs",   "login",
    "logout", "read",   "readonly", "return", "set",   "shift",  "test",
    "times",  "trap",   "type",   "ulimit", "umask",   "unalias", "unset",
    "wait",   "while",
};

static const char *const unix_shells[] = {"sh", "bash", "dash", "ksh",
                                          "rksh", "zsh", "ash"};

static int is_sh_chars(char c) { return c != '\0' && strchr(sh_chars, c) != nullptr; }

static int is_sh_cmd(const char *word)
{
  for (const char *cmd : sh_cmds)
    if (strcmp(cmd, word) == 0)
      return 1;
  return 0;
}

int is_bourne_compatible_shell(const char *path)
{
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  for (const char *sh : unix_shells)
    if (strcmp(sh, name) == 0)
      return 1;
  return 0;
}

// Split line into words without a shell.  Returns the vector, or null with
// *slow set when the shell is needed (or with *slow clear when there are no
// words).
static char **split_direct(char *line, char **restp, int *slow)
{
  size_t len = strlen(line);
  char **argv = (char **)xmalloc((len + 1) * sizeof(char *));
  char *ap = (char *)xmalloc(len + 1);
  argv[0] = ap;
  unsigned int argc = 0; // finished words
  int instring = 0;
  int empty_quoted = 0;
  *slow = 0;

  char *p;
  for (p = line; *p != '\0'; ++p) {
    if (instring) {
      if (*p == '\'') {
        instring = 0;
        if (ap == argv[argc])
          empty_quoted = 1;
      } else if (*p == '\\' && p[1] == '\n') {
        *ap++ = *p++;
        *ap++ = *p;
      } else if (*p == '\n' && restp != nullptr) {
        break; // the quote is still open: the shell must see it
      } else {
        *ap++ = *p;
      }
      continue;
    }
    if (is_sh_chars(*p) || (one_shell && *p == '\n'))
      goto slow;
    if (*p == '\'') {
      instring = 1;
    } else if (*p == '=' && argc == 0) {
      goto slow; // a leading assignment needs the shell
    } else if (*p == '\\' && p[1] == '\n') {
      ++p;
      if (ap == argv[argc])
        while (is_blank(p[1]))
          ++p;
    } else if (*p == '\\') {
      if (p[1] != '\0')
        *ap++ = *++p;
    } else if (*p == '\n' && restp != nullptr) {
      *restp = p;
      break;
    } else if (*p == ' ' || *p == '\t') {
      *ap++ = '\0';
      argv[++argc] = ap;
      empty_quoted = 0;
      if (argc == 1 && is_sh_cmd(argv[0]))
        goto slow;
      while (is_blank(p[1]))
        ++p;
    } else {
      *ap++ = *p;
    }
  }

  if (instring)
    goto slow;
  *ap = '\0';
  if (ap > argv[argc] || empty_quoted)
    ++argc;
  if (argc == 1 && is_sh_cmd(argv[0]))
    goto slow;
  if (argc == 0) {
    free(argv[0]);
    free(argv);
    return nullptr;
  }
  argv[argc] = nullptr;
  return argv;

slow:
  free(argv[0]);
  free(argv);
  if (restp != nullptr)
    *restp = nullptr;
  *slow = 1;
  return nullptr;
}

// Remove blanks and '-', '@', '+' at the start of every logical line of a
// one-shell script, in place.
static void strip_oneshell_prefixes(char *line)
{
  char *in = line;
  char *out = line;
  int at_start = 1;
  while (*in != '\0') {
    if (at_start) {
      while (is_blank(*in) || *in == '-' || *in == '@' || *in == '+')
        ++in;
      at_start = 0;
      continue;
    }
    char c = *in++;
    *out++ = c;
    if (c == '\n') {
      int backslashes = 0;
      for (char *b = out - 1; b > line && b[-1] == '\\'; --b)
        ++backslashes;
      at_start = backslashes % 2 == 0;
    }
  }
  *out = '\0';
}

static char **oneshell_argv(char *line, const char *shell, const char *shellflags,
                            int flags)
{
  if (is_bourne_compatible_shell(shell))
    strip_oneshell_prefixes(line);

  char **fargv = nullptr;
  unsigned int nflags = 0;
  if (shellflags[0] != '\0') {
    char *copy = xstrdup(shellflags);
    fargv = construct_command_argv_internal(copy, nullptr, nullptr, nullptr,
                                            nullptr, flags, nullptr);
    free(copy);
    if (fargv != nullptr)
      while (fargv[nflags] != nullptr)
        ++nflags;
  }

  size_t total = strlen(shell) + 1 + strlen(line) + 1;
  for (unsigned int i = 0; i < nflags; ++i)
    total += strlen(fargv[i]) + 1;

  char **argv = (char **)xmalloc((nflags + 3) * sizeof(char *));
  char *buf = (char *)xmalloc(total);
  unsigned int n = 0;
  auto add = [&](const char *s) {
    argv[n++] = buf;
    size_t l = strlen(s) + 1;
    memcpy(buf, s, l);
    buf += l;
  };
  add(shell);
  for (unsigned int i = 0; i < nflags; ++i)
    add(fargv[i]);
  add(line);
  argv[n] = nullptr;
  free_argv(fargv);
  return argv;
}

char **construct_command_argv_internal(char *line, char **restp,
                                       const char *shell,
                                       const char *shellflags,
                                       const char *ifs, int flags,
                                       char **batch_file)
{
  (void)batch_file; // no shell here needs a script file

  if (restp != nullptr)
    *restp = nullptr;
  while (is_blank(*line))
    ++line;
  if (*line == '\0')
    return nullptr;

  if (shellflags == nullptr)
    shellflags = posix_pedantic && !(flags & LINE_NOERROR) ? "-ec" : "-c";
  if (shell == nullptr)
    shell = default_shell;

  int need_shell = strcmp(shell, default_shell) != 0 ||
                   (strcmp(shellflags, "-c") != 0 && strcmp(shellflags, "-ec") != 0);
  if (!need_shell && ifs != nullptr)
    for (const char *c = ifs; *c != '\0'; ++c)
      if (*c != ' ' && *c != '\t' && *c != '\n') {
        need_shell = 1;
        break;
      }

  if (!need_shell) {
    int slow;
    char **argv = split_direct(line, restp, &slow);
    if (!slow)
      return argv;
  }

  if (one_shell)
    return oneshell_argv(line, shell, shellflags, flags);

  // The shell text (metacharacters escaped), the flags, and the command with
  // everything the direct split would interpret escaped; splitting that
  // yields shell words, flag words and the command as one argument.
  size_t shell_len = strlen(shell);
  size_t line_len = strlen(line);
  size_t flags_len = strlen(shellflags);
  char *new_line = (char *)xmalloc(2 * shell_len + 1 + flags_len + 1 + 3 * line_len + 1);
  char *ap = new_line;
  for (const char *s = shell; *s != '\0'; ++s) {
    if (is_sh_chars(*s))
      *ap++ = '\\';
    *ap++ = *s;
  }
  *ap++ = ' ';
  memcpy(ap, shellflags, flags_len);
  ap += flags_len;
  *ap++ = ' ';
  char *command_start = ap;

  for (char *p = line; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] == '\n') {
      *ap++ = '\\';
      *ap++ = '\\';
      *ap++ = '\n';
      ++p;
      continue;
    }
    if (*p == '\n' && restp != nullptr) {
      *restp = p;
      break;
    }
    if (*p == '\\' || *p == '\'' || *p == '"' || is_space(*p) || is_sh_chars(*p))
      *ap++ = '\\';
    *ap++ = *p;
  }
  if (ap == command_start) {
    free(new_line);
    return nullptr;
  }
  *ap = '\0';

  char **argv = construct_command_argv_internal(new_line, nullptr, nullptr,
                                                nullptr, nullptr, flags, nullptr);
  free(new_line);
  return argv;
}

// What "$(name)" expands to for file (undefined ones give nothing, without
// a warning); the expansion machinery only runs where the value holds
// something to expand.
static char *reference_value(const char *name, size_t len, struct file *file)
{
  struct variable *v = file ? lookup_variable_for_file(name, len, file)
                            : lookup_variable(name, len);
  if (v == nullptr)
    return xstrdup("");
  if (!v->append && (!v->recursive || strchr(v->value, '$') == nullptr))
    return xstrdup(v->value);
  std::string ref = std::string("$(") + name + ")";
  return allocated_variable_expand_for_file(ref.c_str(), file);
}

// text expanded for file.
static char *text_expanded(const char *text, struct file *file)
{
  if (strchr(text, '$') == nullptr)
    return xstrdup(text);
  return allocated_variable_expand_for_file(text, file);
}

char **construct_command_argv(char *line, char **restp, struct file *file,
                              int cmd_flags, char **batch_file)
{
  int save_warn = warn_undefined_variables_flag;
  warn_undefined_variables_flag = 0;

  char *shell = reference_value("SHELL", 5, file);

  struct variable *var = file ? lookup_variable_for_file(".SHELLFLAGS", 11, file)
                              : lookup_variable(".SHELLFLAGS", 11);
  char *shellflags;
  if (var == nullptr)
    shellflags = xstrdup("");
  else if (posix_pedantic && var->origin == o_default)
    shellflags = xstrdup(cmd_flags & LINE_NOERROR ? "-c" : "-ec");
  else
    shellflags = text_expanded(var->value, file);

  char *ifs = reference_value("IFS", 3, file);

  warn_undefined_variables_flag = save_warn;

  char **argv = construct_command_argv_internal(line, restp, shell, shellflags,
                                                ifs, cmd_flags, batch_file);
  free(shell);
  free(shellflags);
  free(ifs);
  return argv;
}

// ---------------------------------------------------------------------------
// Starting processes.

// Owns the spawn attributes and file actions of one start.
struct spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  spawn_setup()
  {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&fa);
  }
  ~spawn_setup()
  {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup &) = delete;
  spawn_setup &operator=(const spawn_setup &) = delete;
};

static int spawn_retrying(pid_t *pid, const char *path, struct spawn_setup *s,
                          char **argv, char **envp)
{
  int r;
  do
    r = posix_spawn(pid, path, &s->fa, &s->attr, argv, envp);
  while (r == EINTR);
  return r;
}

// ---------------------------------------------------------------------------
// Programs found along PATH.  Job after job runs the same few programs with
// the same PATH, so the answer for (PATH, name) is kept while nothing can
// have changed it.  What can change it is an entry appearing, vanishing or
// changing its attributes in a directory searched up to the program (a
// recipe may install a program into one), or a directory on the way to one
// of those being replaced.  Each of those directories is watched with
// inotify before the search that gives an answer, so no change after the
// search goes unseen; such a change forgets every answer.  In the
// directories above a searched one only the entry leading down matters: the
// rest of a busy directory such as /tmp may change at will.

static int path_watch_fd = -2; // -2: not opened yet, -1: not usable
static std::unordered_map<std::string, std::string> &path_answers =
    *new std::unordered_map<std::string, std::string>();
static std::unordered_set<std::string> &watched_dirs = *new std::unordered_set<std::string>();

// What a watched directory is watched for: every entry of a searched one,
// the named entries of one above.
struct watch_role {
  bool searched;
  std::unordered_set<std::string> ways_down;
};
static std::unordered_map<int, struct watch_role> &watch_roles =
    *new std::unordered_map<int, struct watch_role>();

// An inotify instance is a limited resource of the user's, and every make
// of a recursive build would hold one: only a make that has searched PATH
// this many times takes one.
#define SEARCHES_BEFORE_WATCHING 16

static bool path_watch_usable()
{
  static unsigned int searches = 0;
  if (path_watch_fd == -2 && ++searches > SEARCHES_BEFORE_WATCHING)
    path_watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return path_watch_fd >= 0;
}

// Whether an event can change an answer: anything but a change to an
// entry that leads nowhere searched.
static bool event_matters(const struct inotify_event *ev)
{
  if (ev->wd < 0 || ev->len == 0 || (ev->mask & IN_Q_OVERFLOW))
    return true;
  auto it = watch_roles.find(ev->wd);
  if (it == watch_roles.end() || it->second.searched)
    return true;
  return it->second.ways_down.count(ev->name) != 0;
}

// Forget every answer if something that matters happened.
static void take_path_events()
{
  alignas(struct inotify_event) char buf[4096];
  bool forget = false;
  for (;;) {
    ssize_t n = read(path_watch_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    for (ssize_t off = 0; off < n;) {
      const struct inotify_event *ev = (const struct inotify_event *)(buf + off);
      forget = forget || event_matters(ev);
      off += (ssize_t)(sizeof(struct inotify_event) + ev->len);
    }
  }
  // A directory may have been replaced: its name is watched afresh.
  if (forget) {
    path_answers.clear();
    watched_dirs.clear();
  }
}

// Watch dir, for every entry (way_down empty) or for the entry way_down;
// false if it exists but cannot be watched.
static bool watch_dir(const std::string &dir, const std::string &way_down)
{
  std::string key = dir + '/' + way_down;
  if (watched_dirs.count(key) != 0)
    return true;
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  int wd = inotify_add_watch(path_watch_fd, dir.c_str(), mask);
  if (wd < 0)
    return errno == ENOENT || errno == ENOTDIR;
  struct watch_role &role = watch_roles[wd];
  if (way_down.empty())
    role.searched = true;
  else
    role.ways_down.insert(way_down);
  watched_dirs.insert(key);
  return true;
}

// Watch a PATH entry and the way down to it; false if that cannot cover
// every change (a relative entry other than the current directory, a "."
// or ".." step, a directory that will not be watched).
static bool watch_path_entry(const char *entry, size_t len)
{
  if (len == 0 || (len == 1 && entry[0] == '.'))
    return watch_dir(".", "");
  if (entry[0] != '/')
    return false;
  std::string dir(entry, len);
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  for (size_t i = 0; i + 1 < dir.size(); ++i)
    if (dir[i] == '/' && dir[i + 1] == '.' &&
        (i + 2 == dir.size() || dir[i + 2] == '/' ||
         (dir[i + 2] == '.' && (i + 3 == dir.size() || dir[i + 3] == '/'))))
      return false;
  std::string way_down;
  for (;;) {
    if (!watch_dir(dir, way_down))
      return false;
    if (dir == "/")
      return true;
    size_t slash = dir.find_last_of('/');
    way_down = dir.substr(slash + 1);
    dir.resize(slash == 0 ? 1 : slash);
    while (dir.size() > 1 && dir.back() == '/')
      dir.pop_back();
  }
}

// Watch the first n entries of path.
static bool watch_path_entries(const char *path, size_t n)
{
  const char *p = path;
  for (size_t i = 0; i < n; ++i) {
    const char *colon = strchr(p, ':');
    size_t len = colon ? (size_t)(colon - p) : strlen(p);
    if (!watch_path_entry(p, len))
      return false;
    if (colon == nullptr)
      break;
    p = colon + 1;
  }
  return true;
}

static size_t count_path_entries(const char *path)
{
  size_t n = 1;
  for (const char *p = path; *p; ++p)
    n += *p == ':';
  return n;
}

// find_in_given_path(name, path, nullptr, false), from the kept answers
// where possible.
static const char *find_program(const char *name, const char *path)
{
  if (strchr(name, '/') != nullptr || !path_watch_usable())
    return find_in_given_path(name, path, nullptr, false);

  take_path_events();
  static std::string &key = *new std::string();
  key.assign(path);
  key.push_back('\0');
  key.append(name);
  auto it = path_answers.find(key);
  if (it != path_answers.end())
    return xstrdup(it->second.c_str());

  // Watch first, then search: a change after the watch is seen next time.
  bool watched = watch_path_entries(path, count_path_entries(path));
  size_t tried;
  const char *found = find_in_path_counting(name, path, &tried);
  if (found != nullptr && (watched || watch_path_entries(path, tried)))
    path_answers.emplace(key, found);
  return found;
}

pid_t child_execute_job(struct childbase *child, int good_stdin, char **argv)
{
  int fdin = good_stdin ? STDIN_FILENO : get_bad_stdin();
  int fdout = STDOUT_FILENO;
  int fderr = STDERR_FILENO;
  if (child->output.syncout) {
    if (child->output.out >= 0)
      fdout = child->output.out;
    if (child->output.err >= 0)
      fderr = child->output.err;
  }

  struct spawn_setup s;
  sigset_t mask;
  sigemptyset(&mask);
  int r = posix_spawnattr_setsigmask(&s.attr, &mask);
  if (r == 0 && fdin >= 0 && fdin != STDIN_FILENO)
    r = posix_spawn_file_actions_adddup2(&s.fa, fdin, STDIN_FILENO);
  if (r == 0 && fdout != STDOUT_FILENO)
    r = posix_spawn_file_actions_adddup2(&s.fa, fdout, STDOUT_FILENO);
  if (r == 0 && fderr != STDERR_FILENO)
    r = posix_spawn_file_actions_adddup2(&s.fa, fderr, STDERR_FILENO);
  if (r == 0)
    r = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_USEVFORK);

  char **envp = child->environment ? child->environment : environ;
  const char *path = nullptr;
  char *default_path = nullptr;
  for (char **ep = envp; *ep != nullptr; ++ep)
    if (strncmp(*ep, "PATH=", 5) == 0) {
      path = *ep + 5;
      break;
    }
  if (path == nullptr) {
    size_t l = confstr(_CS_PATH, nullptr, 0);
    default_path = (char *)xmalloc(l ? l : 1);
    default_path[0] = '\0';
    if (l)
      confstr(_CS_PATH, default_path, l);
    path = default_path;
  }

  pid_t pid = -1;
  const char *prog = nullptr;
  if (r == 0) {
    prog = find_program(argv[0], path);
    if (prog == nullptr)
      r = errno;
  }
  if (r == 0) {
    r = spawn_retrying(&pid, prog, &s, argv, envp);
    if (r == ENOEXEC) {
      // Not an executable format: run it as a shell script.
      size_t argc = 0;
      while (argv[argc] != nullptr)
        ++argc;
      char **nargv = (char **)xmalloc((argc + 2) * sizeof(char *));
      nargv[0] = (char *)default_shell;
      nargv[1] = (char *)prog;
      for (size_t i = 1; i <= argc; ++i)
        nargv[i + 1] = argv[i];
      r = spawn_retrying(&pid, default_shell, &s, nargv, envp);
      free(nargv);
    }
  }
  free(default_path);

  if (r != 0) {
    if (prog != nullptr && prog != argv[0])
      free((char *)prog);
    OSS(error, NILF, "%s: %s", argv[0], strerror(r));
    return -1;
  }

  free(child->cmd_name);
  child->cmd_name = prog == argv[0] ? xstrdup(argv[0]) : (char *)prog;
  return pid;
}

int exec_command(char **argv, char **envp)
{
  environ = envp;
  execvp(argv[0], argv);

  if (errno == ENOEXEC) {
    const char *shell = getenv("SHELL");
    if (shell == nullptr)
      shell = default_shell;
    size_t argc = 0;
    while (argv[argc] != nullptr)
      ++argc;
    char **nargv = (char **)xmalloc((argc + 2) * sizeof(char *));
    nargv[0] = (char *)shell;
    for (size_t i = 0; i <= argc; ++i)
      nargv[i + 1] = argv[i];
    execvp(shell, nargv);
    OSS(error, NILF, "%s: %s", shell, strerror(errno));
    free(nargv);
    return -1;
  }

  OSS(error, NILF, "%s: %s", argv[0], strerror(errno));
  return -1;
}
