// Unit tests of the directory cache: lazy reading, invalidation by
// command_count, impossible marks, the stream limit, glob over the cache,
// the directories part of the data-base dump and stats from kept
// directory descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <vector>

#include "filedef.h"
#include "makeint.h"
#include "variable.h"

#include "test_support.h"

namespace {

struct DirTest : ScratchDirTest {
  void SetUp() override
  {
    zeb_test_reset();
    make_root("dirtest");
  }
  void TearDown() override
  {
    dir_reset();
    remove_root();
  }

  int exists(const std::string &rel) { return file_exists_p(path(rel).c_str()); }
  // Read root to the end by asking for a name that is not there.
  void read_root_fully() { EXPECT_EQ(0, exists("no-such-name")); }

  static unsigned int open_fds()
  {
    unsigned int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
      ++n;
    closedir(d);
    return n;
  }
};

TEST_F(DirTest, ExistenceAndSplitting)
{
  touch("a");
  mkdir_("sub");
  touch("sub/b");
  EXPECT_EQ(1, exists("a"));
  EXPECT_EQ(1, exists("sub/b"));
  EXPECT_EQ(0, exists("sub/a"));
  EXPECT_EQ(0, exists("nodir/a"));
  // A trailing slash asks whether the directory itself can be read.
  EXPECT_EQ(1, exists("sub/"));
  EXPECT_EQ(0, exists("nodir/"));
  // A directory part too long for the stack buffer.
  std::string longdir(250, 'l');
  mkdir_(longdir);
  touch(longdir + "/f");
  EXPECT_EQ(1, exists(longdir + "/f"));
  EXPECT_EQ(0, exists(longdir + "/g"));
  // A name at the root is asked of "/".
  EXPECT_EQ(1, file_exists_p("/tmp"));
  EXPECT_EQ(0, file_exists_p("/no-such-top-level-name"));
}

TEST_F(DirTest, CommandCountInvalidatesTheCache)
{
  touch("old");
  read_root_fully();
  touch("new");
  EXPECT_EQ(0, exists("new")) << "a fully read directory is not read again";
  ++command_count;
  EXPECT_EQ(1, exists("new"));
  EXPECT_EQ(1, exists("old"));

  // Removal is seen the same way.
  read_root_fully();
  ASSERT_EQ(0, remove(path("old").c_str()));
  EXPECT_EQ(1, exists("old"));
  ++command_count;
  EXPECT_EQ(0, exists("old"));
}

// After a command the view stays; each name asked about is settled on its
// own until that adds up to reading the directory, which then happens.
// Marks made since the command hold through that reading.
TEST_F(DirTest, ViewsOutliveCommands)
{
  // Views are kept only once the makefiles have been read.
  snapped_deps = 1;
  for (int i = 0; i < 40; ++i)
    touch("f" + std::to_string(i));
  read_root_fully();
  ++command_count;
  touch("new");
  ASSERT_EQ(0, remove(path("f3").c_str()));
  EXPECT_EQ(1, exists("new"));
  EXPECT_EQ(0, exists("f3"));
  EXPECT_EQ(1, exists("f4"));
  file_impossible(path("ghost").c_str());
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(0, exists("absent" + std::to_string(i)));
  touch("later");
  EXPECT_EQ(1, file_impossible_p(path("ghost").c_str()));
  EXPECT_EQ(0, exists("ghost"));
  EXPECT_EQ(1, exists("new"));
  EXPECT_EQ(0, exists("f3"));
  // The reading made on the way holds the files as they were then.
  EXPECT_EQ(0, exists("later"));
  ++command_count;
  EXPECT_EQ(0, file_impossible_p(path("ghost").c_str()));
  EXPECT_EQ(1, exists("later"));
  snapped_deps = 0;
}

// Marks on names too long for the short length field of a record: each is
// found again under its own name alone, also after the records' table grew.
TEST_F(DirTest, MarksOnVeryLongNames)
{
  const size_t lengths[] = {0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x10001};
  for (size_t len : lengths)
    file_impossible(path(std::string(len, 'n')).c_str());
  for (int i = 0; i < 300; ++i)
    file_impossible(path("grow" + std::to_string(i)).c_str());
  for (size_t len : lengths) {
    std::string name(len, 'n');
    EXPECT_EQ(1, file_impossible_p(path(name).c_str())) << len;
    name.back() = 'm';
    EXPECT_EQ(0, file_impossible_p(path(name).c_str())) << len;
  }
  EXPECT_EQ(0, file_impossible_p(path(std::string(0xFFFC, 'n')).c_str()));
  EXPECT_EQ(0, file_impossible_p(path(std::string(0x10002, 'n')).c_str()));
  EXPECT_EQ(1, file_impossible_p(path("grow299").c_str()));
}

// While the makefiles are read, a command makes the directory be read again
// at the next question, as the data-base dump's figures require.
TEST_F(DirTest, ViewsReadAgainWhileReading)
{
  touch("a");
  read_root_fully();
  ++command_count;
  touch("b");
  EXPECT_EQ(0, exists("none"));
  // A kept view would have settled "none" alone and not seen "b" yet.
  ASSERT_EQ(0, remove(path("b").c_str()));
  EXPECT_EQ(1, exists("b"));
}

// With the data-base dump on, a view is read again after a command, so the
// dump counts what the directory held when it was last asked about.
TEST_F(DirTest, DumpCountsTheLastReading)
{
  touch("a");
  read_root_fully();
  print_data_base_flag = 1;
  ++command_count;
  touch("b");
  touch("c");
  EXPECT_EQ(0, exists("none"));
  std::string out = zeb_capture_stdout(print_dir_data_base);
  print_data_base_flag = 0;
  EXPECT_NE(std::string::npos, out.find("): 5 files, no impossibilities.\n")) << out;
}

TEST_F(DirTest, NamesOfOneDirectoryShareContents)
{
  mkdir_("d");
  ASSERT_EQ(0, symlink("d", path("link").c_str()));
  EXPECT_EQ(0, exists("d/none"));
  touch("d/late");
  // The second name finds the contents already read under the first one.
  EXPECT_EQ(0, exists("link/late"));
  ++command_count;
  EXPECT_EQ(1, exists("link/late"));
}

TEST_F(DirTest, ImpossibleMarks)
{
  touch("real");
  EXPECT_EQ(0, file_impossible_p(path("ghost").c_str()));
  file_impossible(path("ghost").c_str());
  EXPECT_EQ(1, file_impossible_p(path("ghost").c_str()));
  EXPECT_EQ(0, exists("ghost"));

  // A mark on a name the directory really holds gives way when the
  // directory is read past it.
  file_impossible(path("real").c_str());
  EXPECT_EQ(1, file_impossible_p(path("real").c_str()));
  read_root_fully();
  EXPECT_EQ(0, file_impossible_p(path("real").c_str()));
  EXPECT_EQ(1, exists("real"));
  EXPECT_EQ(1, file_impossible_p(path("ghost").c_str()));

  // Re-reading after a command forgets the marks with everything else.
  ++command_count;
  EXPECT_EQ(0, file_impossible_p(path("ghost").c_str()));
}

TEST_F(DirTest, AtMostTenStreamsStayOpen)
{
  const int ndirs = 14;
  for (int i = 0; i < ndirs; ++i) {
    mkdir_("d" + std::to_string(i));
    touch("d" + std::to_string(i) + "/x");
  }
  unsigned int before = open_fds();
  for (int i = 0; i < ndirs; ++i)
    EXPECT_EQ(1, exists("d" + std::to_string(i) + "/x"));
  // Each lookup stops at the wanted name and keeps its stream, except the
  // ones that bring the count to ten, which are read through and closed.
  // The stats of the directories keep one descriptor of their parent.
  EXPECT_EQ(before + 9 + 1, open_fds());
  dir_reset();
  EXPECT_EQ(before, open_fds());
}

TEST_F(DirTest, GlobReadsThroughTheCache)
{
  touch("b.c");
  touch("a.c");
  touch("h.h");
  file_impossible(path("z.c").c_str());

  auto run = [&] {
    glob_t gl;
    memset(&gl, 0, sizeof gl);
    dir_setup_glob(&gl);
    std::vector<std::string> got;
    if (glob(path("*.c").c_str(), GLOB_ALTDIRFUNC, nullptr, &gl) == 0) {
      for (size_t i = 0; i < gl.gl_pathc; ++i)
        got.push_back(gl.gl_pathv[i] + root.size() + 1);
      globfree(&gl);
    }
    return got;
  };

  EXPECT_EQ((std::vector<std::string>{"a.c", "b.c"}), run());
  touch("c.c");
  EXPECT_EQ((std::vector<std::string>{"a.c", "b.c"}), run());
  ++command_count;
  EXPECT_EQ((std::vector<std::string>{"a.c", "b.c", "c.c"}), run());
}

// A directory read again after a command holds what it holds now, marks
// and all, laid out (in the order glob walks it) as a first reading would.
TEST_F(DirTest, ReadingAgainMatchesAFirstReading)
{
  for (int i = 0; i < 150; ++i)
    touch("f" + std::to_string(i));
  auto walk = [&] {
    glob_t gl;
    memset(&gl, 0, sizeof gl);
    dir_setup_glob(&gl);
    std::vector<std::string> got;
    if (glob(path("*").c_str(), GLOB_ALTDIRFUNC | GLOB_NOSORT, nullptr, &gl) == 0) {
      for (size_t i = 0; i < gl.gl_pathc; ++i)
        got.push_back(gl.gl_pathv[i] + root.size() + 1);
      globfree(&gl);
    }
    return got;
  };

  read_root_fully();
  for (int i = 0; i < 40; ++i)
    file_impossible(path("g" + std::to_string(i)).c_str());
  file_impossible(path("f7").c_str());
  EXPECT_EQ(1, file_impossible_p(path("g3").c_str()));
  ASSERT_EQ(0, remove(path("f5").c_str()));
  touch("g3");
  ++command_count;

  std::vector<std::string> again = walk();
  EXPECT_EQ(0, file_impossible_p(path("g3").c_str()));
  EXPECT_EQ(1, exists("g3"));
  EXPECT_EQ(0, file_impossible_p(path("g4").c_str()));
  EXPECT_EQ(0, file_impossible_p(path("f7").c_str()));
  EXPECT_EQ(1, exists("f7"));
  EXPECT_EQ(0, exists("f5"));

  dir_reset();
  EXPECT_EQ(again, walk());
  EXPECT_EQ(150u, again.size());
}

TEST_F(DirTest, DirectoryDump)
{
  touch("f1");
  touch("f2");
  mkdir_("part");
  touch("part/y");
  read_root_fully();
  file_impossible(path("ghost").c_str());
  EXPECT_EQ(1, exists("part/y"));
  EXPECT_EQ(0, exists("missing/x"));

  std::string out = zeb_capture_stdout(print_dir_data_base);
  struct stat st;
  ASSERT_EQ(0, stat(root.c_str(), &st));
  std::string full = "# " + root + " (device " + std::to_string((long)st.st_dev) +
                     ", inode " + std::to_string((long)st.st_ino) +
                     "): 5 files, 1 impossibilities.\n";
  EXPECT_NE(std::string::npos, out.find(full)) << out;
  EXPECT_NE(std::string::npos, out.find("# " + root + "/missing: could not be stat'd.\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find(" impossibilities so far.\n")) << out;
  EXPECT_EQ(0u, out.find("\n# Directories\n\n")) << out;
  // Total line: counts summed over the entries (root: 5 + 1; part: at least
  // the one file it was read up to) and the number of entries.
  EXPECT_NE(std::string::npos, out.find(" impossibilities in 3 directories.\n")) << out;
}

TEST_F(DirTest, DumpOfADirectoryThatCannotBeOpened)
{
  // A plain file can be stat'd but not opened as a directory.
  touch("plain");
  EXPECT_EQ(0, exists("plain/x"));
  EXPECT_EQ(0, exists("plain/"));
  struct stat st;
  ASSERT_EQ(0, stat(path("plain").c_str(), &st));
  std::string out = zeb_capture_stdout(print_dir_data_base);
  EXPECT_NE(std::string::npos,
            out.find("# " + path("plain") + " (device " + std::to_string((long)st.st_dev) +
                     ", inode " + std::to_string((long)st.st_ino) +
                     "): could not be opened.\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("\n# No files, no impossibilities in 1 directories.\n"))
      << out;
}

// What dir_stat gives for a name, to compare with stat.
struct StatOutcome {
  int r, err;
  dev_t dev;
  ino_t ino;
  bool operator==(const StatOutcome &o) const
  {
    return r == o.r && err == o.err && dev == o.dev && ino == o.ino;
  }
};

static StatOutcome outcome(int (*f)(const char *, struct stat *), const std::string &name)
{
  struct stat st;
  memset(&st, 0, sizeof st);
  errno = 0;
  int r = f(name.c_str(), &st);
  int err = r == 0 ? 0 : errno;
  return {r, err, r == 0 ? st.st_dev : 0, r == 0 ? st.st_ino : 0};
}

static int plain_stat(const char *name, struct stat *st) { return stat(name, st); }

TEST_F(DirTest, KeptDescriptorStatsAgreeWithStat)
{
  mkdir_("sub");
  mkdir_("sub/deeper");
  touch("f");
  touch("sub/f");
  touch("sub/deeper/f");
  ASSERT_EQ(0, symlink("sub", path("link").c_str()));
  ASSERT_EQ(0, symlink("f", path("sub/flink").c_str()));
  ASSERT_EQ(0, symlink("nowhere", path("sub/dangling").c_str()));
  std::string longest(NAME_MAX + 1, 'n');
  std::string deep;
  while (deep.size() < PATH_MAX)
    deep += "sub/../";
  // A directory part that is short enough with a whole name that is not.
  std::string over;
  while (root.size() + over.size() < PATH_MAX - 100)
    over += "sub/../";
  over += "sub/";
  over += std::string(PATH_MAX + 5 - root.size() - 1 - over.size(), 'f');
  const std::vector<std::string> names = {
      "f", "sub/f", "sub/deeper/f", "sub/../f", "./sub/f", "sub//f", "sub/./f",
      "sub/f/", "sub/", "sub/.", "sub/..", "sub/deeper/..", "link/f",
      "link/deeper/f", "sub/flink", "sub/dangling", "sub/missing",
      "nodir/f", "f/f", "sub/f/x", "sub/" + longest, longest + "/f",
      deep + "f", deep.substr(0, PATH_MAX - 8) + "f", over};
  // Each name is asked many times in each of two epochs: by its whole name
  // first, then from a descriptor opened or checked.
  for (int epoch = 0; epoch < 2; ++epoch) {
    for (int round = 0; round < 10; ++round)
      for (const std::string &rel : names) {
        std::string name = path(rel);
        EXPECT_EQ(outcome(plain_stat, name), outcome(dir_stat, name)) << rel;
      }
    ++command_count;
  }
  // A name relative to the working directory.
  EXPECT_EQ(outcome(plain_stat, "."), outcome(dir_stat, "."));
  EXPECT_EQ(outcome(plain_stat, "./."), outcome(dir_stat, "./."));
}

TEST_F(DirTest, KeptDescriptorsFollowReplacedDirectories)
{
  mkdir_("d");
  touch("d/a");
  touch("d/b");
  mkdir_("other");
  touch("other/c");
  touch("other/e");
  struct stat st;
  // Enough questions for a descriptor to be opened.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(0, dir_stat(path(i % 2 ? "d/a" : "d/b").c_str(), &st));
  // d and other change places under a command, then under foreign code:
  // each time the new d is seen, by the first questions of the epoch and by
  // those after the descriptor is checked.
  const char *now_in_d[2][3] = {{"d/c", "d/e", "d/a"}, {"d/a", "d/b", "d/c"}};
  for (int way = 0; way < 2; ++way) {
    ASSERT_EQ(0, renameat2(AT_FDCWD, path("d").c_str(), AT_FDCWD,
                           path("other").c_str(), RENAME_EXCHANGE));
    if (way == 0)
      ++command_count;
    else
      dir_foreign_code_ran();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(0, dir_stat(path(now_in_d[way][0]).c_str(), &st)) << way << i;
      EXPECT_EQ(0, dir_stat(path(now_in_d[way][1]).c_str(), &st)) << way << i;
      EXPECT_EQ(-1, dir_stat(path(now_in_d[way][2]).c_str(), &st)) << way << i;
      EXPECT_EQ(ENOENT, errno);
    }
  }
}

static std::vector<int> fd_list()
{
  std::vector<int> fds;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
      fds.push_back(atoi(e->d_name));
  closedir(d);
  return fds;
}

TEST_F(DirTest, KeptDescriptorsAreBoundedAndCloseOnExec)
{
  std::vector<int> before = fd_list();
  const int ndirs = 100;
  struct stat st;
  for (int i = 0; i < ndirs; ++i) {
    std::string d = "d" + std::to_string(i);
    mkdir_(d);
    touch(d + "/a");
    for (int q = 0; q < 20; ++q)
      EXPECT_EQ(0, dir_stat(path(d + "/a").c_str(), &st));
  }
  std::vector<int> after = fd_list();
  EXPECT_GT(after.size(), before.size());
  EXPECT_LE(after.size(), before.size() + 64);
  for (int fd : after)
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
  dir_reset();
  EXPECT_EQ(before, fd_list());
}

} // namespace
