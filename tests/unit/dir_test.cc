// Unit tests of the directory cache and the search paths: lazy reading,
// invalidation by command_count, impossible marks, the stream limit, glob
// over the cache, and the choice of vpath list and directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <glob.h>
#include <string>
#include <vector>

#include "filedef.h"
#include "makeint.h"
#include "variable.h"

#include "test_support.h"

namespace {

struct DirTest : ::testing::Test {
  std::string root;
  std::vector<std::string> made; // files and directories to remove, in order

  void SetUp() override
  {
    zeb_test_init_tables();
    zeb_test_reset_files();
    reset_vpaths_for_tests();
    root = zeb_test_make_temp_dir("dirtest");
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override
  {
    reset_directories_for_tests();
    reset_vpaths_for_tests();
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      remove(it->c_str());
    zeb_test_remove_tree(root);
  }

  std::string path(const std::string &rel) { return root + "/" + rel; }
  void mkdir_(const std::string &rel)
  {
    ASSERT_EQ(0, mkdir(path(rel).c_str(), 0755));
    made.push_back(path(rel));
  }
  void touch(const std::string &rel)
  {
    FILE *f = fopen(path(rel).c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    made.push_back(path(rel));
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

  // Evaluate "vpath PATTERN DIRS" as the reader does.
  static void vpath(const char *pattern, const char *dirs)
  {
    char *p = pattern ? xstrdup(pattern) : nullptr;
    char *d = dirs ? xstrdup(dirs) : nullptr;
    construct_vpath_list(p, d);
    free(p);
    free(d);
  }
  static std::string search(const char *name, unsigned int *vi = nullptr,
                            unsigned int *pi = nullptr)
  {
    const char *r = vpath_search(name, nullptr, vi, pi);
    return r ? r : "(none)";
  }
  static std::string capture(void (*print)())
  {
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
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
  std::string out = capture(print_dir_data_base);
  print_data_base_flag = 0;
  EXPECT_NE(std::string::npos, out.find("): 5 files, no impossibilities.\n")) << out;
}

TEST_F(DirTest, NamesOfOneDirectoryShareContents)
{
  mkdir_("d");
  ASSERT_EQ(0, symlink("d", path("link").c_str()));
  made.push_back(path("link"));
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
  EXPECT_EQ(before + 9, open_fds());
  reset_directories_for_tests();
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

  reset_directories_for_tests();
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

  std::string out = capture(print_dir_data_base);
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
  std::string out = capture(print_dir_data_base);
  EXPECT_NE(std::string::npos,
            out.find("# " + path("plain") + " (device " + std::to_string((long)st.st_dev) +
                     ", inode " + std::to_string((long)st.st_ino) +
                     "): could not be opened.\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("\n# No files, no impossibilities in 1 directories.\n"))
      << out;
}

TEST_F(DirTest, VpathSelectionAndOrder)
{
  for (const char *d : {"A", "B", "C"})
    mkdir_(d);
  touch("B/x.c");
  touch("C/x.c");
  touch("C/y.h");
  std::string A = path("A"), B = path("B"), C = path("C");
  vpath("%.c", A.c_str());
  vpath("%.c", (B + ":" + C).c_str());
  vpath("%.h", C.c_str());
  build_vpath_lists();

  unsigned int vi = 99, pi = 99;
  EXPECT_EQ(B + "/x.c", search("x.c", &vi, &pi));
  EXPECT_EQ(1u, vi);
  EXPECT_EQ(0u, pi);
  EXPECT_EQ(C + "/y.h", search("y.h", &vi, &pi));
  EXPECT_EQ(2u, vi);
  EXPECT_EQ(0u, pi);
  EXPECT_EQ("(none)", search("y.c"));
  EXPECT_EQ("(none)", search("x.o"));
  EXPECT_EQ("(none)", search((C + "/y.h").c_str())) << "absolute names are not searched";

  // Clearing one pattern leaves the others in order; clearing all ends it.
  vpath("%.c", nullptr);
  EXPECT_EQ("(none)", search("x.c"));
  EXPECT_EQ(C + "/y.h", search("y.h", &vi, &pi));
  EXPECT_EQ(0u, vi);
  vpath(nullptr, nullptr);
  EXPECT_EQ("(none)", search("y.h"));
}

TEST_F(DirTest, GeneralPathEntriesAndGpath)
{
  for (const char *d : {"src", "include", "src/sub"})
    mkdir_(d);
  touch("include/foo.c");
  touch("src/sub/x.c");
  std::string src = path("src"), inc = path("include");
  std::string value = "./ " + src + "/:" + inc;
  define_variable_global("VPATH", 5, value.c_str(), o_file, 0, NILF);
  define_variable_global("GPATH", 5, (" " + src + "/ ").c_str(), o_file, 0, NILF);
  build_vpath_lists();

  unsigned int vi = 99, pi = 99;
  EXPECT_EQ(inc + "/foo.c", search("foo.c", &vi, &pi));
  EXPECT_EQ(0u, vi) << "no vpath directive came before the general path";
  EXPECT_EQ(1u, pi) << "'./' is dropped, so include is the second entry";
  EXPECT_EQ(src + "/sub/x.c", search("sub/x.c"));

  std::string out = capture(print_vpath_data_base);
  EXPECT_EQ("\n# VPATH Search Paths\n\n# No 'vpath' search paths.\n"
            "\n# General ('VPATH' variable) search path:\n# " +
                src + ":" + inc + "\n",
            out);

  EXPECT_EQ(1, gpath_search((src + "/x.c").c_str(), src.size()));
  EXPECT_EQ(0, gpath_search((inc + "/x.c").c_str(), inc.size()));
  EXPECT_EQ(0, gpath_search(src.c_str(), src.size() - 1));
}

TEST_F(DirTest, TargetsCountAsFoundOnlyForPrerequisiteNames)
{
  mkdir_("D");
  std::string D = path("D");
  vpath("%", D.c_str());
  build_vpath_lists();
  std::string cand = D + "/t";
  struct file *c = enter_file(strcache_add(cand.c_str()));

  // Neither the name nor the candidate is a target: the mention is enough.
  EXPECT_EQ(cand, search("t"));
  // The searched name is a target: a candidate mentioned only as a
  // prerequisite must exist on disk.
  enter_file(strcache_add("t"))->is_target = 1;
  EXPECT_EQ("(none)", search("t"));
  c->is_target = 1;
  EXPECT_EQ(cand, search("t"));

  // Times given by -o and -W come from the record.
  c->last_mtime = mtime_very_old;
  uintmax_t t = mtime_unchecked;
  EXPECT_STREQ(cand.c_str(), vpath_search("t", &t, nullptr, nullptr));
  EXPECT_EQ(mtime_very_old, t);

  // A file on disk gets its own time.
  touch("D/u");
  ++command_count;
  t = mtime_unchecked;
  ASSERT_NE(nullptr, vpath_search("u", &t, nullptr, nullptr));
  struct stat st;
  ASSERT_EQ(0, stat((D + "/u").c_str(), &st));
  EXPECT_EQ(file_timestamp_cons("u", st.st_mtim.tv_sec, st.st_mtim.tv_nsec), t);
}

TEST_F(DirTest, VpathPatternsAndDump)
{
  mkdir_("D");
  touch("D/foo%.c");
  touch("D/fooX.c");
  std::string D = path("D");
  vpath("foo\\%.c", D.c_str());
  vpath("%.q", ("." + std::string(" ") + D + "::" + D).c_str());
  vpath("%.none", ". ./");
  build_vpath_lists();

  // A quoted '%' is an ordinary character.
  EXPECT_EQ(D + "/foo%.c", search("foo%.c"));
  EXPECT_EQ("(none)", search("fooX.c"));

  std::string out = capture(print_vpath_data_base);
  EXPECT_EQ("\n# VPATH Search Paths\n\nvpath foo%.c " + D + "\nvpath %.q " + D + ":" +
                D + "\n\n# 2 'vpath' search paths.\n"
                    "\n# No general ('VPATH' variable) search path.\n",
            out);

  // Removing by pattern compares the unquoted text and the '%' position.
  vpath("foo%.c", nullptr);
  EXPECT_EQ(D + "/foo%.c", search("foo%.c"));
  vpath("foo\\%.c", nullptr);
  EXPECT_EQ("(none)", search("foo%.c"));
}

TEST_F(DirTest, RootDirectoryCandidate)
{
  vpath("%", "/");
  build_vpath_lists();
  EXPECT_EQ("/tmp", search("tmp"));
  EXPECT_EQ("(none)", search("no-such-top-level-name"));
}

} // namespace
