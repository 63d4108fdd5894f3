// Unit tests of the target database: time-stamp encoding and printing,
// name normalisation, double-colon chains, merging and renaming of records,
// prerequisite binding, intermediate-file removal, snapping and the files
// part of the data-base dump.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_fixture.h"

namespace
{

// ---------------------------------------------------------------------------
// Time stamps.

TEST_F(FileTest, TimestampEncodingOrdersTimes)
{
  struct case_ {
    long long s;
    long ns;
    file_timestamp want;
  };
  // The rows follow seconds times 2^30, plus nanoseconds, plus 3. So 0 s gives the smallest
  // ordinary stamp, 0 s and 1 ns gives 4, and the values below 3 are left for special stamps.
  const case_ cases[] = {
      {0, 0, mtime_min_ordinary},
      {0, 1, 4},
      {1, 0, (1ull << 30) + 3},
      {1, 999999999, (1ull << 30) + 999999999 + 3},
      {17179869183ll, 999999999, mtime_max_ordinary},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, file_timestamp_cons("f", (time_t)c.s, c.ns));
    // A time in range must not print the clamping message, even at either end.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
  }
  // The last row worked out: (2^34 - 1) * 2^30 + 999999999 + 3, which still fits in 64 bits
  // without wrapping.
  EXPECT_EQ(18446744073635809794ull, mtime_max_ordinary);
  // 2^30 is more than 10^9, so the nanoseconds cannot spill into the next second, and comparing
  // two stamps as integers compares the times.
  EXPECT_LT(file_timestamp_cons("f", 5, 999999999),
            file_timestamp_cons("f", 6, 0));
}

TEST_F(FileTest, TimestampOutOfRangeIsClampedWithMessage)
{
  struct case_ {
    const char *fname;
    long long s;
    long ns;
    file_timestamp want;
    const char *msg;
  };
  // 17179869184 is 2^34, one second past the largest that can be held. A negative nanosecond count
  // is out of range as well, and a null file name is printed as "Current time".
  const case_ cases[] = {
      // Before 1970 is older than anything, not newer.
      {"x", -1, 0, mtime_min_ordinary,
       "make: x: Timestamp out of range; substituting 1970-01-01 "
       "00:00:00\n"},
      {"x", -315619200, 5, mtime_min_ordinary,
       "make: x: Timestamp out of range; substituting 1970-01-01 "
       "00:00:00\n"},
      {"x", 17179869184ll, 0, mtime_max_ordinary,
       "make: x: Timestamp out of range; substituting 2514-05-30 "
       "01:53:03.999999999\n"},
      {nullptr, 0, -1, mtime_min_ordinary,
       "make: Current time: Timestamp out of range; substituting 1970-01-01 "
       "00:00:00\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, file_timestamp_cons(c.fname, (time_t)c.s, c.ns));
    EXPECT_EQ(c.msg, testing::internal::GetCapturedStderr());
  }
}

TEST_F(FileTest, TimestampPrintingDropsTrailingZeros)
{
  struct case_ {
    long long s;
    long ns;
    const char *want;
  };
  // A fraction loses its trailing zeros, and a zero fraction loses the point too. 90061 seconds
  // are 86400 + 3661, one day plus 01:01:01.
  const case_ cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {0, 120000000, "1970-01-01 00:00:00.12"},
      {0, 500000000, "1970-01-01 00:00:00.5"},
      {90061, 1, "1970-01-02 01:01:01.000000001"},
      {1700000000, 123456789, "2023-11-14 22:13:20.123456789"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    // One byte more than the length bound, for the terminator.
    char buf[FILE_TIMESTAMP_PRINT_LEN_BOUND + 1];
    file_timestamp_sprintf(buf, file_timestamp_cons("f", (time_t)c.s, c.ns));
    EXPECT_STREQ(c.want, buf);
  }
}

TEST_F(FileTest, CurrentTimeIsOrdinaryWithResolution)
{
  int resolution = 0;
  file_timestamp now = file_timestamp_now(&resolution);
  EXPECT_TRUE(is_ordinary_mtime(now));
  EXPECT_EQ(1, resolution);
  time_t t = time(nullptr);
  // The stamp was taken before t, so it should not be ahead of it; one second of difference
  // between the two clocks is allowed. A stamp that lags is not caught here.
  EXPECT_LE((long long)FILE_TIMESTAMP_S(now) - (long long)t, 1);
}

// ---------------------------------------------------------------------------
// Names and records.

TEST_F(FileTest, LookupNormalisesLeadingDotSlash)
{
  struct file *bare = enter("a");
  // "./" and "." get records of their own, so the rows below can tell the two apart.
  struct file *dotslash = enter("./");
  struct file *dot = enter(".");
  struct case_ {
    const char *name;
    struct file *want;
  };
  // A leading "./" is dropped with the slashes after it, as often as it occurs: "././/a" becomes
  // "./" + "/a" and then "a". When nothing would be left, the name stays "./". The last two rows
  // show that other dots in a path do not lead to the record for "a".
  const case_ cases[] = {
      {"a", bare},         {"./a", bare},     {".//a", bare},
      {"././/a", bare},    {"./", dotslash},  {".//", dotslash},
      {"././/", dotslash}, {".", dot},        {"./.", dot},
      {"b/./a", nullptr},  {"../a", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, lookup_file(c.name));
  }
}

TEST_F(FileTest, EnterReturnsTheSingleColonRecord)
{
  struct file *f = enter("t");
  EXPECT_EQ(us_none, f->update_status);
  EXPECT_STREQ("t", f->name);
  EXPECT_EQ(f->name, f->hname);
  // Entering a name again returns the same record but clears the builtin mark.
  f->builtin = 1;
  EXPECT_EQ(f, enter("t"));
  EXPECT_EQ(0u, f->builtin);
}

TEST_F(FileTest, DoubleColonEntriesFormAChain)
{
  struct file *head = enter("dc");
  // A head that points to itself marks the name as double-colon. From then on enter_file makes a
  // new record for the name instead of returning the old one.
  head->double_colon = head;
  struct file *second = enter("dc");
  struct file *third = enter("dc");
  ASSERT_NE(head, second);
  ASSERT_NE(second, third);
  EXPECT_EQ(head, second->double_colon);
  EXPECT_EQ(head, third->double_colon);
  // Despite its name, prev leads from an older entry to the next newer one, and is null at the
  // newest.
  EXPECT_EQ(second, head->prev);
  EXPECT_EQ(third, second->prev);
  EXPECT_EQ(nullptr, third->prev);
  // Each further rule goes at the end of the chain.
  struct file *fourth = enter("dc");
  EXPECT_EQ(fourth, third->prev);
  EXPECT_EQ(nullptr, fourth->prev);
  EXPECT_EQ(second, head->prev);
  // The table holds only the head; the other entries are reached through it.
  EXPECT_EQ(head, lookup_file("dc"));
  EXPECT_EQ(head, chain_head(third));
}

TEST_F(FileTest, RehashMovesTheRecordAndKeepsItsName)
{
  struct file *f = enter("x.c");
  const char *found = strcache_add("src/x.c");
  // Nothing is filed under the new name yet, so the record itself moves. Only hname, the name it
  // is filed under, changes, and name still says "x.c". rename_file below changes name as well.
  rehash_file(f, found);
  EXPECT_EQ(nullptr, lookup_file("x.c"));
  EXPECT_EQ(f, lookup_file("src/x.c"));
  EXPECT_STREQ("x.c", f->name);
  EXPECT_EQ(found, f->hname);
  EXPECT_EQ(0u, f->merged);
  EXPECT_EQ(f, file_live(f));

  struct file *g = enter("y.c");
  rename_file(g, strcache_add("src/y.c"));
  EXPECT_STREQ("src/y.c", g->name);
  EXPECT_EQ(g, lookup_file("src/y.c"));
}

TEST_F(FileTest, MergeKeepsTheExistingRecipeAndReportsTheConflict)
{
  // The name "b" is already taken by another record, so this rehash has to merge the two, unlike
  // the plain move in the test above.
  struct file *from = enter("a");
  struct file *to = enter("b");
  from->cmds = recipe("Makefile", 3);
  to->cmds = recipe("Makefile", 7);
  from->deps = deps_of({"p"});
  to->deps = deps_of({"q"});
  // The two records disagree about the time; the later one, 200 against 100, must win whichever
  // side it comes from.
  from->last_mtime = file_timestamp_cons("a", 200, 0);
  to->last_mtime = file_timestamp_cons("b", 100, 0);
  from->mtime_before_update = mtime_missing;
  // The marks follow two rules. precious and phony survive although only "a" has them.
  // intermediate and dontcare, also set on "a" alone, are lost, and so is builtin, which only "b"
  // has.
  from->precious = 1;
  from->phony = 1;
  from->intermediate = 1;
  from->dontcare = 1;
  to->builtin = 1;
  // Remembered before the merge, to show that "b" keeps its own recipe object and not just an
  // equal one.
  struct commands *kept = to->cmds;

  testing::internal::CaptureStderr();
  rehash_file(from, strcache_add("b"));
  EXPECT_EQ("Makefile:3: Recipe was specified for file 'a' at Makefile:7,\n"
            "Makefile:3: but 'a' is now considered the same file as 'b'.\n"
            "Makefile:3: Recipe for 'a' will be ignored in favor of the one "
            "for 'b'.\n",
            testing::internal::GetCapturedStderr());

  // The old record is not freed but forwards to the new one. Pointers to it held elsewhere still
  // reach the live record through file_live.
  EXPECT_EQ(1u, from->merged);
  EXPECT_EQ(to, merged_into(from));
  EXPECT_EQ(to, file_live(from));
  EXPECT_EQ(kept, to->cmds);
  // The prerequisites of the surviving record come first, and those of the merged one follow.
  EXPECT_EQ((std::vector<std::string>{"q", "p"}), names(to->deps));
  EXPECT_EQ(file_timestamp_cons("a", 200, 0), to->last_mtime);
  EXPECT_EQ(mtime_missing, to->mtime_before_update);
  EXPECT_EQ(1u, to->precious);
  EXPECT_EQ(1u, to->phony);
  EXPECT_EQ(0u, to->intermediate);
  EXPECT_EQ(0u, to->dontcare);
  EXPECT_EQ(0u, to->builtin);
  EXPECT_EQ(nullptr, lookup_file("a"));
}

TEST_F(FileTest, MergeOfAnImplicitRecipeNamesTheSearch)
{
  struct file *from = enter("a");
  struct file *to = enter("b");
  from->cmds = recipe("Makefile", 3);
  // A recipe without a file name has no makefile location to quote, so the message speaks of the
  // implicit rule search instead.
  to->cmds = recipe(nullptr, 0);
  testing::internal::CaptureStderr();
  rehash_file(from, strcache_add("b"));
  std::string err = testing::internal::GetCapturedStderr();
  // Position 0 means that the output starts with this text; the lines after it are not checked.
  EXPECT_EQ(0u, err.find("Makefile:3: Recipe for file 'a' was found by "
                         "implicit rule search,\n"))
      << err;
}

TEST_F(FileTest, MergeTakesARecipeWhenTheTargetHasNone)
{
  struct file *from = enter("a");
  struct file *to = enter("b");
  from->cmds = recipe("Makefile", 3);
  testing::internal::CaptureStderr();
  rehash_file(from, strcache_add("b"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // The recipe is passed on by pointer, so both records now refer to the same one.
  EXPECT_EQ(from->cmds, to->cmds);
}

TEST_F(FileTest, MergingSingleColonIntoDoubleColonIsFatal)
{
  // The clash is fatal only between two real rules, so both records are marked as targets first.
  // The rehash runs in a child process, and the records here stay unmerged.
  struct file *from = enter("a");
  from->is_target = 1;
  struct file *to = enter("b");
  to->double_colon = to;
  to->is_target = 1;
  EXPECT_EXIT(rehash_file(from, strcache_add("b")), testing::ExitedWithCode(2),
              "can't rename single-colon 'a' to double-colon 'b'");
}

TEST_F(FileTest, MergingDoubleColonIntoSingleColonTargetIsFatal)
{
  struct file *from = enter("a");
  // The mirror image of the test above: the double-colon record is the one being renamed, and the
  // two names change places in the message.
  from->double_colon = from;
  from->is_target = 1;
  struct file *to = enter("b");
  to->is_target = 1;
  EXPECT_EXIT(rehash_file(from, strcache_add("b")), testing::ExitedWithCode(2),
              "can't rename double-colon 'a' to single-colon 'b'");
}

TEST_F(FileTest, CommandStateRaisesPeersOnly)
{
  struct file *f = enter("g1");
  struct file *p = enter("g2");
  struct file *q = enter("g3");
  // This peer is already past the running state. Setting cs_running on f must raise g2 from its
  // initial state but must not pull g3 back.
  q->command_state = cs_finished;
  // g1, g2 and g3 come from one recipe, so a state set on g1 is passed on to the other two.
  set_file_also_make(f, deps_of({"g2", "g3"}));
  set_command_state(f, cs_running);
  EXPECT_EQ(cs_running, f->command_state);
  EXPECT_EQ(cs_running, p->command_state);
  EXPECT_EQ(cs_finished, q->command_state);
}

// ---------------------------------------------------------------------------
// Binding prerequisites.

// The stem is substituted into each name; a prerequisite that awaits the
// secondary expansion keeps it for $*, the others have no further use for
// it.
TEST_F(FileTest, StaticPatternPrerequisitesTakeTheStem)
{
  struct case_ {
    const char *stem;
    std::vector<const char *> in;
    std::vector<std::string> want;
  };
  // Only the first "%" of a name takes the stem, so "x%y%z" with stem s becomes "xsy%z". An empty
  // stem is still a stem: "a%b" becomes "ab", while "%" becomes an empty name and is dropped from
  // the chain.
  const case_ cases[] = {
      {"", {"%", "a%b", "plain"}, {"ab", "plain"}},
      {"s", {"%.c", "x%y%z", "%"}, {"s.c", "xsy%z", "s"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stem);
    struct dep *head = nullptr, **tail = &head;
    for (const char *n : c.in) {
      *tail = dep_on(n);
      tail = &(*tail)->next;
    }
    struct dep *deferred = dep_on("$(x)");
    // Marks a name that cannot be bound yet, because its references are expanded later. It goes
    // last, so the loop below can stop there.
    deferred->need_2nd_expansion = 1;
    *tail = deferred;
    const char *stem = strcache_add(c.stem);
    // The returned head must be used from here on: in the first row the original first entry is
    // the one dropped.
    struct dep *d = enter_prereqs(head, stem);
    std::vector<std::string> want = c.want;
    want.push_back("$(x)");
    EXPECT_EQ(want, names(d));
    for (struct dep *e = d; e != nullptr; e = e->next) {
      if (e == deferred) {
        EXPECT_EQ(nullptr, e->next);
        EXPECT_STREQ("$(x)", e->name);
        // Compares pointers, not text: the dep must hold the very stem that was passed in.
        EXPECT_EQ(stem, dep_stem(e));
        EXPECT_EQ(1u, e->staticpattern);
        break;
      }
      // Binding moves the name over to the file record, so name is null and file takes its place.
      EXPECT_EQ(nullptr, e->name);
      ASSERT_NE(nullptr, e->file);
      EXPECT_EQ(nullptr, dep_stem(e));
      EXPECT_EQ(0u, e->staticpattern);
      // Prerequisites made from a pattern do not mark their file as explicit; those written out in
      // full do, as the next test shows.
      EXPECT_EQ(0u, e->file->is_explicit);
    }
  }
}

TEST_F(FileTest, ExplicitPrerequisitesAreBoundAndMarked)
{
  struct dep *d = deps_of({"m", "n"});
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(lookup_file("m"), d->file);
  EXPECT_EQ(1u, d->file->is_explicit);
  EXPECT_EQ(nullptr, d->name);
  // An empty chain is valid input and stays empty.
  EXPECT_EQ(nullptr, enter_prereqs(nullptr, nullptr));
}

TEST_F(FileTest, SplitPrereqsSeparatesOrderOnlyAndWaits)
{
  // The parser takes a writable string, hence an array and not a literal. After the bar each name
  // is order-only, c as well as d. .WAIT is no prerequisite itself but sets wait_here on the name
  // that follows, here d.
  char text[] = "a b | c .WAIT d";
  struct dep *d = split_prereqs(text);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), names(d));
  std::vector<int> oo, waits;
  for (struct dep *e = d; e != nullptr; e = e->next) {
    oo.push_back(e->ignore_mtime);
    waits.push_back(e->wait_here);
  }
  EXPECT_EQ((std::vector<int>{0, 0, 1, 1}), oo);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), waits);

  // With nothing before the bar the list holds order-only names alone.
  char only[] = "| x";
  d = split_prereqs(only);
  EXPECT_EQ((std::vector<std::string>{"x"}), names(d));
  EXPECT_EQ(1u, d->ignore_mtime);
}

// Entering the names while they are parsed gives what parsing and then
// entering gives: the same records, flags, and records filed in the same
// order, since the order decides where the table puts them.
TEST_F(FileTest, SplitAndEnterIsSplitThenEnter)
{
  // Runs one of the two ways on the same text, returns the prerequisites as strings, and stores
  // the order of the table in filed.
  auto run = [](bool at_once, std::vector<std::string> *filed) {
    // Both runs must start from an empty table, or the records of the first would change where the
    // second files its own.
    files_reset();
    // This record exists before the parse. Being named as a prerequisite leaves its builtin mark
    // in place, unlike a call to enter_file for the same name.
    enter_file(strcache_add("b"))->builtin = 1;
    char text[] = "./a b c/ .WAIT d | e ./a .WAIT f";
    struct dep *d = at_once ? split_and_enter_prereqs(text)
                            : enter_prereqs(split_prereqs(text), nullptr);
    std::vector<std::string> out;
    for (; d != nullptr; d = d->next) {
      EXPECT_EQ(nullptr, d->name);
      EXPECT_EQ(d->file, lookup_file(d->file->name));
      // Packs the flags behind the name: "|" for order-only, "!" for a wait before it, "?" for a
      // file not marked explicit and "b" for builtin. So "bb" is file b with its builtin mark, and
      // "f|!" is order-only with a wait.
      out.push_back(std::string(d->file->name) + (d->ignore_mtime ? "|" : "") +
                    (d->wait_here ? "!" : "") +
                    (d->file->is_explicit ? "" : "?") + (d->file->builtin ? "b" : ""));
    }
    filed->clear();
    // Without a buffer to fill, hash_dump returns an allocated array that ends in a null pointer.
    // No comparison function is given, so the order is that of the table itself.
    struct file **all = (struct file **)hash_dump(&files, nullptr, nullptr);
    for (struct file **f = all; *f != nullptr; ++f)
      filed->push_back((*f)->name);
    free(all);
    return out;
  };
  std::vector<std::string> filed_once, filed_after;
  std::vector<std::string> once = run(true, &filed_once);
  // "./a" is filed as "a", and naming it again after the bar gives a second dep on the same
  // record. Repeats are not dropped at this stage.
  EXPECT_EQ((std::vector<std::string>{"a", "bb", "c/", "d!", "e|", "a|", "f|!"}), once);
  // This second run also fills filed_after, so the check of the filing order has to come after it.
  EXPECT_EQ(run(false, &filed_after), once);
  EXPECT_EQ(filed_after, filed_once);
}

// ---------------------------------------------------------------------------
// Removing intermediate files.

TEST_F(IntermediateTest, OnlyQualifyingFilesAreRemoved)
{
  // This record meets each condition. The next four each break a single one and must survive,
  // while "absent" qualifies but has no file, so it must not show up in the echoed command.
  made("gone", true);
  made("keep-precious", true)->precious = 1;
  made("keep-secondary", true)->secondary = 1;
  made("keep-goal", true)->cmd_target = 1;
  made("keep-untried", true)->update_status = us_none;
  made("absent", false);
  testing::internal::CaptureStdout();
  remove_intermediates(0);
  EXPECT_EQ("rm gone\n", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(exists("gone"));
  EXPECT_TRUE(exists("keep-precious"));
  EXPECT_TRUE(exists("keep-secondary"));
  EXPECT_TRUE(exists("keep-goal"));
  EXPECT_TRUE(exists("keep-untried"));
}

TEST_F(IntermediateTest, DryRunEchoesOnOneLineWithoutDeleting)
{
  made("i1", true);
  made("i2", true);
  just_print_flag = 1;
  testing::internal::CaptureStdout();
  remove_intermediates(0);
  std::string out = testing::internal::GetCapturedStdout();
  // The files come out in table order, which depends on the hash, so both orders are accepted.
  EXPECT_TRUE(out == "rm i1 i2\n" || out == "rm i2 i1\n") << out;
  EXPECT_TRUE(exists("i1"));
  EXPECT_TRUE(exists("i2"));
}

TEST_F(IntermediateTest, SilentDeletesWithoutEcho)
{
  made("i1", true);
  // Silence affects only the echo of the command, not the deletion.
  run_silent = 1;
  testing::internal::CaptureStdout();
  remove_intermediates(0);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(exists("i1"));
}

TEST_F(IntermediateTest, PreciousDontcareIsRemovedSilently)
{
  struct file *f = made("opt", true);
  // precious alone would keep the file, as in OnlyQualifyingFilesAreRemoved. Together with
  // dontcare it no longer does, and the file goes without an echo.
  f->precious = 1;
  f->dontcare = 1;
  testing::internal::CaptureStdout();
  remove_intermediates(0);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(exists("opt"));
}

TEST_F(IntermediateTest, SignalPathReportsEachFile)
{
  made("i1", true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The argument 1 selects the signal path: one message for each file on stderr, in place of the
  // joined "rm" line on stdout.
  remove_intermediates(1);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("make: *** Deleting intermediate file 'i1'\n",
            testing::internal::GetCapturedStderr());
  EXPECT_FALSE(exists("i1"));
}

TEST_F(IntermediateTest, NothingIsRemovedUnderQuestionTouchOrAllSecondary)
{
  made("i1", true);
  // The addresses let the loop raise one switch at a time. Each is lowered again before the next,
  // so each must block the removal on its own.
  int *switches[] = {&question_flag, &touch_flag, &all_secondary,
                     &no_intermediates};
  for (int *sw : switches) {
    *sw = 1;
    remove_intermediates(0);
    *sw = 0;
    EXPECT_TRUE(exists("i1"));
  }
}

// ---------------------------------------------------------------------------
// Snapping special targets.

TEST_F(FileTest, SnapMarksPhonyAndSerialisesNotParallelPrerequisites)
{
  struct file *phony = enter(".PHONY");
  phony->is_target = 1;
  // "clean" is known only as a prerequisite here and has no rule of its own.
  phony->deps = deps_of({"clean"});
  struct file *np = enter(".NOTPARALLEL");
  np->is_target = 1;
  // With prerequisites, .NOTPARALLEL serialises only the targets it names, so the global
  // not_parallel must stay 0.
  np->deps = deps_of({"t"});
  struct file *t = enter("t");
  t->is_target = 1;
  t->deps = deps_of({"x", "y", "z"});

  snap_deps();

  struct file *clean = lookup_file("clean");
  EXPECT_EQ(1u, clean->phony);
  // Being phony is enough to make the file a target. Both of its time stamps are set to missing,
  // so it counts as a file that does not exist.
  EXPECT_EQ(1u, clean->is_target);
  EXPECT_EQ(mtime_missing, clean->last_mtime);
  EXPECT_EQ(mtime_missing, clean->mtime_before_update);
  std::vector<int> waits;
  for (struct dep *d = t->deps; d != nullptr; d = d->next)
    waits.push_back(d->wait_here);
  // The first prerequisite has nothing before it to wait for; the others each wait for those ahead
  // of them.
  EXPECT_EQ((std::vector<int>{0, 1, 1}), waits);
  EXPECT_EQ(0, not_parallel);
  EXPECT_EQ(1, snapped_deps);
}

TEST_F(FileTest, SnapIgnoresSpecialTargetsThatAreOnlyPrerequisites)
{
  struct file *t = enter("t");
  t->is_target = 1;
  // This creates records for the two special names without making them targets, and entering
  // .SILENT once more does not change that. Neither switch may turn on.
  t->deps = deps_of({".IGNORE", ".SILENT"});
  struct file *s = enter(".SILENT");
  (void)s;
  snap_deps();
  EXPECT_EQ(0, ignore_errors_flag);
  EXPECT_EQ(0, run_silent);

  // Clears the global switches so that snap_deps can run again on the same database, this time
  // with both names as targets.
  switches_reset();
  enter(".SILENT")->is_target = 1;
  struct file *ig = lookup_file(".IGNORE");
  ig->is_target = 1;
  // A special target that lists prerequisites affects only those, so t gets LINE_NOERROR and the
  // global flag stays 0. .SILENT lists none and so sets run_silent for the whole run.
  ig->deps = deps_of({"t"});
  snap_deps();
  EXPECT_EQ(1, run_silent);
  EXPECT_EQ(0, ignore_errors_flag);
  EXPECT_EQ(LINE_NOERROR, (int)t->command_flags);
}

TEST_F(FileTest, SnapMarksIntermediateAndSecondary)
{
  enter(".INTERMEDIATE")->deps = deps_of({"i"});
  enter(".SECONDARY")->deps = deps_of({"s"});
  enter(".NOTINTERMEDIATE")->deps = deps_of({"n"});
  snap_deps();
  EXPECT_EQ(1u, lookup_file("i")->intermediate);
  EXPECT_EQ(0u, lookup_file("i")->secondary);
  // A secondary file is an intermediate one as well, but not the other way round, as "i" shows.
  EXPECT_EQ(1u, lookup_file("s")->intermediate);
  EXPECT_EQ(1u, lookup_file("s")->secondary);
  EXPECT_EQ(1u, lookup_file("n")->notintermediate);
  // The two global switches are for special targets that list nothing; here each has a
  // prerequisite.
  EXPECT_EQ(0, all_secondary);
  EXPECT_EQ(0, no_intermediates);
}

TEST_F(FileTest, SecondaryAndNotIntermediateWithoutPrerequisitesAreExclusive)
{
  // Without prerequisites each of the two would apply to all files, and the two demands contradict
  // each other.
  enter(".SECONDARY");
  enter(".NOTINTERMEDIATE");
  EXPECT_EXIT(snap_deps(), testing::ExitedWithCode(2),
              ".NOTINTERMEDIATE and .SECONDARY are mutually exclusive");
}

TEST_F(FileTest, IntermediateConflictsWithNotIntermediate)
{
  // Here the clash is over a single file that both lists name, so the message gives its name.
  enter(".NOTINTERMEDIATE")->deps = deps_of({"x"});
  enter(".INTERMEDIATE")->deps = deps_of({"x"});
  EXPECT_EXIT(snap_deps(), testing::ExitedWithCode(2),
              "x cannot be both .NOTINTERMEDIATE and .INTERMEDIATE");
}

TEST_F(FileTest, GlobalExtraPrereqsGoToEveryOtherTarget)
{
  // The last argument makes this a simple variable, and it is defined globally, for targets that
  // have no variables of their own.
  define_variable_cname(".EXTRA_PREREQS", "e", o_file, 0);
  struct file *t = enter("t");
  t->is_target = 1;
  t->deps = deps_of({"a"});
  struct file *e = enter("e");
  e->is_target = 1;
  struct file *own = enter("own");
  own->is_target = 1;
  // With a variable set of its own this target does not take the global value, even though it is a
  // target like t.
  initialize_file_variables(own, 1);
  struct file *plain = enter("plain");

  snap_deps();

  EXPECT_EQ((std::vector<std::string>{"a", "e"}), names(t->deps));
  // The extra prerequisite is added behind the written one and is marked so that automatic
  // variables leave it out.
  EXPECT_EQ(1u, t->deps->next->ignore_automatic_vars);
  // e is not made a prerequisite of itself, and "plain" gets nothing because it is not a target.
  EXPECT_EQ(nullptr, e->deps);
  EXPECT_EQ(nullptr, own->deps);
  EXPECT_EQ(nullptr, plain->deps);
}

TEST_F(FileTest, VerifyReportsNamesOutsideTheCache)
{
  struct file *f = enter("v");
  // A local array lies outside the string cache, whatever its text, and that is what the check
  // reports.
  char stem[] = "private";
  f->stem = stem;
  testing::internal::CaptureStderr();
  verify_file_data_base();
  EXPECT_EQ("make: v: Field 'stem' not cached: private\n",
            testing::internal::GetCapturedStderr());
  // The record stays in the table after this function returns, so it must not keep a pointer to
  // the local array.
  f->stem = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// The files part of the data-base dump.

namespace
{

struct DumpTest : FileTest {

  // The records printed by print_file_data_base, without the section header
  // and the table statistics that close it (whose collision counts depend on
  // every lookup made so far); those two are checked for shape here.
  static std::string records()
  {
    testing::internal::CaptureStdout();
    print_file_data_base();
    // Pushes out text still held by stdio, so that the capture holds the whole dump.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string head = "\n# Files\n";
    const std::string tail = "\n# files hash-table stats:\n# Load=";
    EXPECT_EQ(0u, out.find(head)) << out;
    // Searches from the end, because the closing statistics are the last thing in the section.
    size_t stats = out.rfind(tail);
    EXPECT_NE(std::string::npos, stats) << out;
    // Without the marker the subtraction below would work on npos. The failure is already
    // recorded, so the raw output is returned for the caller to show.
    if (stats == std::string::npos)
      return out;
    // The statistics line is the last line of the section.
    EXPECT_EQ(out.size() - 1, out.find('\n', stats + tail.size())) << out;
    return out.substr(head.size(), stats - head.size());
  }

  // Builds the chain but leaves out enter_prereqs. The deps keep their names, no file records are
  // made, and the dump has no extra entries.
  static struct dep *unbound(std::initializer_list<const char *> names)
  {
    struct dep *head = nullptr, **tail = &head;
    for (const char *n : names) {
      *tail = dep_on(n);
      tail = &(*tail)->next;
    }
    return head;
  }
};

TEST_F(DumpTest, EveryPropertyLineInItsPlace)
{
  struct file *f = enter("t.o");
  f->is_target = 1;
  // Names not bound to records keep the table down to this one file.
  f->deps = unbound({"a.c", "b.h"});
  // A wait is stored on the prerequisite that follows it, so the dump must print .WAIT in front of
  // b.h.
  f->deps->next->wait_here = 1;
  struct dep *oo = unbound({"dir", "stamp"});
  oo->ignore_mtime = oo->next->ignore_mtime = 1;
  oo->next->wait_here = 1;
  // The order-only names are linked on behind the normal ones; the dump prints a bar where the
  // flag first appears.
  f->deps->next->next = oo;
  f->precious = f->phony = f->cmd_target = f->dontcare = f->builtin = 1;
  f->tried_implicit = 1;
  f->stem = strcache_add("t");
  f->intermediate = f->notintermediate = f->secondary = 1;
  set_file_also_make(f, unbound({"t.h", "t.s"}));
  // One day plus 3661 seconds is 1970-01-02 01:01:01, and 120000000 ns prints as ".12".
  f->last_mtime = file_timestamp_cons("t.o", 86400 + 3661, 120000000);
  f->updated = 1;
  f->command_state = cs_finished;
  f->update_status = us_success;
  f->cmds = recipe("Makefile", 12);

  initialize_file_variables(f, 0);
  struct floc where = {"Makefile", 4, 0};
  define_variable_in_set("TV", 2, "x", o_file, 1, f->variables->set, &where);
  define_variable_in_set("@", 1, "t.o", o_automatic, 0, f->variables->set, nullptr);

  std::string out = records();
  // Fixes the order of the dump: target variables, the rule line, the marks, time and status, and
  // then the variable set. Two variables in 32 slots are 6.25 percent, printed as 6. The text
  // stops there because the collision counts that follow can vary.
  const std::string want_head =
      "\n"
      "# makefile (from 'Makefile', line 4)\n"
      "t.o: TV = x\n"
      "t.o: a.c .WAIT b.h | dir .WAIT stamp\n"
      "#  Precious file (prerequisite of .PRECIOUS).\n"
      "#  Phony target (prerequisite of .PHONY).\n"
      "#  Command line target.\n"
      "#  A default, MAKEFILES, or -include/sinclude makefile.\n"
      "#  Builtin rule\n"
      "#  Implicit rule search has been done.\n"
      "#  Implicit/static pattern stem: 't'\n"
      "#  File is an intermediate prerequisite.\n"
      "#  File is a prerequisite of .NOTINTERMEDIATE.\n"
      "#  File is secondary (prerequisite of .SECONDARY).\n"
      "#  Also makes: t.h t.s\n"
      "#  Last modified 1970-01-02 01:01:01.12\n"
      "#  File has been updated.\n"
      "#  Successfully updated.\n"
      "# automatic\n"
      "# @ := t.o\n"
      "# variable set hash-table stats:\n"
      "# Load=2/32=6%, ";
  EXPECT_EQ(0u, out.find(want_head)) << out;
  const std::string want_tail = "%\n#  recipe to execute (from 'Makefile', line 12):\n\techo\n";
  // Checked first, because the unsigned subtraction on the next line would wrap if the output were
  // shorter than the tail.
  ASSERT_GE(out.size(), want_tail.size());
  EXPECT_EQ(want_tail, out.substr(out.size() - want_tail.size())) << out;
}

TEST_F(DumpTest, TimeAndStatusLines)
{
  struct case_ {
    file_timestamp mtime;
    enum cmd_state state;
    enum update_status status;
    unsigned int updated;
    const char *want;
  };
  // The status line depends on the state first. A finished recipe reports its update_status, a
  // running one prints the BUG line whatever its status, and one that has not started prints
  // nothing. Adding 500000000 to the smallest ordinary stamp is half a second, shown as ".5".
  const case_ cases[] = {
      {mtime_unchecked, cs_not_started, us_none, 0,
       "#  Modification time never checked.\n#  File has not been updated.\n"},
      {mtime_missing, cs_finished, us_question, 1,
       "#  File does not exist.\n#  File has been updated.\n"
       "#  Needs to be updated (-q is set).\n"},
      {mtime_very_old, cs_finished, us_failed, 1,
       "#  File is very old.\n#  File has been updated.\n#  Failed to be updated.\n"},
      {mtime_min_ordinary, cs_deps_running, us_success, 0,
       "#  Last modified 1970-01-01 00:00:00\n#  File has not been updated.\n"
       "#  Dependencies recipe running (THIS IS A BUG).\n"},
      {mtime_min_ordinary + 500000000, cs_running, us_failed, 0,
       "#  Last modified 1970-01-01 00:00:00.5\n#  File has not been updated.\n"
       "#  Recipe currently running (THIS IS A BUG).\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    // Drops the record of the previous case, so that the dump holds exactly one entry.
    hash_free(&files, 0);
    files_reset();
    struct file *f = enter("x");
    f->is_target = 1;
    f->last_mtime = c.mtime;
    f->command_state = c.state;
    f->update_status = c.status;
    f->updated = c.updated;
    EXPECT_EQ(std::string("\nx:\n#  Implicit rule search has not been done.\n") + c.want,
              records());
  }
}

TEST_F(DumpTest, DoubleColonChainAndBuiltinRecords)
{
  struct file *first = enter("dc");
  first->double_colon = first;
  first->is_target = 1;
  first->cmds = recipe("Makefile", 1);
  struct file *second = enter("dc");
  second->is_target = 1;
  // p gets a record through this binding, so it appears in the dump too, as an entry that is not a
  // target.
  second->deps = deps_of({"p"});
  second->cmds = recipe("Makefile", 3);
  ASSERT_EQ(second, first->prev);

  std::string entry1 = "\ndc::\n#  Implicit rule search has not been done.\n"
                       "#  Modification time never checked.\n#  File has not been updated.\n"
                       "#  recipe to execute (from 'Makefile', line 1):\n\techo\n";
  std::string entry2 = "\ndc:: p\n#  Implicit rule search has not been done.\n"
                       "#  Modification time never checked.\n#  File has not been updated.\n"
                       "#  recipe to execute (from 'Makefile', line 3):\n\techo\n";
  std::string p = "\n# Not a target:\np:\n#  Implicit rule search has not been done.\n"
                  "#  Modification time never checked.\n#  File has not been updated.\n";
  std::string out = records();
  // The two rules must stand next to each other in the order they were entered. p may come before
  // or after them, since table order decides, so it is searched for separately.
  EXPECT_NE(std::string::npos, out.find(entry1 + entry2)) << out;
  EXPECT_NE(std::string::npos, out.find(p)) << out;
  // The three lengths add up to the whole output, which rules out any further entry or repeat.
  EXPECT_EQ(entry1.size() + entry2.size() + p.size(), out.size()) << out;

  // A built-in record, with its whole chain, is left out under -r.
  first->builtin = 1;
  std::string shown = records();
  EXPECT_NE(std::string::npos, shown.find("\ndc::\n#  Builtin rule\n")) << shown;
  no_builtin_rules_flag = 1;
  // Exact equality: with the chain gone, the record for p is all that is left.
  EXPECT_EQ(p, records());
}

TEST_F(DumpTest, RecipePrefixIsAnnouncedWhenItChanges)
{
  struct file *f = enter("gt");
  f->is_target = 1;
  f->cmds = recipe("Makefile", 2);
  // This differs from the tab in force so far, so the dump has to announce it before the record
  // that uses it.
  f->cmds->recipe_prefix = '>';
  const std::string body = "gt:\n#  Implicit rule search has not been done.\n"
                           "#  Modification time never checked.\n"
                           "#  File has not been updated.\n"
                           "#  recipe to execute (from 'Makefile', line 2):\n";
  EXPECT_EQ("\n.RECIPEPREFIX = >\n" + body + ">echo\n", records());
  // The dump leaves the new prefix in the global cmd_prefix. That is why the second dump below
  // prints no announcement, and why the order of these three dumps matters.
  EXPECT_EQ('>', cmd_prefix);
  // Already in force: no second announcement.
  EXPECT_EQ("\n" + body + ">echo\n", records());
  // Back to a tab: the announcement names no character.
  f->cmds->recipe_prefix = '\t';
  EXPECT_EQ("\n.RECIPEPREFIX = \n" + body + "\techo\n", records());
  EXPECT_EQ('\t', cmd_prefix);
}

} // namespace
