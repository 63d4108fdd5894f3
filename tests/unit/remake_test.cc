// Unit tests of the update engine: modification times as the engine reads
// and sets them, and the goal loop while makefiles are rebuilt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <string>

#include "file_fixture.h"

// ---------------------------------------------------------------------------
// Modification times (the update engine's side of the records).

namespace
{

// Both kinds of tests on file times share this fixture: some write real files at a chosen age and
// read them back through name_mtime or f_mtime, others let touch_file change them. Names are
// relative, so files land in the current directory.
struct MtimeTest : IntermediateTest {
  // Create name with a modification time offset seconds from now.
  static void create_at(const char *name, double offset)
  {
    // Mode "w" also truncates, so a file made here is always empty; TouchKeepsContentsAndEmptiness
    // relies on that.
    FILE *fp = fopen(name, "w");
    fclose(fp);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double t = now.tv_sec + now.tv_nsec / 1e9 + offset;
    struct timespec ts[2];
    // Splits the sum into whole seconds and a fraction, for access and modification time alike: a
    // clock of 100.25 with offset 5.5 gives 105.75, stored as 105 s and 750000000 ns.
    ts[0].tv_sec = ts[1].tv_sec = (time_t)t;
    ts[0].tv_nsec = ts[1].tv_nsec = (long)((t - (double)(time_t)t) * 1e9);
    ASSERT_EQ(0, utimensat(AT_FDCWD, name, ts, 0));
  }
};

// Each case ages two files into the future but expects one warning, which names the first file
// read.
TEST_F(MtimeTest, FutureTimesAreReportedOnceWithTheirDistance)
{
  struct case_ {
    double offset;
    const char *shown;
  };
  // The distance shown is the time set less the time the make took since:
  // a loaded machine that holds the test up between the two for longer than
  // the rounding leaves room for would change the text, so an attempt held
  // up that long is made again.
  const double slack = 0.04;
  // The first case has the least room: 5.5 less 0.04 is 5.46 and still prints as 5.5, while
  // anything under 5.45 would print as 5.4. 99.7 rounds to 100 at two digits, hence the exponent
  // form.
  const case_ cases[] = {{5.5, "5.5"}, {99.7, "1e+02"}, {3600.5, "3600"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    std::string shown;
    struct file *f = nullptr;
    double took = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The flag and the file records outlive an attempt. Left set, the flag would suppress the
      // warning, and a remembered time would keep the new file from being read.
      clock_skew_detected = 0;
      hash_free(&files, 0);
      files_reset();
      struct timespec t0, t1;
      // The monotonic clock is unaffected by changes to the wall clock, and the span includes both
      // file creations, so it is never shorter than the delay that matters.
      clock_gettime(CLOCK_MONOTONIC, &t0);
      create_at("future", c.offset);
      create_at("future2", c.offset);
      testing::internal::CaptureStderr();
      f = enter("future");
      f_mtime(f, 0);
      // A second future file must add nothing to the captured text.
      f_mtime(enter("future2"), 0);
      shown = testing::internal::GetCapturedStderr();
      clock_gettime(CLOCK_MONOTONIC, &t1);
      took = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
      if (took < slack)
        break;
    }
    // Tells a loop that ran out of attempts from one that ended by the break.
    ASSERT_LT(took, slack) << "never ran without being held up";
    EXPECT_EQ(
        std::string("make: Warning: File 'future' has modification time ") +
            c.shown + " s in the future\n",
        shown);
    EXPECT_EQ(1, clock_skew_detected);
    // The future time is still recorded as a real time, not as a special value.
    EXPECT_TRUE(is_ordinary_mtime(f->last_mtime));
  }
}

TEST_F(MtimeTest, MissingFilesAndDanglingLinks)
{
  EXPECT_EQ(mtime_missing, name_mtime("nosuch"));
  EXPECT_EQ(mtime_missing, name_mtime("nosuch/deeper"));
  ASSERT_EQ(0, symlink("nowhere", "dangling"));
  EXPECT_EQ(mtime_missing, name_mtime("dangling"));
  // From here the link's own time counts, so a link without a target is no longer missing.
  check_symlink_flag = 1;
  EXPECT_TRUE(is_ordinary_mtime(name_mtime("dangling")));
}

TEST_F(MtimeTest, SymlinkNewerThanTargetCountsUnderL)
{
  // The target is put well in the past so that the link, created now, is clearly newer.
  create_at("real", -1000);
  ASSERT_EQ(0, symlink("real", "link"));
  file_timestamp real = name_mtime("real");
  EXPECT_EQ(real, name_mtime("link"));
  check_symlink_flag = 1;
  EXPECT_GT(name_mtime("link"), real);
}

// Only a file found on disk loses its intermediate mark; a missing one keeps it.
TEST_F(MtimeTest, StoredTimeClearsIntermediateOfExistingFile)
{
  create_at("pre", -10);
  struct file *f = enter("pre");
  f->intermediate = 1;
  file_timestamp t = f_mtime(f, 0);
  EXPECT_EQ(t, f->last_mtime);
  EXPECT_EQ(0u, f->intermediate);

  struct file *g = enter("absent");
  g->intermediate = 1;
  EXPECT_EQ(mtime_missing, f_mtime(g, 0));
  EXPECT_EQ(1u, g->intermediate);
}

TEST_F(MtimeTest, TouchKeepsContentsAndEmptiness)
{
  FILE *fp = fopen("full", "w");
  fputs("hello", fp);
  fclose(fp);
  // An old time makes the change visible: after the touch the time must be later although the size
  // stays 0.
  create_at("empty", -100);
  file_timestamp before = name_mtime("empty");
  testing::internal::CaptureStdout();
  EXPECT_EQ(us_success, touch_file(enter("full")));
  EXPECT_EQ(us_success, touch_file(enter("empty")));
  EXPECT_EQ(us_success, touch_file(enter("new")));
  EXPECT_EQ("touch full\ntouch empty\ntouch new\n",
            testing::internal::GetCapturedStdout());
  struct stat st;
  ASSERT_EQ(0, stat("full", &st));
  EXPECT_EQ(5, st.st_size);
  ASSERT_EQ(0, stat("empty", &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_GT(name_mtime("empty"), before);
  EXPECT_TRUE(exists("new"));

  // Silences the echoed command only; the error must still reach stderr.
  run_silent = 1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(us_failed, touch_file(enter("nodir/x")));
  EXPECT_EQ("make: touch: open: nodir/x: No such file or directory\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

} // namespace

// ---------------------------------------------------------------------------
// The goal loop while makefiles are rebuilt.

namespace
{

struct GoalTest : IntermediateTest {
  // Wraps one file as a goal for update_goal_chain; flags carry the rm_ bits for a makefile, or 0
  // for an ordinary goal.
  static struct goaldep *goal(struct file *f, unsigned int flags)
  {
    struct goaldep *g = alloc_goaldep();
    g->file = f;
    g->flags = flags;
    return g;
  }
};

TEST_F(GoalTest, OptionalMakefileFailsSilentlyAndOwesItsDiagnostic)
{
  struct file *inc = enter("inc.mk");
  struct goaldep *mk = goal(inc, rm_included | rm_dontcare);
  mk->error = ENOENT;

  rebuilding_makefiles = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(us_failed, update_goal_chain(mk));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  rebuilding_makefiles = 0;
  EXPECT_EQ(1u, inc->updated);
  // no_diag records that the failure was never reported, which is what lets the second run below
  // print it.
  EXPECT_EQ(1u, inc->no_diag);
  EXPECT_EQ(0u, inc->dontcare);

  // Needed again as an ordinary prerequisite, the owed message comes out.
  struct file *all = enter("all");
  all->is_target = 1;
  all->deps = deps_of({"inc.mk"});
  // Without this flag make stops at the first error with a fatal message; with it the call returns
  // and the "not remade" line follows.
  keep_going_flag = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(us_failed, update_goal_chain(goal(all, 0)));
  EXPECT_EQ("make: *** No rule to make target 'inc.mk', needed by 'all'.\n"
            "make: Target 'all' not remade because of errors.\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(0u, inc->no_diag);
}

TEST_F(GoalTest, IncludedMakefileErrorIsShownWithTheNoRuleMessage)
{
  struct file *inc = enter("inc.mk");
  struct goaldep *mk = goal(inc, rm_included);
  // Stands for the failure met when the makefile was read. It is printed with the location set
  // below, ahead of the no-rule message.
  mk->error = ENOENT;
  mk->floc.filenm = "Makefile";
  mk->floc.lineno = 4;
  rebuilding_makefiles = 1;
  keep_going_flag = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(us_failed, update_goal_chain(mk));
  EXPECT_EQ("Makefile:4: inc.mk: No such file or directory\n"
            "make: *** No rule to make target 'inc.mk'.\n",
            testing::internal::GetCapturedStderr());
  // The saved error is cleared once shown.
  EXPECT_EQ(0, mk->error);
}

TEST_F(GoalTest, UpToDateMessagesNameTheGoal)
{
  FILE *fp = fopen("have", "w");
  fclose(fp);
  struct file *have = enter("have");
  struct file *all = enter("all");
  // Marks 'all' as having a rule. It has no recipe and no file, and would otherwise fail for want
  // of a rule.
  all->is_target = 1;
  all->deps = deps_of({"have"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(us_none, update_goal_chain(goal(all, 0)));
  // 'have' was already checked as a prerequisite of 'all', yet as a goal it still gets its own
  // message.
  EXPECT_EQ(us_none, update_goal_chain(goal(have, 0)));
  EXPECT_EQ("make: Nothing to be done for 'all'.\n"
            "make: Nothing to be done for 'have'.\n",
            testing::internal::GetCapturedStdout());
}

} // namespace
