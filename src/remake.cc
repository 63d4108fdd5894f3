// The update engine: the goal loop, the out-of-date decision for each
// target, modification times, library search and -t.
#include "makeint.h"
#include "main.h"
#include "nameseq.h"
#include "filedef.h"
#include "dep.h"
#include "commands.h"
#include "job.h"
#include "variable.h"
#include "debug.h"
#include "prefetch.h"

#include <cfloat>
#include <fcntl.h>

// Number of recipe lines started (and files touched under -t).
unsigned int commands_started = 0;
// The goals of a makefile-remaking run, null for ordinary goals; show_goal_error searches it for
// the read error kept with a file.
struct goaldep *goal_list;
// The element of update_goal_chain's working copy that is being updated now. It is a different
// record from the one in goal_list, so show_goal_error matches the two by file.
struct dep *goal_dep;

// The update pass; a file is walked at most once per pass.
static unsigned int considered;

// update_file, update_file_1 and check_dep recurse into one another down the prerequisite graph.
// The updating mark on a chain head is what stops that recursion at a cycle.
static enum update_status update_file(struct file *file, unsigned int depth);
static enum update_status update_file_1(struct file *file, unsigned int depth);
static enum update_status check_dep(struct file *file, unsigned int depth,
                                    file_timestamp this_mtime, int *must_make);
static void remake_file(struct file *file);
static void complain(struct file *file);

// One indented debug line.  The level is tested before the message is
// translated, so quiet runs pay nothing for their debug lines.
#define db_line(level, depth, ...)                                             \
  do {                                                                         \
    if (ISDB(level))                                                           \
      debug_line((depth), __VA_ARGS__);                                           \
  } while (0)

// The name found by a search path differs from the name written.
static int vpath_renamed(const struct file *f)
{
  // Two different pointers can still hold equal text, so the strings are compared as well.
  return f->name != f->hname && strcmp(f->name, f->hname) != 0;
}

// Takes the whole chain from its head, whichever entry is passed in, because each "::" entry has a
// command_state of its own.
static int any_running(struct file *f)
{
  for (f = chain_head(f); f != nullptr; f = f->prev)
    if (f->command_state == cs_running || f->command_state == cs_deps_running)
      return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// The goal loop.

// The -t, -q and -n values of the run.  While the makefiles are remade,
// only a makefile that is also a goal of the command line is remade under
// them; the others are remade for real.
struct run_flags {
  int touch, question, just_print;
};

static void restore_run_flags(const struct run_flags *run)
{
  touch_flag = run->touch;
  question_flag = run->question;
  just_print_flag = run->just_print;
}

static void set_makefile_flags(const struct run_flags *run, const struct file *file)
{
  if (file->cmd_target)
    restore_run_flags(run);
  else
    touch_flag = question_flag = just_print_flag = 0;
}

// Update one entry of goal g (a double-colon target has several) and fold
// its outcome into *status; *filep follows a renaming.  Returns whether the
// goal loop must stop.
static int update_goal_entry(struct dep *g, struct file **filep, enum update_status *status)
{
  struct file *file = *filep;
  unsigned int ocommands_started = commands_started;
  enum update_status fail = update_file(file, rebuilding_makefiles ? 1 : 0);
  check_renamed(file);
  *filep = file;
  if (commands_started > ocommands_started)
    g->changed = 1;

  int stop = 0;
  if ((fail != us_success || file->updated) && *status < us_question) {
    if (file->update_status != us_success) {
      *status = file->update_status;
      stop = question_flag && !keep_going_flag && !rebuilding_makefiles;
    } else {
      file_timestamp mtime =
          rebuilding_makefiles ? file_mtime_no_search(file) : file_mtime(file);
      check_renamed(file);
      *filep = file;
      if (file->updated && mtime != file->mtime_before_update) {
        // A makefile "remade" under -n or -q did not really change; do not
        // re-execute for it.
        if (!rebuilding_makefiles || (!just_print_flag && !question_flag))
          *status = us_success;
        if (rebuilding_makefiles && file->dontcare)
          stop = 1;
      }
    }
  }
  return stop;
}

// One pass over the entries of goal g; *any_not_updated is set when one of
// them is still being made.  Returns whether the goal loop must stop.
static int update_goal(struct dep *g, const struct run_flags *run, enum update_status *status,
                       int *any_not_updated)
{
  int stop = 0;
  for (struct file *file = chain_head(file_live(g->file)); file != nullptr; file = file->prev) {
    file->dontcare = (g->flags & rm_dontcare) != 0;
    check_renamed(file);
    if (rebuilding_makefiles)
      set_makefile_flags(run, file);
    stop = update_goal_entry(g, &file, status);
    *any_not_updated |= !file->updated;
    file->dontcare = 0;
    if (stop)
      break;
  }
  return stop;
}

// The message for a goal of the command line that needed nothing done.
static void report_goal_finished(const struct dep *g)
{
  struct file *gf = file_live(g->file);
  if (!rebuilding_makefiles && gf->update_status == us_success && !g->changed && !run_silent &&
      !question_flag)
    message(1, strlen(gf->name),
            (gf->phony || gf->cmds == nullptr) ? _("Nothing to be done for '%s'.")
                                               : _("'%s' is up to date."),
            gf->name);
}

int update_goal_chain(struct goaldep *goaldeps)
{
  const struct run_flags run = {touch_flag, question_flag, just_print_flag};
  enum update_status status = us_none;

  // Finished goals are unlinked from this copy and kept aside until the
  // end, since goal_dep may still point at one of them.
  struct dep *chain = copy_dep_chain((struct dep *)goaldeps);
  struct dep *finished = nullptr;
  goal_list = rebuilding_makefiles ? goaldeps : nullptr;
  ++considered;

  int first_pass = 1;
  unsigned long last_cmd_count = 0;
  while (chain != nullptr) {
    start_waiting_jobs();
    reap_children(!first_pass && command_count == last_cmd_count, 0);
    first_pass = 0;
    last_cmd_count = command_count;

    struct dep *lastg = nullptr;
    struct dep *gu = chain;
    while (gu != nullptr) {
      struct dep *g = dep_visited(gu);
      goal_dep = g;
      int any_not_updated = 0;
      int stop = update_goal(g, &run, &status, &any_not_updated);
      if (!stop && any_not_updated) {
        lastg = gu;
        gu = gu->next;
        continue;
      }

      report_goal_finished(g);
      struct dep *next = gu->next;
      if (lastg == nullptr)
        chain = next;
      else
        lastg->next = next;
      gu->next = finished;
      finished = gu;
      gu = next;
      if (stop)
        break;
    }

    if (gu == nullptr)
      ++considered;
  }

  goal_dep = nullptr;
  free_dep_chain(chain);
  free_dep_chain(finished);
  if (rebuilding_makefiles)
    restore_run_flags(&run);
  return status;
}

// ---------------------------------------------------------------------------
// One target and its double-colon entries.

static enum update_status update_file(struct file *file, unsigned int depth)
{
  // The considered mark tested here is the head's, so a "::" chain is pruned or walked as a whole,
  // even when called with a later entry.
  struct file *f = chain_head(file);

  if (f->considered == considered) {
    // A failure whose "No rule" message is still owed is walked again.
    if (!(f->updated && f->update_status > us_none && !f->dontcare &&
          f->no_diag)) {
      db_line(db_verbose, depth, _("Pruning file '%s'.\n"), file->name);
      // For an unfinished file us_success means "no failure so far", not "done". Callers look at
      // command_state to see whether it is still being made.
      return f->command_state == cs_finished ? f->update_status : us_success;
    }
  }

  enum update_status status = us_success;
  for (; f != nullptr; f = f->prev) {
    // Marked before the walk, so that reaching the file again by another path in the same pass is
    // pruned.
    f->considered = considered;
    enum update_status new_status = update_file_1(f, depth);
    check_renamed(f);
    if (new_status != us_success && !keep_going_flag)
      return new_status;
    // Later "::" entries wait until this one has finished.
    if (f->command_state == cs_running || f->command_state == cs_deps_running)
      return us_success;
    // With -k the remaining entries are still tried, and the highest status among them is
    // returned.
    if (new_status > status)
      status = new_status;
  }
  return status;
}

// Give a file without a recipe one from an implicit rule or from .DEFAULT.
static void find_recipe(struct file *file, unsigned int depth,
                        const char *dflt_msg)
{
  // tried_implicit keeps the rule search to one attempt per file, even though update_file_1 and
  // check_dep may both come here, and on several passes.
  if (!file->phony && file->cmds == nullptr && !file->tried_implicit) {
    try_implicit_rule(file, depth);
    file->tried_implicit = 1;
  }
  // .DEFAULT serves files that are not targets of a rule; a target without a recipe keeps none,
  // which remake_file treats as made.
  if (file->cmds == nullptr && !file->is_target && default_file != nullptr &&
      default_file->cmds != nullptr) {
    db_line(db_implicit, depth, _(dflt_msg), file->name);
    // The commands record is shared with default_file, not copied, so a change to it shows in each
    // file that uses it.
    file->cmds = default_file->cmds;
  }
}

// Check one prerequisite of file on behalf of the first scan.  Returns the
// prerequisite's status; updates must_make and running.
static enum update_status scan_dep(struct file *file, struct dep *d,
                                   unsigned int depth,
                                   file_timestamp this_mtime, int *must_make,
                                   int *running)
{
  // Looking up a time can run a path search that merges the record into another, so d->file is
  // moved to the live record before and after.
  check_renamed(d->file);
  file_timestamp mtime = file_mtime(d->file);
  check_renamed(d->file);

  d->file->parent = file;
  // check_dep works on a copy, so that an order-only prerequisite can be made without forcing the
  // target to be remade.
  int maybe_make = *must_make;
  int dontcare = 0;
  // While makefiles are remade, the prerequisite takes on its parent's dontcare for this call, so
  // an optional makefile stays quiet all the way down. The old value returns afterwards because
  // other targets may share the file.
  if (rebuilding_makefiles) {
    dontcare = d->file->dontcare;
    d->file->dontcare = file->dontcare;
  }
  enum update_status s = check_dep(d->file, depth, this_mtime, &maybe_make);
  if (rebuilding_makefiles)
    d->file->dontcare = dontcare;
  if (!d->ignore_mtime)
    *must_make = maybe_make;

  check_renamed(d->file);
  if (any_running(d->file))
    *running = 1;
  if (s != us_success && !keep_going_flag)
    return s;
  // mtime was taken before the update, so a different time now means the file was remade. One that
  // was missing counts as changed even if it is still missing. While something runs, the answer is
  // left to a later pass.
  if (!*running)
    d->changed = file_mtime(d->file) != mtime || mtime == mtime_missing;
  return s;
}

// A prerequisite list may carry a shuffled view (each element's link names
// the element visited in its place), so removing an element takes it out of
// both: the position that visited it visits what its own position did.
static void unlink_dep(struct dep **head, struct dep *x)
{
  struct dep *in_place = dep_visited(x);
  struct dep *prev = nullptr;
  for (struct dep *p = *head; p != nullptr; p = p->next) {
    if (p->next == x)
      prev = p;
    if (p != x && dep_shuf(p) == x)
      set_dep_shuf(p, in_place != x ? in_place : nullptr);
  }
  if (prev != nullptr)
    prev->next = x->next;
  else if (*head == x)
    *head = x->next;
}

// Whether the position x comes before the position at in the list.
static bool passed(const struct dep *head, const struct dep *x,
                   const struct dep *at)
{
  for (const struct dep *p = head; p != nullptr && p != at; p = p->next)
    if (p == x)
      return true;
  return false;
}

// The first scan over one prerequisite list (of file or of a peer).
static enum update_status scan_list(struct file *file, struct file *owner,
                                    unsigned int depth,
                                    file_timestamp this_mtime, int *must_make,
                                    int *running)
{
  enum update_status dep_status = us_success;
  if (second_expansion)
    expand_deps(owner);

  struct dep *du = owner->deps;
  while (du != nullptr) {
    struct dep *d = dep_visited(du);
    if (d->wait_here && *running)
      break;

    check_renamed(d->file);
    if (chain_head(d->file)->updating) {
      error(NILF, strlen(file->name) + strlen(d->file->name),
            _("Circular %s <- %s dependency dropped."), file->name,
            d->file->name);
      // Once d is gone this position visits what d's own position did: that
      // is still to come unless d's position has been passed already.
      struct dep *next = du->next;
      bool revisit = d != du && !passed(owner->deps, d, du);
      unlink_dep(&owner->deps, d);
      // Not freed: grouped targets share one prerequisite list, so a scan of
      // the same list further up the stack may be standing on d right now.
      keep_until_exit(d);
      if (!revisit)
        du = next;
      continue;
    }

    enum update_status s =
        scan_dep(file, d, depth, this_mtime, must_make, running);
    if (s > dep_status)
      dep_status = s;
    if (dep_status != us_success && !keep_going_flag)
      break;
    du = du->next;
  }
  return dep_status;
}

// The second scan: remake the intermediate prerequisites of a target that
// must be remade.
static enum update_status scan_intermediates(struct file *file,
                                             unsigned int depth, int *running)
{
  enum update_status dep_status = us_success;
  for (struct dep *du = file->deps; du != nullptr; du = du->next) {
    struct dep *d = dep_visited(du);
    if (d->wait_here && *running)
      break;
    if (!d->file->intermediate)
      continue;

    file_timestamp mtime = file_mtime(d->file);
    check_renamed(d->file);
    d->file->parent = file;
    int dontcare = 0;
    if (rebuilding_makefiles) {
      dontcare = d->file->dontcare;
      d->file->dontcare = file->dontcare;
    }
    d->file->considered = 0;
    enum update_status s = update_file(d->file, depth);
    if (s > dep_status)
      dep_status = s;
    if (rebuilding_makefiles)
      d->file->dontcare = dontcare;
    check_renamed(d->file);
    if (any_running(d->file))
      *running = 1;
    if (dep_status != us_success && !keep_going_flag)
      break;
    if (!*running)
      d->changed = (file->phony && file->cmds != nullptr) ||
                   file_mtime(d->file) != mtime;
  }
  return dep_status;
}

// Expects compare_prereq_times to have merged the time comparison into d->changed already. The
// order-only case comes first because the time does not matter there.
static void print_dep_relation(const struct dep *d, const struct file *file,
                               file_timestamp d_mtime, unsigned int depth)
{
  const char *name = dep_name(d);
  if (d->ignore_mtime)
    db_line(db_verbose, depth,
            _("Prerequisite '%s' is order-only for target '%s'.\n"), name,
            file->name);
  else if (d_mtime == mtime_missing)
    db_line(db_basic, depth,
            _("Prerequisite '%s' of target '%s' does not exist.\n"), name,
            file->name);
  else if (d->changed)
    db_line(db_basic, depth,
            _("Prerequisite '%s' is newer than target '%s'.\n"), name,
            file->name);
  else
    db_line(db_verbose, depth,
            _("Prerequisite '%s' is older than target '%s'.\n"), name,
            file->name);
}

// The time a target is compared with: its own, raised to the end of its
// second when only seconds count, or the oldest of its group.  *filep is
// moved to the live record.
static file_timestamp target_time(struct file **filep, unsigned int D,
                                  int *noexist)
{
  struct file *file = *filep;
  file_timestamp this_mtime = file_mtime(file);
  check_renamed(file);
  *noexist = this_mtime == mtime_missing;
  if (*noexist)
    db_line(db_basic, D, _("File '%s' does not exist.\n"), file->name);
  else if (is_ordinary_mtime(this_mtime) && file->low_resolution_time) {
    int ns = FILE_TIMESTAMP_NS(this_mtime);
    if (ns != 0)
      error(NILF, strlen(file->name),
            _("*** Warning: .LOW_RESOLUTION_TIME file '%s' has a high "
              "resolution time stamp"),
            file->name);
    // The time counts as the last instant of its second.
    this_mtime += 999999999 - ns;
  }

  // The oldest member of a group decides.
  for (struct dep *ad = file_also_make(file); ad != nullptr && !*noexist;
       ad = ad->next) {
    struct file *peer = file_live(ad->file);
    file_timestamp fmtime = file_mtime(peer);
    peer = file_live(peer);
    if (fmtime == mtime_missing) {
      *noexist = 1;
      db_line(db_basic, D,
              _("Grouped target peer '%s' of file '%s' does not exist.\n"),
              peer->name, file->name);
    } else if (fmtime < this_mtime)
      this_mtime = fmtime;
  }

  *filep = file;
  return this_mtime;
}

// Compare each prerequisite's time with the target's, marking the changed
// ones; returns whether a prerequisite that is not order-only changed.
static int compare_prereq_times(struct file *file, unsigned int depth,
                                int noexist, file_timestamp this_mtime,
                                int *must_make)
{
  int deps_changed = 0;
  for (struct dep *d = file->deps; d != nullptr; d = d->next) {
    file_timestamp d_mtime = file_mtime(d->file);
    check_renamed(d->file);
    if (!d->ignore_mtime) {
      // A missing intermediate is no reason to remake: check_dep has already compared the files
      // behind it with the target.
      if (d_mtime == mtime_missing && !d->file->intermediate)
        *must_make = 1;
      // Must be read before d->changed is widened below. Here it still means "changed during this
      // run"; afterwards it also means "newer than the target", which decide must not mistake for
      // a real change.
      deps_changed |= d->changed;
    }
    // Order-only prerequisites are marked too; they are kept out of deps_changed and must_make
    // alone.
    d->changed |= noexist || d_mtime > this_mtime;
    if (!noexist)
      print_dep_relation(d, file, d_mtime, depth);
  }
  return deps_changed;
}

// The final decision for a target whose prerequisites are done: nothing to
// do, or start its recipe.
static enum update_status decide(struct file *file, unsigned int depth,
                                 int noexist, int must_make, int deps_changed)
{
  // The order of these cases matters. A "::" entry without prerequisites runs regardless of times;
  // a recipe-less target with unchanged prerequisites is left alone even if must_make was set; -B
  // then forces what has a recipe.
  if (file->double_colon && file->deps == nullptr) {
    must_make = 1;
    db_line(db_basic, depth,
            _("Target '%s' is double-colon and has no prerequisites.\n"),
            file->name);
  } else if (!noexist && file->is_target && !deps_changed &&
             file->cmds == nullptr && !always_make_flag) {
    must_make = 0;
    db_line(db_verbose, depth,
            _("No recipe for '%s' and no prerequisites actually changed.\n"),
            file->name);
  } else if (!must_make && file->cmds != nullptr && always_make_flag) {
    must_make = 1;
    db_line(db_verbose, depth, _("Making '%s' due to always-make flag.\n"),
            file->name);
  }

  if (!must_make) {
    // The line is put together from several pieces, so the debug level is tested once here instead
    // of through db_line.
    if (ISDB(db_verbose)) {
      print_spaces(depth);
      printf(_("No need to remake target '%s'"), file->name);
      if (vpath_renamed(file))
        printf(_("; using VPATH name '%s'"), file->hname);
      puts(".");
      fflush(stdout);
    }
    // A file this run did not make is never deleted as an intermediate.
    if (!file->notintermediate && !no_intermediates)
      file->secondary = 1;
    notice_finished_file(file);
    // Adopt the name a search path found.
    for (struct file *f = file; f != nullptr; f = f->prev)
      f->name = f->hname;
    return us_success;
  }

  db_line(db_basic, depth, _("Must remake target '%s'.\n"), file->name);
  if (vpath_renamed(file)) {
    DB(db_basic, (_("  Ignoring VPATH name '%s'.\n"), file->hname));
    // The target will be made under the name as written, so later time lookups must not search the
    // path and find the old copy again.
    file->ignore_vpath = 1;
  }

  remake_file(file);

  // The recipe was started but has not ended, so update_status is not a result yet. us_success
  // tells the caller that nothing has failed so far.
  if (file->command_state != cs_finished) {
    db_line(db_verbose, depth, _("Recipe of '%s' is being run.\n"), file->name);
    return us_success;
  }

  switch (file->update_status) {
  case us_failed:
    db_line(db_basic, depth, _("Failed to remake target file '%s'.\n"),
            file->name);
    break;
  case us_success:
    db_line(db_basic, depth, _("Successfully remade target file '%s'.\n"),
            file->name);
    break;
  case us_question:
    db_line(db_basic, depth,
            _("Target file '%s' needs to be remade under -q.\n"), file->name);
    break;
  case us_none:
    break;
  }
  // Recorded so that a later visit returns the stored result from the top of update_file_1 instead
  // of deciding again.
  file->updated = 1;
  return file->update_status;
}

static enum update_status update_file_1(struct file *file, unsigned int depth)
{
  unsigned int D = depth + 1;

  db_line(db_verbose, depth, _("Considering target file '%s'.\n"), file->name);

  if (file->updated) {
    if (file->update_status > us_none) {
      db_line(db_verbose, depth,
              _("Recently tried and failed to update file '%s'.\n"),
              file->name);
      if (file->no_diag && !file->dontcare)
        complain(file);
      return file->update_status;
    }
    db_line(db_verbose, depth, _("File '%s' was considered already.\n"),
            file->name);
    return us_success;
  }

  switch (file->command_state) {
  case cs_running:
    db_line(db_verbose, depth, _("Still updating file '%s'.\n"), file->name);
    return us_success;
  case cs_finished:
    db_line(db_verbose, depth, _("Finished updating file '%s'.\n"), file->name);
    return file->update_status;
  default:
    break;
  }

  file->no_diag = file->dontcare;
  chain_head(file)->updating = 1;
  struct file *ofile = file;

  int noexist;
  file_timestamp this_mtime = target_time(&file, D, &noexist);

  int must_make = noexist;
  find_recipe(file, D, N_("Using default recipe for '%s'.\n"));

  int running = 0;
  enum update_status dep_status =
      scan_list(file, file, D, this_mtime, &must_make, &running);
  for (struct dep *ad = file_also_make(file); ad != nullptr; ad = ad->next) {
    enum update_status s = scan_list(file, file_live(ad->file), D, this_mtime,
                                     &must_make, &running);
    if (s > dep_status)
      dep_status = s;
  }

  if (must_make || always_make_flag) {
    enum update_status s = scan_intermediates(file, D, &running);
    if (s > dep_status)
      dep_status = s;
  }

  chain_head(file)->updating = 0;
  chain_head(ofile)->updating = 0;

  if (running) {
    set_command_state(file, cs_deps_running);
    db_line(db_verbose, depth, _("The prerequisites of '%s' are being made.\n"),
            file->name);
    return us_success;
  }

  db_line(db_verbose, depth, _("Finished prerequisites of target file '%s'.\n"),
          file->name);

  if (dep_status != us_success) {
    file->update_status = dep_status == us_none ? us_failed : dep_status;
    notice_finished_file(file);
    db_line(db_verbose, depth, _("Giving up on target file '%s'.\n"),
            file->name);
    if (depth == 0 && keep_going_flag && !just_print_flag && !question_flag)
      error(NILF, strlen(file->name),
            _("Target '%s' not remade because of errors."), file->name);
    return dep_status;
  }

  if (file->command_state == cs_deps_running)
    set_command_state(file, cs_not_started);

  int deps_changed =
      compare_prereq_times(file, D, noexist, this_mtime, &must_make);
  return decide(file, depth, noexist, must_make, deps_changed);
}

// ---------------------------------------------------------------------------
// One prerequisite: made for its own sake, or (an intermediate) only looked
// through.

static enum update_status check_dep(struct file *file, unsigned int depth,
                                    file_timestamp this_mtime, int *must_make)
{
  struct file *ofile = file;
  enum update_status dep_status = us_success;
  chain_head(file)->updating = 1;

  if (file->phony || !file->intermediate) {
    dep_status = update_file(file, depth);
    check_renamed(file);
    file_timestamp mtime = file_mtime(file);
    check_renamed(file);
    if (mtime == mtime_missing || mtime > this_mtime)
      *must_make = 1;
  } else {
    find_recipe(file, depth, N_("Using default commands for '%s'.\n"));
    check_renamed(file);
    file_timestamp mtime = file_mtime(file);
    check_renamed(file);
    if (mtime != mtime_missing && mtime > this_mtime)
      *must_make = 1;
    else {
      if (file->command_state != cs_running) {
        // Look at it afresh on this pass.
        if (file->command_state == cs_deps_running)
          file->considered = 0;
        set_command_state(file, cs_not_started);
      }
      if (second_expansion)
        expand_deps(file);

      int deps_running = 0;
      struct dep *d = file->deps;
      while (d != nullptr) {
        if (chain_head(d->file)->updating) {
          error(NILF, strlen(file->name) + strlen(d->file->name),
                _("Circular %s <- %s dependency dropped."), file->name,
                d->file->name);
          struct dep *next = d->next;
          unlink_dep(&file->deps, d);
          // Not freed, for the same reason as in scan_list.
          keep_until_exit(d);
          d = next;
          continue;
        }

        d->file->parent = file;
        int maybe_make = *must_make;
        enum update_status s =
            check_dep(d->file, depth + 1, this_mtime, &maybe_make);
        if (s > dep_status)
          dep_status = s;
        if (!d->ignore_mtime)
          *must_make = maybe_make;
        check_renamed(d->file);
        if (dep_status != us_success && !keep_going_flag)
          break;
        if (d->file->command_state == cs_running ||
            d->file->command_state == cs_deps_running)
          deps_running = 1;
        d = d->next;
      }
      if (deps_running)
        set_command_state(file, cs_deps_running);
    }
  }

  chain_head(file)->updating = 0;
  chain_head(ofile)->updating = 0;
  return dep_status;
}

// ---------------------------------------------------------------------------
// Starting and finishing the work for one target.

char *rebuild_reason(struct file *file)
{
  if (file->phony)
    return xstrdup(_("target is .PHONY"));
  if (file->last_mtime == mtime_missing)
    return xstrdup(_("target does not exist"));
  char *why = allocated_variable_expand_for_file("$?", file);
  if (why[0] == '\0') {
    // Name the prerequisites that do not exist.
    size_t total = 0;
    for (struct dep *d = file->deps; d != nullptr; d = d->next)
      if (d->file != nullptr && d->file->last_mtime == mtime_missing)
        total += strlen(dep_name(d)) + 1;
    free(why);
    why = (char *)xmalloc(total + 1);
    char *p = why;
    for (struct dep *d = file->deps; d != nullptr; d = d->next)
      if (d->file != nullptr && d->file->last_mtime == mtime_missing) {
        if (p > why)
          *p++ = ' ';
        strcpy(p, dep_name(d));
        p += strlen(p);
      }
    *p = '\0';
  }
  if (why[0] == '\0') {
    free(why);
    why = xstrdup(_("unknown reasons"));
  }
  return why;
}

void explain_rebuild(struct file *file)
{
  const struct commands *cmds = file->cmds;
  char *loc;
  if (cmds->fileinfo.filenm != nullptr) {
    loc = (char *)xmalloc(strlen(cmds->fileinfo.filenm) + INTSTR_LENGTH + 2);
    sprintf(loc, "%s:%lu", cmds->fileinfo.filenm, cmds->fileinfo.lineno);
  } else {
    loc = xstrdup(_("<builtin>"));
  }
  char *why = rebuild_reason(file);
  OSSS(message, 0, _("%s: update target '%s' due to: %s"), loc, file->name, why);
  free(why);
  free(loc);
}

static void remake_file(struct file *file)
{
  // A file with no recipe is settled here at once. With a recipe the work may still be running on
  // return, so decide checks command_state before it uses update_status.
  if (file->cmds == nullptr) {
    if (file->phony || file->is_target)
      // A target with no recipe is assumed made.
      file->update_status = us_success;
    else {
      // Set before complain, which does not come back unless -k is given.
      file->update_status = us_failed;
      if (!rebuilding_makefiles || !file->dontcare)
        complain(file);
    }
  } else {
    // The recipe must be split into lines before any_recurse can be tested.
    chop_commands(file->cmds);
    // Recursive make lines run even under -t, so that the sub-makes can do their own touching.
    if (!touch_flag || file->cmds->any_recurse) {
      execute_file_commands(file);
      return;
    }
    // Success is what allows notice_finished_file below to touch the file.
    file->update_status = us_success;
  }
  notice_finished_file(file);
}

// Index of the last line that is not recursive, plus one; 0 if every line
// is recursive (or there is none).
static unsigned int nonrecursive_lines(struct commands *cmds)
{
  chop_commands(cmds);
  // Counts down from the last line. With flags plain, recursive, recursive the result is 1; with
  // recursive, plain it is 2.
  unsigned int i = cmds->ncommand_lines;
  while (i > 0 && (cmds->lines_flags[i - 1] & LINE_RECURSE))
    --i;
  return i;
}

// The recipe has lines and every one of them is a recursive make.
static int all_recursive(struct commands *cmds)
{
  // any_recurse rules out an empty recipe, for which nonrecursive_lines also returns 0.
  return nonrecursive_lines(cmds) == 0 && cmds->any_recurse;
}

static void check_also_make(const struct file *file)
{
  file_timestamp mtime = file->last_mtime;
  if (mtime == mtime_unchecked)
    mtime = name_mtime(file->name);
  if (!is_ordinary_mtime(mtime) || mtime <= file->mtime_before_update)
    return;
  for (struct dep *ad = file_also_make(file); ad != nullptr; ad = ad->next)
    if (ad->file->last_mtime == mtime_missing)
      error(&file->cmds->fileinfo, strlen(ad->file->name),
            _("warning: pattern recipe did not update peer target '%s'."),
            ad->file->name);
}

void notice_finished_file(struct file *file)
{
  int ran = file->command_state == cs_running;
  int touched = 0;

  file->command_state = cs_finished;
  file->updated = 1;

  if (touch_flag && file->update_status == us_success) {
    if (file->cmds != nullptr && all_recursive(file->cmds))
      ; // Every line is recursive and really ran; nothing to touch.
    else if (file->phony)
      ;
    else if (file->cmds != nullptr) {
      file->update_status = touch_file(file);
      // No "up to date" message follows a touch.
      ++commands_started;
      touched = 1;
    }
  }

  if (file->mtime_before_update == mtime_unchecked)
    file->mtime_before_update = file->last_mtime;

  if ((ran && !file->phony) || touched) {
    if ((question_flag || just_print_flag || touch_flag) &&
        file->cmds != nullptr)
      file->last_mtime = nonrecursive_lines(file->cmds) == 0
                             ? mtime_unchecked
                             : mtime_infinitely_new;
    else
      file->last_mtime = (file->is_target && file->cmds == nullptr)
                             ? mtime_infinitely_new
                             : mtime_unchecked;
  }

  if (file->double_colon != nullptr) {
    // The chain as a whole has the newest time of its entries, once every
    // entry is done; an unchecked time counts as the newest.
    file_timestamp max_mtime = 0;
    int unknown = 0;
    struct file *f = file->double_colon;
    for (; f != nullptr && f->updated; f = f->prev) {
      if (f->last_mtime == mtime_unchecked)
        unknown = 1;
      else if (f->last_mtime > max_mtime)
        max_mtime = f->last_mtime;
    }
    if (f == nullptr)
      for (f = file->double_colon; f != nullptr; f = f->prev)
        f->last_mtime = unknown ? mtime_unchecked : max_mtime;
  }

  if (ran && file->update_status != us_none) {
    for (struct dep *d = file_also_make(file); d != nullptr; d = d->next) {
      struct file *peer = file_live(d->file);
      peer->command_state = cs_finished;
      peer->updated = 1;
      peer->update_status = file->update_status;
      if (!peer->phony)
        f_mtime(peer, 0);
    }
    if (file->tried_implicit && file_also_make(file) != nullptr)
      check_also_make(file);
  } else if (file->update_status == us_none)
    file->update_status = us_success;
}

// Prints the error met when an included makefile was first read, if the goal being updated is such
// a file and not an optional one.
void show_goal_error()
{
  if (goal_dep == nullptr ||
      (goal_dep->flags & (rm_included | rm_dontcare)) != rm_included)
    return;
  for (struct goaldep *goal = goal_list; goal != nullptr; goal = goal->next)
    if (goal->file == goal_dep->file) {
      // Cleared after printing, so the same read error is reported once even if complain comes
      // here again.
      if (goal->error != 0) {
        const char *err = strerror(goal->error);
        error(&goal->floc, strlen(goal->file->name) + strlen(err), "%s: %s",
              goal->file->name, err);
        goal->error = 0;
      }
      return;
    }
}

static void complain(struct file *file)
{
  // A failure met while diagnostics were suppressed is reported for the
  // prerequisite that really failed.
  if (file->no_diag)
    for (struct dep *d = file->deps; d != nullptr; d = d->next)
      if (d->file->updated && d->file->update_status > us_none) {
        // Goes down the failed prerequisites until it reaches one that has none itself, so the
        // message names the file that could not be made.
        complain(d->file);
        return;
      }

  // The reason the makefile could not be read goes before the missing rule that follows from it.
  show_goal_error();

  const char *name = file->name;
  if (!keep_going_flag) {
    if (file->parent == nullptr)
      fatal(NILF, strlen(name), _("%sNo rule to make target '%s'%s"), "", name,
            "");
    // Reached when the file has a parent. This relies on fatal not returning, because the branch
    // above would otherwise fall through to here with a null parent.
    fatal(NILF, strlen(name) + strlen(file->parent->name),
          _("%sNo rule to make target '%s', needed by '%s'%s"), "", name,
          file->parent->name, "");
  }
  if (file->parent == nullptr)
    error(NILF, strlen(name) + 4, _("%sNo rule to make target '%s'%s"), "*** ",
          name, ".");
  else
    error(NILF, strlen(name) + strlen(file->parent->name) + 4,
          _("%sNo rule to make target '%s', needed by '%s'%s"), "*** ", name,
          file->parent->name, ".");
  // The message is no longer owed, so update_file may prune this file from now on.
  file->no_diag = 0;
}

// ---------------------------------------------------------------------------
// Modification times.

static const unsigned int path_max = 4096;

file_timestamp name_mtime(const char *name)
{
  struct stat st;
  int e;
  file_timestamp mtime;

  time_t sec;
  long nsec;
  enum mtime_ahead ahead = mtime_ahead_take(name, &sec, &nsec);
  if (ahead == ahead_present)
    mtime = file_timestamp_cons(name, sec, nsec);
  else if (ahead == ahead_missing)
    mtime = mtime_missing;
  else {
    EINTRLOOP(e, dir_stat(name, &st));
    if (e == 0)
      mtime = file_timestamp_cons(name, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    else if (errno == ENOENT || errno == ENOTDIR)
      mtime = mtime_missing;
    else {
      perror_with_name("stat: ", name);
      return mtime_missing;
    }
  }

  // With -L a symbolic link counts with the newest time along its chain;
  // a dangling link has the link's own time.
  if (check_symlink_flag && strlen(name) <= path_max) {
    char lpath[path_max + 1];
    char lbuf[path_max];
    strcpy(lpath, name);
    // The chain resolved for stat above, so it is finite; the bound only
    // guards against a link replaced while we walk it.
    for (int hops = 0; hops < 64; ++hops) {
      struct stat lst;
      EINTRLOOP(e, lstat(lpath, &lst));
      if (e != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
          perror_with_name("lstat: ", lpath);
        break;
      }
      if (!S_ISLNK(lst.st_mode))
        break;
      file_timestamp ltime =
          file_timestamp_cons(lpath, lst.st_mtim.tv_sec, lst.st_mtim.tv_nsec);
      if (ltime > mtime)
        mtime = ltime;

      ssize_t llen = readlink(lpath, lbuf, path_max - 1);
      if (llen < 0) {
        perror_with_name("readlink: ", lpath);
        break;
      }
      lbuf[llen] = '\0';

      char *slash = strrchr(lpath, '/');
      if (lbuf[0] == '/' || slash == nullptr)
        memcpy(lpath, lbuf, llen + 1);
      else {
        size_t dirlen = slash - lpath + 1;
        if (dirlen + llen > path_max)
          break;
        memcpy(lpath + dirlen, lbuf, llen + 1);
      }
    }
  }
  return mtime;
}

static void warn_future(struct file *file, file_timestamp mtime)
{
  static file_timestamp adjusted_now;
  if (mtime <= adjusted_now)
    return;

  int resolution;
  file_timestamp now = file_timestamp_now(&resolution);
  adjusted_now = now + (resolution - 1);
  if (mtime <= adjusted_now)
    return;

  double from_now =
      ((double)FILE_TIMESTAMP_S(mtime) - (double)FILE_TIMESTAMP_S(now)) +
      ((double)FILE_TIMESTAMP_NS(mtime) - (double)FILE_TIMESTAMP_NS(now)) / 1e9;
  char buf[100];
  if (from_now >= 100.0 && from_now < 18446744073709551616.0)
    sprintf(buf, "%lu", (unsigned long)from_now);
  else {
    complete_locale();
    sprintf(buf, "%.2g", from_now);
  }
  error(NILF, strlen(file->name) + strlen(buf),
        _("Warning: File '%s' has modification time %s s in the future"),
        file->name, buf);
  clock_skew_detected = 1;
}

// Time of an archive member: the member's date inside its archive.  Sets
// *no_archive when the archive itself does not exist.
static file_timestamp ar_member_mtime(struct file **filep, int search,
                                      int *no_archive)
{
  struct file *file = *filep;
  char *arname, *memname;
  ar_parse_name(file->name, &arname, &memname);

  // The time of a plain file with the member's name, compared with the date in the archive further
  // down.
  file_timestamp member_mtime = name_mtime(memname);

  const char *arname_c = strcache_add(arname);
  free(arname);
  struct file *arfile = lookup_file(arname_c);
  if (arfile == nullptr)
    arfile = enter_file(arname_c);
  // The archive gets its own record and goes through the normal lookup, so a path search applies
  // to it as to another file.
  file_timestamp armtime = f_mtime(arfile, search);
  check_renamed(arfile);

  if (search && strcmp(arfile->hname, arname_c) != 0) {
    // The archive was found elsewhere: so is the member.
    size_t alen = strlen(arfile->hname), mlen = strlen(memname);
    // The 3 extra bytes are for the two parentheses and the terminator: dir/libx.a (10) and y.o
    // (3) need 16 bytes.
    char *name = (char *)xmalloc(alen + mlen + 3);
    memcpy(name, arfile->hname, alen);
    name[alen] = '(';
    memcpy(name + alen + 1, memname, mlen);
    name[alen + 1 + mlen] = ')';
    name[alen + 2 + mlen] = '\0';
    // A GPATH directory makes the change permanent.
    if (arfile->name == arfile->hname)
      rename_file(file, strcache_add(name));
    else
      rehash_file(file, strcache_add(name));
    check_renamed(file);
    free(name);
  }
  *filep = file;

  // Archive dates have whole seconds.
  file->low_resolution_time = 1;

  file_timestamp mtime = mtime_missing;
  *no_archive = armtime == mtime_missing;
  if (!*no_archive) {
    // Uses hname, so that a member whose archive was found by the search is read from that
    // archive.
    time_t date = (time_t)ar_member_date(file->hname);
    // A plain file newer than its copy in the archive means the member
    // must be replaced.
    if (date != (time_t)-1 && !(is_ordinary_mtime(member_mtime) &&
                                (time_t)FILE_TIMESTAMP_S(member_mtime) > date))
      mtime = file_timestamp_cons(file->hname, date, 0);
  }
  free(memname);
  return mtime;
}

// Finds a file's time, searching the path if asked, and stores it in last_mtime for the whole
// chain. The record may be merged into another on the way, so callers must run check_renamed
// afterwards.
file_timestamp f_mtime(struct file *file, int search)
{
  file_timestamp mtime;

  if (ar_name(file->name)) {
    int no_archive;
    mtime = ar_member_mtime(&file, search, &no_archive);
    // Without an archive there is no member, and the function leaves before last_mtime is set.
    if (no_archive)
      return mtime_missing;
  } else {
    mtime = name_mtime(file->name);

    // The search is a fallback: a file that exists under its written name is used there.
    if (mtime == mtime_missing && search && !file->ignore_vpath) {
      file_timestamp stime = mtime_unchecked;
      const char *name = vpath_search(file->name, &stime, nullptr, nullptr);
      if (name == nullptr && strncmp(file->name, "-l", 2) == 0)
        name = library_search(file->name, &stime);
      if (name != nullptr) {
        // mtime_unchecked means the search found the name without learning its time.
        if (stime != mtime_unchecked)
          file->last_mtime = stime;

        // Length of the directory part without the slash: for foo.c found as src/foo.c it is 9 - 5
        // - 1 = 3, which is "src".
        size_t dirlen = strlen(name) - strlen(file->name) - 1;
        if (strlen(name) > strlen(file->name) && gpath_search(name, dirlen)) {
          // A GPATH directory: the found name is adopted at once.
          rename_file(file, name);
          check_renamed(file);
          return file_mtime(file);
        }

        // Here the found name is provisional. decide adopts it if the target is up to date, and
        // drops it if the target must be remade.
        rehash_file(file, name);
        check_renamed(file);
        // Times given by -o and -W survive the search.
        if (stime == mtime_very_old || stime == mtime_infinitely_new)
          mtime = stime;
        else
          mtime = name_mtime(name);
      }
    }
  }

  if (!clock_skew_detected && mtime != mtime_missing &&
      mtime != mtime_infinitely_new && !file->updated)
    warn_future(file, mtime);

  // The time is shared by the "::" entries that are in the same updated state as the head; entries
  // in the other state keep theirs.
  struct file *head = chain_head(file);
  for (struct file *f = head; f != nullptr; f = f->prev) {
    // It existed before this run, so it must not be deleted at the end.
    if (mtime != mtime_missing && f->command_state == cs_not_started &&
        !f->tried_implicit && f->intermediate)
      f->intermediate = 0;
    if (f->updated == head->updated)
      f->last_mtime = mtime;
  }
  return mtime;
}

// ---------------------------------------------------------------------------
// Library search for "-lNAME".

static char *libbuf;
// libbuf is reused between calls and grows as needed, so a pointer from lib_buffer holds until the
// next call. Results kept longer go through strcache_add.
static size_t libbuf_size;

static char *lib_buffer(size_t need)
{
  if (need > libbuf_size) {
    // Doubling the request keeps slightly longer names from causing a reallocation each time.
    libbuf_size = need * 2;
    libbuf = (char *)xrealloc(libbuf, libbuf_size);
  }
  return libbuf;
}

// Tries the name in each form given by .LIBPATTERNS and returns the best match, or null. mtime_ptr
// may be null; otherwise it receives the time that belongs to the match, which can be
// mtime_unchecked after a path search.
const char *library_search(const char *lib, file_timestamp *mtime_ptr)
{
  static const char *const dirs[] = {"/lib", "/usr/lib", "/usr/local/lib"};
  const unsigned int ndirs = sizeof(dirs) / sizeof(dirs[0]);
  // Skips the "-l", which the caller must have checked.
  const char *libname = lib + 2;
  size_t libname_len = strlen(libname);

  const char *best = nullptr;
  unsigned int best_vpath = 0, best_path = 0;

  // Works on a copy because each word is cut in place with a temporary terminator.
  char *patterns = xstrdup(variable_expand("$(.LIBPATTERNS)"));
  const char *p = patterns;
  const char *word;
  size_t len;
  while ((word = find_next_token(&p, &len)) != nullptr) {
    char *w = (char *)word;
    char saved = w[len];
    w[len] = '\0';
    char *pct = find_percent(w);
    if (pct == nullptr) {
      error(NILF, strlen(w), _(".LIBPATTERNS element '%s' is not a pattern"),
            w);
      w[len] = saved;
      continue;
    }

    // For -lfoo and the pattern lib%.a, pre is 3 and post is 2, so 3 + 3 + 2 + 1 = 9 bytes hold
    // libfoo.a and its terminator.
    size_t pre = pct - w, post = strlen(pct + 1);
    char *lname = (char *)xmalloc(pre + libname_len + post + 1);
    memcpy(lname, w, pre);
    memcpy(lname + pre, libname, libname_len);
    memcpy(lname + pre + libname_len, pct + 1, post + 1);
    // Put back after the copying, which needs the word to end at its terminator.
    w[len] = saved;

    // A library in the current directory wins at once.
    file_timestamp mtime = name_mtime(lname);
    if (mtime != mtime_missing) {
      if (mtime_ptr != nullptr)
        *mtime_ptr = mtime;
      best = strcache_add(lname);
      free(lname);
      free(patterns);
      return best;
    }

    unsigned int vpath_index, path_index;
    file_timestamp vtime = mtime_unchecked;
    const char *found = vpath_search(lname, mtime_ptr ? &vtime : nullptr,
                                     &vpath_index, &path_index);
    // The lower search-path index wins, then the lower directory index within it. On a tie the
    // earlier pattern keeps its match.
    if (found != nullptr &&
        (best == nullptr || vpath_index < best_vpath ||
         (vpath_index == best_vpath && path_index < best_path))) {
      best = found;
      best_vpath = vpath_index;
      best_path = path_index;
      if (mtime_ptr != nullptr)
        *mtime_ptr = vtime;
    }

    // The fixed directories rank after every search path.
    unsigned int rank = UINT_MAX - ndirs;
    // With three directories the ranks run from UINT_MAX - 3 to UINT_MAX - 1. /lib therefore beats
    // /usr/lib even when it matches a later pattern.
    for (unsigned int i = 0; i < ndirs; ++i, ++rank) {
      char *buf = lib_buffer(strlen(dirs[i]) + 1 + strlen(lname) + 1);
      sprintf(buf, "%s/%s", dirs[i], lname);
      mtime = name_mtime(buf);
      if (mtime == mtime_missing)
        continue;
      if (best == nullptr || rank < best_vpath) {
        best = strcache_add(buf);
        best_vpath = rank;
        best_path = 0;
        if (mtime_ptr != nullptr)
          *mtime_ptr = mtime;
      }
    }
    free(lname);
  }

  free(patterns);
  return best;
}

// ---------------------------------------------------------------------------
// -t: bring a file's time up to date without running its recipe.

static enum update_status touch_error(const char *what, const char *name,
                                      int fd)
{
  // The message comes first because close could change errno. fd is -1 when nothing is open.
  perror_with_name(what, name);
  if (fd >= 0)
    close(fd);
  return us_failed;
}

// Returns us_success or us_failed. With -n it stops after the message and leaves the file as it
// is.
enum update_status touch_file(struct file *file)
{
  if (!run_silent)
    message(0, strlen(file->name), _("touch %s"), file->name);

  if (just_print_flag)
    return us_success;

  if (ar_name(file->name))
    return ar_touch(file->name) ? us_failed : us_success;

  int fd;
  // O_CREAT makes a missing file, which then goes through the steps for an empty one.
  EINTRLOOP(fd, open(file->name, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd < 0)
    return touch_error("touch: open: ", file->name, -1);

  struct stat st;
  int e;
  // The size is taken before the write below; afterwards an empty file could no longer be told
  // from one of a single byte.
  EINTRLOOP(e, fstat(fd, &st));
  if (e < 0)
    return touch_error("touch: fstat: ", file->name, fd);

  // Rewriting the first byte updates the time without changing the
  // contents; an empty file gets a byte that the truncation removes again.
  char buf = 'x';
  ssize_t r;
  // At the end of an empty file read returns 0 and leaves buf holding 'x', which is then written.
  EINTRLOOP(r, read(fd, &buf, 1));
  if (r < 0)
    return touch_error("touch: read: ", file->name, fd);
  off_t o;
  // Back to the start, so that the write replaces the byte just read instead of the second one.
  EINTRLOOP(o, lseek(fd, 0L, SEEK_SET));
  if (o < 0)
    return touch_error("touch: lseek: ", file->name, fd);
  EINTRLOOP(r, write(fd, &buf, 1));
  if (r < 0)
    return touch_error("touch: write: ", file->name, fd);

  if (st.st_size == 0) {
    close(fd);
    // Opening with O_TRUNC removes the byte again, so an empty file ends up empty with a new time.
    EINTRLOOP(fd, open(file->name, O_RDWR | O_TRUNC | O_CLOEXEC, 0666));
    if (fd < 0)
      return touch_error("touch: open: ", file->name, -1);
  }
  close(fd);
  return us_success;
}
