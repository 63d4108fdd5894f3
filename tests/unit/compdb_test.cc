// Recognising compile commands for the compilation database.
#include "buildlog.h"
#include "compdb.h"
#include "json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The directory is ignored, a target prefix must be non-empty and end in a dash, and a version may
// follow. So mycc, -gcc and cc- are refused, and gcc-nm-12 fails because nm remains in front of
// the version.
TEST(CompdbTest, CompilerNames)
{
  static const char *const yes[] = {
      "gcc", "g++", "cc", "c++", "clang", "clang++", "/usr/bin/gcc", "gcc-12",
      "x86_64-linux-gnu-gcc-12", "clang-14", "clang++-14.0.1", "arm-none-eabi-g++",
      "../bin/x86_64-w64-mingw32-c++"};
  static const char *const no[] = {"gcc-ar", "ccache", "distcc", "clang-tidy", "ld",
                                   "c++filt", "gccx", "mycc", "", "gcc-nm-12", "cc-",
                                   "x86_64-linux-gnu-gcc-ar-12", "-gcc"};
  for (const char *w : yes)
    EXPECT_TRUE(compdb_is_compiler(w)) << w;
  for (const char *w : no)
    EXPECT_FALSE(compdb_is_compiler(w)) << w;
}

// Only the last suffix of the last path component counts: d.d/x.c is a source, a.c.o is not. A
// name needs something before the suffix, which rules out .c alone.
TEST(CompdbTest, SourceNames)
{
  static const char *const yes[] = {"main.c", "a.cc",  "a.cpp", "a.cxx",   "a.c++", "a.C",
                                    "a.s",    "a.S",   "a.sx",  "d.d/x.c", "a.cp",  "A.CPP"};
  static const char *const no[] = {"main.o", "main.h", ".c",   "Makefile", "c",
                                   "a.c.o",  "dir.c/", "a.hpp", "a.i"};
  for (const char *w : yes)
    EXPECT_TRUE(compdb_is_source_name(w)) << w;
  for (const char *w : no)
    EXPECT_FALSE(compdb_is_source_name(w)) << w;
}

// Each test runs inside a scratch directory holding a.c and sub/b.cpp, since relative names are
// looked up from the working directory and a source that does not exist gives no entry.
struct CompdbNoteTest : ::testing::Test {
  std::string dir;
  char old_cwd[4096];

  void SetUp() override
  {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/compdb_testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    // Symbolic links are resolved because entries compares this path as text with the directory
    // recorded in each entry.
    char *real = realpath(tmpl.c_str(), nullptr);
    dir = real;
    free(real);
    ASSERT_NE(nullptr, getcwd(old_cwd, sizeof old_cwd));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0777));
    for (const char *f : {"a.c", "sub/b.cpp"})
      fclose(fopen((dir + "/" + f).c_str(), "w"));
    ASSERT_EQ(0, chdir(dir.c_str()));
    zeb_test_reset();
  }
  void TearDown() override
  {
    // Leaves the scratch directory before it is removed, so that later tests do not start in a
    // deleted working directory.
    EXPECT_EQ(0, chdir(old_cwd));
    EXPECT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
  }

  // The queued entries as "DIR|FILE|FORM", DIR relative to the test's
  // directory, FORM "arguments:W W..." or "command:TEXT".
  std::vector<std::string> entries()
  {
    std::vector<std::string> out;
    const std::string &p = compdb_log.pending;
    size_t i = 0;
    while (i < p.size()) {
      // A record is a stamp, a blank, the JSON text and a newline. For "7 {}" the blank is at 1
      // and the newline at 4, so the JSON length is 4 - 1 - 1 = 2.
      size_t nl = p.find('\n', i);
      size_t sp = p.find(' ', i);
      json_value v;
      EXPECT_TRUE(json_parse(p.data() + sp + 1, nl - sp - 1, &v));
      std::string d = *json_string_member(v, "directory");
      // The slash is part of the comparison, so a sibling whose name merely begins like dir is not
      // taken for a subdirectory. A directory outside dir is kept in full.
      d = d == dir ? "." : d.compare(0, dir.size() + 1, dir + "/") == 0 ? d.substr(dir.size() + 1)
                                                                        : d;
      std::string e = d + "|" + *json_string_member(v, "file") + "|";
      if (const std::string *c = json_string_member(v, "command")) {
        e += "command:" + *c;
      } else {
        e += "arguments:";
        for (const json_value &w : json_member(v, "arguments")->items)
          e += (e.back() == ':' ? "" : " ") + w.text;
      }
      out.push_back(e);
      i = nl + 1;
    }
    return out;
  }
};

// A cd holds for the commands after it but ends with its parentheses. An unknown target, as in cd
// $D or a bare cd, suppresses the entries that follow. Leading assignments, ccache and comments
// are dropped from the text, while quotes and redirections stay. Words the shell would expand,
// such as $SRC or *.c, name no source, and neither does the operand of -include.
TEST_F(CompdbNoteTest, ShellText)
{
  struct case_ {
    const char *text;
    std::vector<std::string> want;
  };
  const case_ cases[] = {
      {"cc -c a.c -o a.o", {".|a.c|command:cc -c a.c -o a.o"}},
      {"cd sub && g++ -c b.cpp", {"sub|b.cpp|command:g++ -c b.cpp"}},
      {"(cd sub && g++ -c b.cpp); cc -c a.c",
       {"sub|b.cpp|command:g++ -c b.cpp", ".|a.c|command:cc -c a.c"}},
      {"cd sub\ng++ -c b.cpp\ncd ..\ncc -c a.c",
       {"sub|b.cpp|command:g++ -c b.cpp", ".|a.c|command:cc -c a.c"}},
      {"cd $D && cc -c a.c", {}},
      {"cd && cc -c a.c", {}},
      {"CCACHE_DIR=/x ccache gcc -c 'a.c'", {".|a.c|command:gcc -c 'a.c'"}},
      {"gcc -c a.c >log 2>&1 || exit 1", {".|a.c|command:gcc -c a.c >log 2>&1"}},
      {"echo cc -c a.c", {}},
      {"cc -c missing.c", {}},
      {"cc -c $SRC", {}},
      {"cc -c *.c", {}},
      {"cc -include a.c -c sub/b.cpp", {".|sub/b.cpp|command:cc -include a.c -c sub/b.cpp"}},
      {"cc -c a.c # cc -c sub/b.cpp", {".|a.c|command:cc -c a.c"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)c.text, nullptr};
    compdb_note(argv);
    EXPECT_EQ(c.want, entries());
    // entries reads without consuming, so the queue is emptied here or the next case would see
    // these records too.
    compdb_log.pending.clear();
  }
}

// Without a shell the words are recorded as a list and the launcher distcc is left out. In the
// third case a.c is the operand of -o, which leaves only x.o and so no source; a launcher with
// nothing after it gives no entry either.
TEST_F(CompdbNoteTest, DirectArguments)
{
  struct case_ {
    std::vector<const char *> argv;
    std::vector<std::string> want;
  };
  const case_ cases[] = {
      {{"cc", "-O2", "-c", "a.c", "-o", "a.o"}, {".|a.c|arguments:cc -O2 -c a.c -o a.o"}},
      // One entry per source, each without the command's other sources.
      {{"distcc", "clang", "-c", "a.c", "sub/b.cpp"},
       {".|a.c|arguments:clang -c a.c", ".|sub/b.cpp|arguments:clang -c sub/b.cpp"}},
      {{"cc", "-o", "a.c", "x.o"}, {}},
      {{"ld", "a.c"}, {}},
      {{"ccache"}, {}},
  };
  for (const case_ &c : cases) {
    std::vector<char *> argv;
    for (const char *w : c.argv)
      argv.push_back((char *)w);
    // The array is ended by a null pointer as for exec, since compdb_note receives no count.
    argv.push_back(nullptr);
    compdb_note(argv.data());
    EXPECT_EQ(c.want, entries());
    compdb_log.pending.clear();
  }
}

TEST_F(CompdbNoteTest, OutputNamed)
{
  char *argv[] = {(char *)"gcc", (char *)"-c", (char *)"a.c", (char *)"-oout.o", nullptr};
  compdb_note(argv);
  const std::string &p = compdb_log.pending;
  // The file name is attached to -o here. The raw record is searched because entries does not
  // include the output member.
  EXPECT_NE(std::string::npos, p.find("\"output\":\"out.o\"")) << p;
}

} // namespace
