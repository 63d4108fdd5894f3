// Unit tests of the search paths: the choice of vpath list and directory,
// the general VPATH and GPATH lists, quoted patterns and the search-path part
// of the data-base dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filedef.h"
#include "makeint.h"
#include "variable.h"

#include "test_support.h"

namespace {

struct VpathTest : ScratchDirTest {
  void SetUp() override
  {
    zeb_test_reset();
    make_root("vpathtest");
  }
  void TearDown() override
  {
    dir_reset();
    remove_root();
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
};

TEST_F(VpathTest, VpathSelectionAndOrder)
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

TEST_F(VpathTest, GeneralPathEntriesAndGpath)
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

  std::string out = zeb_capture_stdout(print_vpath_data_base);
  EXPECT_EQ("\n# VPATH Search Paths\n\n# No 'vpath' search paths.\n"
            "\n# General ('VPATH' variable) search path:\n# " +
                src + ":" + inc + "\n",
            out);

  EXPECT_EQ(1, gpath_search((src + "/x.c").c_str(), src.size()));
  EXPECT_EQ(0, gpath_search((inc + "/x.c").c_str(), inc.size()));
  EXPECT_EQ(0, gpath_search(src.c_str(), src.size() - 1));
}

TEST_F(VpathTest, TargetsCountAsFoundOnlyForPrerequisiteNames)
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

TEST_F(VpathTest, VpathPatternsAndDump)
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

  std::string out = zeb_capture_stdout(print_vpath_data_base);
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

TEST_F(VpathTest, RootDirectoryCandidate)
{
  vpath("%", "/");
  build_vpath_lists();
  EXPECT_EQ("/tmp", search("tmp"));
  EXPECT_EQ("(none)", search("no-such-top-level-name"));
}

} // namespace
