// Modification times taken ahead: what is kept for present, missing and
// failing names, a result given once and to its interned name only, every
// result dropped once anything may have changed, and which file records a
// large graph has stat'd ahead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filedef.h"
#include "job.h"
#include "makeint.h"
#include "prefetch.h"

#include "test_support.h"

namespace {

struct PrefetchTest : ScratchDirTest {
  void SetUp() override
  {
    zeb_test_reset();
    make_root("prefetchtest");
  }
  void TearDown() override
  {
    mtime_ahead_drop();
    remove_root();
  }

  // An interned name under root, whose file has the time given (sec < 0:
  // no file).
  const char *name(const std::string &rel, long sec = -1, long nsec = 0)
  {
    std::string p = path(rel);
    if (sec >= 0) {
      touch(rel);
      struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
      EXPECT_EQ(0, utimensat(AT_FDCWD, p.c_str(), ts, 0));
    }
    return strcache_add(p.c_str());
  }

  static enum mtime_ahead take(const char *n, time_t *sec = nullptr,
                               long *nsec = nullptr)
  {
    time_t s = -1;
    long ns = -1;
    enum mtime_ahead r = mtime_ahead_take(n, &s, &ns);
    if (sec != nullptr)
      *sec = s;
    if (nsec != nullptr)
      *nsec = ns;
    return r;
  }
};

TEST_F(PrefetchTest, KeepsTimesAndMissingNamesAndGivesEachOnce)
{
  mkdir_("d");
  const char *a = name("d/a", 1000000007, 123456789);
  const char *gone = name("d/gone");
  const char *under_file = name("d/a/x"); // ENOTDIR
  ASSERT_EQ(0, symlink("loop", path("loop").c_str()));
  const char *loop = name("loop"); // ELOOP: left to the walk
  // A time the result word cannot hold is left to the walk too.
  const char *far = name("far", 8589934597L);
  struct stat st;
  ASSERT_EQ(0, stat(far, &st));
  const char *names[] = {a, gone, under_file, loop, far, a};
  EXPECT_EQ(4u, mtime_ahead_names(names, 6, 4));
  EXPECT_EQ(st.st_mtim.tv_sec >= 8589934592L ? 3u : 4u, mtime_ahead_kept());
  if (st.st_mtim.tv_sec >= 8589934592L) {
    EXPECT_EQ(ahead_none, take(far));
  }

  // The same text at another address is not the interned name.
  std::string copy = a;
  EXPECT_EQ(ahead_none, take(copy.c_str()));
  EXPECT_EQ(ahead_none, take(loop));

  time_t sec;
  long nsec;
  EXPECT_EQ(ahead_present, take(a, &sec, &nsec));
  EXPECT_EQ(1000000007, sec);
  EXPECT_EQ(123456789, nsec);
  EXPECT_EQ(ahead_none, take(a));
  EXPECT_EQ(ahead_missing, take(gone));
  EXPECT_EQ(ahead_none, take(gone));
  EXPECT_EQ(1u, mtime_ahead_kept());
  EXPECT_EQ(ahead_missing, take(under_file));
  if (st.st_mtim.tv_sec < 8589934592L) {
    EXPECT_EQ(ahead_present, take(far));
  }
  EXPECT_EQ(0u, mtime_ahead_kept());
}

TEST_F(PrefetchTest, ManyNamesOverEveryThread)
{
  std::vector<const char *> names;
  for (int i = 0; i < 5000; ++i)
    names.push_back(name("f" + std::to_string(i), i % 3 == 0 ? -1 : 2000000 + i,
                         i));
  unsigned int used = mtime_ahead_names(names.data(), names.size(), 8);
  EXPECT_GE(used, 1u);
  EXPECT_LE(used, 8u);
  EXPECT_EQ(names.size(), mtime_ahead_kept());
  for (int i = 4999; i >= 0; --i) {
    time_t sec;
    long nsec;
    enum mtime_ahead r = take(names[i], &sec, &nsec);
    if (i % 3 == 0) {
      EXPECT_EQ(ahead_missing, r) << i;
    } else {
      ASSERT_EQ(ahead_present, r) << i;
      EXPECT_EQ(2000000 + i, sec);
      EXPECT_EQ(i, nsec);
    }
  }
  EXPECT_EQ(0u, mtime_ahead_kept());
}

// Each way the world may have changed drops every result, for good.
TEST_F(PrefetchTest, AnythingThatMayChangeFilesDropsEveryResult)
{
  struct child fake;
  struct {
    const char *what;
    void (*change)();
    void (*undo)();
  } cases[] = {
      {"a child ended", [] { ++command_count; }, [] {}},
      {"foreign code ran", [] { dir_foreign_code_ran(); }, [] {}},
      {"a child is running", nullptr, [] { children = nullptr; }},
  };
  for (auto &c : cases) {
    const char *a = name("a", 5000);
    const char *b = name("b", 6000);
    const char *names[] = {a, b};
    mtime_ahead_names(names, 2, 2);
    EXPECT_EQ(ahead_present, take(a)) << c.what;
    if (c.change != nullptr)
      c.change();
    else
      children = &fake;
    EXPECT_EQ(ahead_none, take(b)) << c.what;
    c.undo();
    EXPECT_EQ(0u, mtime_ahead_kept()) << c.what;
    EXPECT_EQ(ahead_none, take(b)) << c.what;
  }
}

TEST_F(PrefetchTest, LargeGraphOfPlainFileRecords)
{
  std::vector<const char *> plain;
  auto enter_plain = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const char *n = name("s" + std::to_string(i), 3000 + i);
      enter_file(n);
      plain.push_back(n);
    }
  };
  enter_plain(0, (int)ahead_threshold - 4);
  struct file *phony = enter_file(name("phony", 7000));
  phony->phony = 1;
  struct file *old = enter_file(name("old", 7000));
  old->last_mtime = mtime_very_old;
  struct file *member = enter_file(name("lib.a(m.o)"));
  struct file *missing = enter_file(name("missing"));

  // Too few records: nothing is taken ahead.
  mtime_ahead_goals();
  EXPECT_EQ(0u, mtime_ahead_kept());

  enter_plain((int)ahead_threshold - 4, (int)ahead_threshold + 500);
  mtime_ahead_goals();
  EXPECT_EQ(plain.size() + 1, mtime_ahead_kept());
  EXPECT_EQ(ahead_none, take(phony->name));
  EXPECT_EQ(ahead_none, take(old->name));
  EXPECT_EQ(ahead_none, take(member->name));
  EXPECT_EQ(ahead_missing, take(missing->name));
  time_t sec;
  EXPECT_EQ(ahead_present, take(plain[17], &sec));
  EXPECT_EQ(3017, sec);

  // With -L the walk follows links itself, and -t writes as it goes.
  for (int *flag : {&check_symlink_flag, &touch_flag}) {
    *flag = 1;
    mtime_ahead_goals();
    *flag = 0;
    EXPECT_EQ(0u, mtime_ahead_kept());
  }
}

} // namespace
