// Text, number, descriptor and temporary-file helpers.
#include "dep.h"
#include "makeint.h"
#include "main.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// Exercises the small helpers for memory, text, numbers, random values, descriptors and temporary
// files against a scratch directory made afresh for each test. The choice of temporary directory
// is process-wide state that settles on first use, so the fixture clears both environment
// variables and calls tmpfile_reset before and after a test. A test that wants its own directory
// sets TMPDIR before the first call that needs one.
struct MiscTest : ::testing::Test {
  std::string dir;

  void SetUp() override
  {
    zeb_test_reset();
    dir = zeb_test_make_temp_dir("misc_test");
    ASSERT_FALSE(dir.empty());
    unsetenv("MAKE_TMPDIR");
    unsetenv("TMPDIR");
    tmpfile_reset();
  }
  void TearDown() override
  {
    zeb_test_remove_tree(dir);
    // The environment is put right before the reset, so the next choice of a directory starts from
    // the restored values.
    unsetenv("MAKE_TMPDIR");
    zeb_test_restore_tmpdir();
    tmpfile_reset();
  }

  // The names come in whatever order readdir gives them, so callers look only at how many there
  // are.
  std::vector<std::string> entries()
  {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  // The temporary directory chosen for the given environment, with what it
  // printed on standard error.
  std::string tmpdir_with(const char *make_tmpdir, const char *tmpdir,
                          std::string *err)
  {
    if (make_tmpdir)
      setenv("MAKE_TMPDIR", make_tmpdir, 1);
    if (tmpdir)
      setenv("TMPDIR", tmpdir, 1);
    // The reset has to come after the variables are set and before get_tmpdir, which would
    // otherwise return the directory settled earlier. The variables are cleared again afterwards,
    // but the directory stays settled.
    tmpfile_reset();
    testing::internal::CaptureStderr();
    std::string got = get_tmpdir();
    *err = testing::internal::GetCapturedStderr();
    unsetenv("MAKE_TMPDIR");
    unsetenv("TMPDIR");
    return got;
  }
};

TEST_F(MiscTest, Allocation)
{
  // The C library may return null for a size of zero. These wrappers must not, so callers can
  // treat the result as a valid block to resize or free.
  void *p = xmalloc(0);
  EXPECT_NE(nullptr, p);
  p = xrealloc(p, 0);
  EXPECT_NE(nullptr, p);
  free(p);
  char *z = (char *)xcalloc(16);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(0, z[i]);
  free(z);
  char *r = (char *)xrealloc(nullptr, 5);
  memcpy(r, "abcd", 5);
  r = (char *)xrealloc(r, 5000);
  EXPECT_STREQ("abcd", r);
  free(r);
  // The limit is an upper bound: 3 cuts "abcdef" to "abc", while 10 stops at the end of "ab". Both
  // copies are terminated.
  char *n = xstrndup("abcdef", 3);
  EXPECT_STREQ("abc", n);
  free(n);
  n = xstrndup("ab", 10);
  EXPECT_STREQ("ab", n);
  free(n);
  n = xstrdup("");
  EXPECT_STREQ("", n);
  free(n);
}

TEST_F(MiscTest, OutOfMemoryReportsAndExitsTwo)
{
  // The statement runs in a child process whose standard error is matched against the pattern,
  // which is why descriptor 1 is pointed at descriptor 2 first.
  EXPECT_EXIT(
      {
        dup2(2, 1); // the report goes to standard output
        out_of_memory();
      },
      testing::ExitedWithCode(2), "^make: \\*\\*\\* virtual memory exhausted\n$");
}

TEST_F(MiscTest, Concat)
{
  // The first argument counts the strings that follow, and a null string among them adds nothing,
  // just like an empty one.
  EXPECT_STREQ("a", concat(3, "a", nullptr, ""));
  EXPECT_STREQ("", concat(0));
  EXPECT_STREQ("", concat(2, nullptr, ""));
  EXPECT_STREQ("abcdef", concat(3, "ab", "cd", "ef"));
  // The result is 1 + 500 + 500 + 1 = 1002 bytes, far longer than the ones before it, so the
  // buffer has to hold more than short names.
  std::string big(500, 'x');
  std::string want = "<" + big + big + ">";
  EXPECT_EQ(want, concat(4, "<", big.c_str(), big.c_str(), ">"));
  // A result exactly filling the buffer still gets its terminator.
  for (size_t len = 1; len < 400; len += 7) {
    std::string s(len, 'q');
    EXPECT_EQ(s, concat(1, s.c_str()));
  }
}

TEST_F(MiscTest, Lindex)
{
  const char *s = "abcabc";
  EXPECT_EQ(s + 2, lindex(s, s + 6, 'c'));
  // The end pointer is exclusive: the first 'c' is at index 2, just outside a range that ends at s
  // + 2.
  EXPECT_EQ(nullptr, lindex(s, s + 2, 'c'));
  EXPECT_EQ(nullptr, lindex(s, s, 'a'));
}

TEST_F(MiscTest, TokenScanners)
{
  const char *s = "  \tword";
  EXPECT_EQ(s + 3, next_token(s));
  const char *nl = "\n\v\f\r x";
  EXPECT_EQ(nl + 5, next_token(nl));
  const char *blank = "   ";
  EXPECT_EQ(blank + 3, next_token(blank));
  EXPECT_EQ(s + 3 + 4, end_of_token(s + 3));
  const char *w = "ab\ncd";
  EXPECT_EQ(w + 2, end_of_token(w));

  const char *p = blank;
  // The 99 is a marker. When only blanks are left, neither the position nor the length may be
  // touched.
  size_t len = 99;
  EXPECT_EQ(nullptr, find_next_token(&p, &len));
  EXPECT_EQ(blank, p);
  EXPECT_EQ(99u, len);

  const char *list = "  ab \t cde\n";
  // The position is left just behind the word found, so repeated calls walk the list: "ab" spans 2
  // to 4 and "cde" spans 7 to 10. Then only the newline remains and the result is null.
  p = list;
  EXPECT_EQ(list + 2, find_next_token(&p, &len));
  EXPECT_EQ(2u, len);
  EXPECT_EQ(list + 4, p);
  EXPECT_EQ(list + 7, find_next_token(&p, nullptr));
  EXPECT_EQ(list + 10, p);
  EXPECT_EQ(nullptr, find_next_token(&p, &len));
}

TEST_F(MiscTest, CollapseContinuations)
{
  struct case_ {
    const char *in, *want, *want_posix;
  };
  // Backslashes before a newline count in pairs. Two become one and the newline stays; three
  // become one and the newline turns into a space. Blanks after a joined newline go in both modes,
  // but those before it go only when posix_pedantic is off, so "a   \" followed by "   b" gives "a
  // b" or "a    b".
  static const case_ cases[] = {
      {"no newline", "no newline", "no newline"},
      {"trailing\\", "trailing\\", "trailing\\"},
      {"a\nb", "a\nb", "a\nb"},
      {"x \\\n\ty", "x y", "x  y"},
      {"a\\\nb", "a b", "a b"},
      {"a\\\\\nb", "a\\\nb", "a\\\nb"},
      {"a\\\\\\\nb", "a\\ b", "a\\ b"},
      {"a\\\\\\\\\n  b", "a\\\\\n  b", "a\\\\\n  b"},
      {"a   \\\n   b", "a b", "a    b"},
      {"\\\nb", " b", " b"},
      {"a \\\n b \\\n c", "a b c", "a  b  c"},
      {"a\\\n\\\nb", "a b", "a  b"},
      {"one\ntwo \\\n  three\nfour", "one\ntwo three\nfour",
       "one\ntwo  three\nfour"},
      {"a\\\n", "a ", "a "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    // The text is edited in place, so each mode starts from a fresh copy of the row.
    std::string buf = c.in;
    posix_pedantic = 0;
    collapse_continuations(buf.data());
    EXPECT_STREQ(c.want, buf.c_str());
    buf = c.in;
    posix_pedantic = 1;
    collapse_continuations(buf.data());
    EXPECT_STREQ(c.want_posix, buf.c_str());
  }
}

TEST_F(MiscTest, AlphaCompareFirstByteSignedRestUnsigned)
{
  // As a signed char the byte 0xc3 is -61 and sorts before 'a', which is 97. In second place it
  // counts as 195 and sorts after 'b', which is 98. The arguments are pointers to the strings, as
  // qsort passes them.
  const char *hi = "\xc3x", *a = "a", *a_hi = "a\xc3", *ab = "ab";
  EXPECT_LT(alpha_compare(&hi, &a), 0);
  EXPECT_GT(alpha_compare(&a, &hi), 0);
  EXPECT_GT(alpha_compare(&a_hi, &ab), 0);
  EXPECT_EQ(0, alpha_compare(&ab, &ab));

  const char *v[] = {"b", "a\xc3", "\xc3", "ab", "a"};
  qsort(v, 5, sizeof v[0], alpha_compare);
  EXPECT_STREQ("\xc3", v[0]);
  EXPECT_STREQ("a", v[1]);
  EXPECT_STREQ("ab", v[2]);
  EXPECT_STREQ("a\xc3", v[3]);
  EXPECT_STREQ("b", v[4]);
}

TEST_F(MiscTest, PrintSpaces)
{
  testing::internal::CaptureStdout();
  print_spaces(3);
  print_spaces(0);
  fflush(stdout);
  EXPECT_EQ("   ", testing::internal::GetCapturedStdout());
}

TEST_F(MiscTest, MakeToui)
{
  struct case_ {
    const char *in;
    unsigned int want;
    const char *err;
  };
  // The number read so far is returned even with an error, so "12x" gives 12.
  static const case_ cases[] = {{"", 0, "Missing value"},
                                {"12x", 12, "Invalid value"},
                                {"x", 0, "Invalid value"},
                                {"42", 42, nullptr},
                                {"0", 0, nullptr}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    // The marker shows that success sets the message to null rather than leaving it alone.
    const char *err = "unset";
    EXPECT_EQ(c.want, make_toui(c.in, &err));
    if (c.err)
      EXPECT_STREQ(c.err, err);
    else
      EXPECT_EQ(nullptr, err);
    EXPECT_EQ(c.want, make_toui(c.in, nullptr));
  }
}

TEST_F(MiscTest, NumberText)
{
  char buf[32];
  // LLONG_MIN has no positive counterpart in long long, so negating it before printing the digits
  // would overflow.
  EXPECT_STREQ("-9223372036854775808", make_lltoa(LLONG_MIN, buf));
  EXPECT_EQ(buf, make_lltoa(7, buf));
  EXPECT_STREQ("7", buf);
  EXPECT_STREQ("18446744073709551615", make_ulltoa(ULLONG_MAX, buf));
  EXPECT_EQ(getpid(), make_pid());
}

TEST_F(MiscTest, RandomIsXorshiftOfTheSeed)
{
  // The expected stream is computed here step by step in 32 bits. A state of zero would map to
  // itself for ever, so a zero seed needs the separate check at the end.
  for (uint32_t seed : {1u, 12345u, 0xdeadbeefu}) {
    make_seed(seed);
    uint32_t x = seed;
    for (int i = 0; i < 100; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ASSERT_EQ(x, make_rand()) << seed << " step " << i;
    }
  }
  // By hand from 1: the shift by 13 gives 8193, the shift by 17 adds nothing, and the shift by 5
  // brings in 262176, which makes 270369.
  make_seed(1);
  EXPECT_EQ(270369u, make_rand());
  make_seed(0); // seeded lazily, never stuck at zero
  EXPECT_NE(0u, make_rand());
}

TEST_F(MiscTest, DescriptorLoops)
{
  int fd = get_tmpfd(nullptr);
  ASSERT_GE(fd, 0);
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (char)(i * 7);
  EXPECT_EQ((ssize_t)data.size(), writebuf(fd, data.data(), data.size()));
  ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
  // The buffer is larger than the file, so readbuf must stop at end of file and return the 200000
  // bytes it got, not wait for 300000.
  std::string back(300000, 'z');
  EXPECT_EQ((ssize_t)data.size(), readbuf(fd, back.data(), back.size()));
  EXPECT_EQ(0, memcmp(data.data(), back.data(), data.size()));
  close(fd);

  // The descriptor is closed by now, so both loops must pass the failure on as a negative result.
  EXPECT_LT(writebuf(fd, "x", 1), 0);
  EXPECT_LT(readbuf(fd, back.data(), 1), 0);
}

TEST_F(MiscTest, CopyDepChain)
{
  // Only this entry asks for a second expansion, and its name is the one the copy must own. The
  // other names are shared by pointer.
  dep d3{};
  d3.name = "later/$$@";
  d3.need_2nd_expansion = 1;
  dep d2{};
  d2.name = "b";
  d2.next = &d3;
  d2.ignore_mtime = 1;
  d2.flags = 0x5;
  dep d1{};
  d1.name = "a";
  d1.next = &d2;
  set_dep_stem(&d1, "st");

  dep *c = copy_dep_chain(&d1);
  ASSERT_NE(nullptr, c);
  EXPECT_NE(&d1, c);
  EXPECT_EQ(d1.name, c->name); // shared
  EXPECT_STREQ("st", dep_stem(c));
  EXPECT_EQ(nullptr, dep_stem(c->next));
  dep *c2 = c->next;
  ASSERT_NE(nullptr, c2);
  EXPECT_NE(&d2, c2);
  EXPECT_EQ(d2.name, c2->name);
  EXPECT_EQ(1u, c2->ignore_mtime);
  EXPECT_EQ(0x5u, c2->flags);
  dep *c3 = c2->next;
  ASSERT_NE(nullptr, c3);
  EXPECT_NE(d3.name, c3->name); // owned copy
  EXPECT_STREQ(d3.name, c3->name);
  EXPECT_EQ(1u, c3->need_2nd_expansion);
  EXPECT_EQ(nullptr, c3->next);
  EXPECT_EQ(nullptr, copy_dep_chain(nullptr));

  // This name belongs to the copy and is reached through c3, so it is freed before the chain. The
  // shared names are string literals and must not be freed.
  free((char *)c3->name);
  free_dep_chain(c);
}

TEST_F(MiscTest, TmpdirChoiceAndMessages)
{
  std::string file = dir + "/plain";
  FILE *f = fopen(file.c_str(), "w");
  fclose(f);
  std::string missing = dir + "/missing";
  std::string sub = dir + "/sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));

  struct case_ {
    const char *make_tmpdir, *tmpdir;
    std::string want, err;
  };
  // MAKE_TMPDIR is tried first, then TMPDIR, then /tmp, and an empty value counts as unset. The
  // line about the default appears only when a bad value leads to /tmp, so a bad MAKE_TMPDIR with
  // a good TMPDIR prints one line.
  const case_ cases[] = {
      {nullptr, nullptr, "/tmp", ""},
      {"", "", "/tmp", ""},
      {nullptr, dir.c_str(), dir, ""},
      {sub.c_str(), dir.c_str(), sub, ""},
      {nullptr, file.c_str(), "/tmp",
       "make: TMPDIR value " + file + ": not a directory\n"
       "make: using default temporary directory '/tmp'\n"},
      {nullptr, missing.c_str(), "/tmp",
       "make: TMPDIR value " + missing + ": No such file or directory\n"
       "make: using default temporary directory '/tmp'\n"},
      {file.c_str(), sub.c_str(), sub,
       "make: MAKE_TMPDIR value " + file + ": not a directory\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    std::string err;
    EXPECT_EQ(c.want, tmpdir_with(c.make_tmpdir, c.tmpdir, &err));
    EXPECT_EQ(c.err, err);
  }

  // A relative directory is taken from the directory the run starts in, so
  // it is settled as an absolute name.
  char *start = getcwd(nullptr, 0);
  ASSERT_EQ(0, chdir(dir.c_str()));
  std::string err;
  EXPECT_EQ(sub, tmpdir_with(nullptr, "sub", &err));
  EXPECT_EQ("", err);
  // The message quotes the value as the user wrote it, not the absolute name.
  EXPECT_EQ("/tmp", tmpdir_with(nullptr, "plain", &err));
  EXPECT_EQ("make: TMPDIR value plain: not a directory\n"
            "make: using default temporary directory '/tmp'\n",
            err);
  // The working directory belongs to the whole process, so it is put back before the fixture
  // removes the directory.
  ASSERT_EQ(0, chdir(start));
  free(start);

  // Settled once: a later change of the environment is not seen.
  tmpdir_with(nullptr, dir.c_str(), &err);
  setenv("TMPDIR", sub.c_str(), 1);
  EXPECT_EQ(dir, get_tmpdir());
}

TEST_F(MiscTest, AnonymousTmpfdLeavesNoName)
{
  setenv("TMPDIR", dir.c_str(), 1);
  int fd = get_tmpfd(nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(3, writebuf(fd, "abc", 3));
  // Close-on-exec keeps the descriptor from leaking into programs the process starts.
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  close(fd);
}

TEST_F(MiscTest, NamedTmpfdAndTmpfile)
{
  setenv("TMPDIR", (dir + "/").c_str(), 1); // no doubled slash
  // The marker is a literal that must be replaced by an allocated name, which the caller then
  // frees.
  char *name = (char *)"unset";
  int fd = get_tmpfd(&name);
  ASSERT_GE(fd, 0);
  ASSERT_NE(nullptr, name);
  std::string n = name;
  EXPECT_EQ(dir + "/Zb", n.substr(0, dir.size() + 3));
  // The slash, "Zb" and the six characters filled in by mkstemp add 9 to the directory's length.
  EXPECT_EQ(dir.size() + 9, n.size());
  struct stat st;
  ASSERT_EQ(0, stat(name, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  close(fd);
  free(name);

  FILE *f = get_tmpfile(&name);
  ASSERT_NE(nullptr, f);
  ASSERT_NE(nullptr, name);
  fputs("hello", f);
  rewind(f);
  char buf[8] = {};
  EXPECT_EQ(5u, fread(buf, 1, 7, f));
  EXPECT_STREQ("hello", buf);
  fclose(f);
  // Closing does not remove a named file, so both are still there. Removing them is left to the
  // caller, here to TearDown.
  EXPECT_EQ(2u, entries().size());
  free(name);
}

// mkstemp fails once the settled directory is gone; the error names the
// template, and the creation mask is back to what it was.
TEST_F(MiscTest, FailedTmpfdReportsAndRestoresUmask)
{
  std::string gone = dir + "/gone";
  ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
  setenv("TMPDIR", gone.c_str(), 1);
  // The directory must be settled while it still exists. Removed any earlier, it would be turned
  // down and /tmp used, and nothing would fail.
  ASSERT_EQ(gone, get_tmpdir());
  ASSERT_EQ(0, rmdir(gone.c_str()));

  // umask can be read only by setting it. Each later umask(022) therefore both returns the mask
  // left by the call under test and keeps 022 in force.
  mode_t before = umask(022);
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    char *name = (char *)"unset";
    testing::internal::CaptureStderr();
    int fd = get_tmpfd(named ? &name : nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, fd);
    if (named) {
      EXPECT_EQ(nullptr, name);
    }
    EXPECT_EQ("make: cannot create temporary file " + gone +
                  "/ZbXXXXXX: No such file or directory\n",
              err);
    EXPECT_EQ(022u, umask(022));
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, get_tmpfile(nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(022u, umask(before));
}

TEST_F(MiscTest, BadStdinReadsEndOfFile)
{
  int fd = get_bad_stdin();
  ASSERT_GE(fd, 0);
  // Repeated calls share one descriptor, so a caller must not close it.
  EXPECT_EQ(fd, get_bad_stdin());
  char c;
  EXPECT_EQ(0, read(fd, &c, 1));
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(MiscTest, AppendOnlyForRegularFiles)
{
  int fd = open((dir + "/log").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  fd_set_append(fd);
  EXPECT_EQ(O_APPEND, fcntl(fd, F_GETFL) & O_APPEND);
  fd_set_cloexec(fd);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  // A pipe must be left as it was, since appending has a meaning only for regular files.
  int pd[2];
  ASSERT_EQ(0, pipe(pd));
  fd_set_append(pd[1]);
  EXPECT_EQ(0, fcntl(pd[1], F_GETFL) & O_APPEND);
  close(pd[0]);
  close(pd[1]);
}

} // namespace
