// Messages, errors and fatal errors with their prefixes, the directory
// lines, and the output records that direct text to capture files or to the
// real streams.
#include "makeint.h"
#include "output.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

namespace {

// The rewind is needed because writers that share this open file leave the offset at the end of
// their text, where a read would return nothing. A read error ends the loop just as end of file
// does. The descriptor stays open and still belongs to the caller.
std::string read_fd(int fd)
{
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, (size_t)n);
  return s;
}

// The file loses its name at once, so it lasts only as long as a descriptor is open on it. The
// caller owns the returned descriptor, which is -1 if mkstemp failed. mkstemp fills in the X
// characters in place, so unlink sees the final name.
int anon_file()
{
  std::string tmpl = zeb_test_tmp_base() + "/output_testXXXXXX";
  int fd = mkstemp(tmpl.data());
  unlink(tmpl.c_str());
  return fd;
}

struct OutputTest : ::testing::Test {
  void SetUp() override
  {
    zeb_test_reset();
    // Set after the reset so that the directory lines have a fixed text to compare with. It points
    // at a literal, so nothing may write through it.
    starting_directory = (char *)"/start";
  }
};

// Run f with standard output and error captured; returns {out, err}.
template <typename F> std::pair<std::string, std::string> capture(F f)
{
  // Google Test allows one capture per stream at a time, so f must not start a capture itself.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  return {out, err};
}

// The line reported is the sum of the two numbers: 12 + 3 gives the "Makefile:15:" expected below.
const floc makefile_loc = {"Makefile", 12, 3};
// A location without a file name counts as no location: the prefix falls back to the program name
// and the numbers are dropped.
const floc no_name_loc = {nullptr, 12, 3};

TEST_F(OutputTest, ErrorPrefixes)
{
  struct case_ {
    const floc *loc;
    unsigned int level;
    const char *want;
  };
  // A usable location replaces the program name, so the level does not show in the first two rows.
  // Without one, level 0 gives "make:" and level 2 gives "make[2]:".
  static const case_ cases[] = {
      {&makefile_loc, 0, "Makefile:15: boom\n"},
      {&makefile_loc, 2, "Makefile:15: boom\n"},
      {nullptr, 0, "make: boom\n"},
      {nullptr, 1, "make[1]: boom\n"},
      {nullptr, 2, "make[2]: boom\n"},
      {&no_name_loc, 2, "make[2]: boom\n"},
  };
  print_directory_flag = 0; // no entering line inside a sub-make
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    makelevel = c.level;
    auto [out, err] = capture([&] { OS(error, c.loc, "%s", "boom"); });
    EXPECT_EQ("", out);
    EXPECT_EQ(c.want, err);
  }
}

TEST_F(OutputTest, MessagePrefixes)
{
  struct case_ {
    int prefix;
    unsigned int level;
    const char *want;
  };
  // With prefix 0 the text goes out bare, even at level 2.
  static const case_ cases[] = {{1, 0, "make: hi 7\n"},
                                {1, 2, "make[2]: hi 7\n"},
                                {0, 2, "hi 7\n"}};
  print_directory_flag = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    makelevel = c.level;
    auto [out, err] = capture([&] { ON(message, c.prefix, "hi %d", 7); });
    EXPECT_EQ(c.want, out);
    EXPECT_EQ("", err);
  }
}

TEST_F(OutputTest, FatalStopsWithStatusTwo)
{
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program
  // and the later cases still run.
  EXPECT_EXIT(OS(fatal, &makefile_loc, "%s", "boom"),
              testing::ExitedWithCode(2),
              "^Makefile:15: \\*\\*\\* boom\\.  Stop\\.\n$");
  makelevel = 2;
  EXPECT_EXIT(O(fatal, NILF, "boom"), testing::ExitedWithCode(2),
              "^make\\[2\\]: \\*\\*\\* boom\\.  Stop\\.\n$");
  makelevel = 0;
  EXPECT_EXIT(
      {
        errno = ENOENT;
        pfatal_with_name("foo");
      },
      testing::ExitedWithCode(2),
      "^make: \\*\\*\\* foo: No such file or directory\\.  Stop\\.\n$");
}

TEST_F(OutputTest, PerrorWithName)
{
  // The two strings are joined with nothing between them, and ": " plus the errno text follows.
  // The second call therefore brings its own separator: "output-sync suppressed: " and "stderr"
  // make "output-sync suppressed: stderr: Bad file descriptor".
  auto [out, err] = capture([] {
    errno = ENOENT;
    perror_with_name("getcwd", "");
    errno = EBADF;
    perror_with_name("output-sync suppressed: ", "stderr");
  });
  EXPECT_EQ("", out);
  EXPECT_EQ("make: getcwd: No such file or directory\n"
            "make: output-sync suppressed: stderr: Bad file descriptor\n",
            err);
}

// The length hint only sizes the buffer; a text longer than announced is
// still printed whole, and the buffer serves the next message unchanged.
TEST_F(OutputTest, TextLongerThanTheHint)
{
  std::string big(10000, 'w');
  auto [out, err] = capture([&] {
    error(NILF, 0, "<%s>", big.c_str());
    error(&makefile_loc, 1, "%s", "x");
  });
  EXPECT_EQ("make: <" + big + ">\nMakefile:15: x\n", err);
}

TEST_F(OutputTest, EmptyTextWritesNothingNotEvenTheDirectoryLine)
{
  stringlist dirs{};
  // A non-null list is enough to ask for directory lines, even if it is empty.
  directories = &dirs; // as with -C
  auto [out, err] = capture([] {
    outputs(0, "");
    outputs(1, nullptr);
  });
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  // Empty or null text must not count as the first output, or a run with nothing to say would
  // still print the pair of directory lines.
  EXPECT_EQ(0u, stdio_traced);

  // The first real text brings out the entering line, the second does not repeat it, and closing
  // with no record writes the leaving line.
  auto [out2, err2] = capture([] {
    outputs(0, "x\n");
    outputs(0, "y\n");
    output_close(nullptr);
  });
  EXPECT_EQ("make: Entering directory '/start'\nx\ny\n"
            "make: Leaving directory '/start'\n",
            out2);
  EXPECT_EQ(1u, stdio_traced);
}

TEST_F(OutputTest, NoLeavingLineWithoutEntering)
{
  auto [out, err] = capture([] { output_close(nullptr); });
  EXPECT_EQ("", out);
}

TEST_F(OutputTest, DirectoryLines)
{
  struct case_ {
    unsigned int level;
    bool known;
    int entering;
    int pdb;
    const char *want;
  };
  // A null starting directory selects the "unknown directory" wording, and level 3 turns "make"
  // into "make[3]". With print_data_base_flag set, the line starts with "# ", which makes it a
  // makefile comment.
  static const case_ cases[] = {
      {0, true, 1, 0, "make: Entering directory '/start'\n"},
      {0, true, 0, 0, "make: Leaving directory '/start'\n"},
      {0, false, 1, 0, "make: Entering an unknown directory\n"},
      {0, false, 0, 0, "make: Leaving an unknown directory\n"},
      {3, true, 1, 0, "make[3]: Entering directory '/start'\n"},
      {3, true, 0, 0, "make[3]: Leaving directory '/start'\n"},
      {3, false, 1, 0, "make[3]: Entering an unknown directory\n"},
      {3, false, 0, 0, "make[3]: Leaving an unknown directory\n"},
      {1, true, 1, 1, "# make[1]: Entering directory '/start'\n"},
      {0, false, 0, 1, "# make: Leaving an unknown directory\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.want);
    makelevel = c.level;
    starting_directory = c.known ? (char *)"/start" : nullptr;
    print_data_base_flag = c.pdb;
    int ret = 0;
    auto [out, err] =
        capture([&] { ret = log_working_directory(c.entering); });
    EXPECT_EQ(1, ret);
    EXPECT_EQ(c.want, out);
  }
  // A long directory grows the line buffer.
  std::string longdir = "/" + std::string(5000, 'd');
  // Only borrowed: longdir must stay alive and unchanged while the line is written.
  starting_directory = longdir.data();
  makelevel = 0;
  // The last row of the table left this at 1, which would put "# " before the expected text.
  print_data_base_flag = 0;
  auto [out, err] = capture([] { log_working_directory(1); });
  EXPECT_EQ("make: Entering directory '" + longdir + "'\n", out);
}

TEST_F(OutputTest, ShouldPrintDir)
{
  struct case_ {
    int flag, silent;
    unsigned int level;
    bool dirs;
    int want;
  };
  // A flag of -1 means undecided: the answer is yes for a sub-make or a directories list, unless
  // silent_flag is set. A flag of 0 or 1 decides alone, so {1, 1, 0, false} gives 1 despite the
  // silence and {0, 0, 2, true} gives 0.
  static const case_ cases[] = {
      {-1, 0, 0, false, 0}, {-1, 0, 1, false, 1}, {-1, 0, 0, true, 1},
      {-1, 1, 1, true, 0},  {1, 1, 0, false, 1},  {0, 0, 2, true, 0},
  };
  stringlist dirs{};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.flag << c.silent << c.level << c.dirs);
    print_directory_flag = c.flag;
    silent_flag = c.silent;
    makelevel = c.level;
    directories = c.dirs ? &dirs : nullptr;
    EXPECT_EQ(c.want, should_print_dir());
  }
}

// Standard output is flushed before anything goes to standard error, so a
// shared file sees the texts in the order they were written.
TEST_F(OutputTest, SharedFileKeepsOrder)
{
  int fd = anon_file();
  ASSERT_GE(fd, 0);
  // Text already buffered belongs to the real standard output and must leave before descriptor 1
  // is redirected.
  fflush(stdout);
  int saved_out = dup(1), saved_err = dup(2);
  // Both descriptors are duplicates of fd and share one file offset, so each write lands after the
  // previous one instead of over it.
  dup2(fd, 1);
  dup2(fd, 2);
  // Without a newline this stays in the stdio buffer, so it comes first in the file only if the
  // error call flushes standard output before writing.
  printf("partial ");
  O(error, NILF, "e1");
  O(message, 0, "m");
  O(error, NILF, "e2");
  // Must come before descriptor 1 is restored, or text still buffered would go to the real
  // standard output.
  fflush(stdout);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  EXPECT_EQ("partial make: e1\nm\nmake: e2\n", read_fd(fd));
  close(fd);
}

TEST_F(OutputTest, CapturingContextTakesTheText)
{
  output rec;
  output_sync = output_sync_target;
  output_init(&rec);
  EXPECT_EQ(output_none, rec.out);
  EXPECT_EQ(output_none, rec.err);
  EXPECT_EQ(1u, rec.syncout);
  rec.out = anon_file();
  rec.err = anon_file();
  ASSERT_GE(rec.out, 0);
  ASSERT_GE(rec.err, 0);
  // Copies are kept because output_close sets the fields back to output_none, and the numbers are
  // needed to check that the files were closed.
  int out_fd = rec.out, err_fd = rec.err;
  output_context = &rec;

  auto [out, err] = capture([] {
    O(message, 1, "to out");
    O(error, NILF, "to err");
  });
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  EXPECT_EQ("make: to out\n", read_fd(out_fd));
  EXPECT_EQ("make: to err\n", read_fd(err_fd));

  // A record that does not capture leaves the text on the real streams.
  rec.syncout = 0;
  auto [out2, err2] = capture([] { O(message, 0, "real"); });
  EXPECT_EQ("real\n", out2);

  // Detached before the record is closed, so that no later message is directed to closed
  // descriptors.
  output_context = nullptr;
  output_close(&rec);
  // F_GETFD fails with -1 on a descriptor that is not open, which shows that output_close closed
  // the files it found in the record.
  EXPECT_EQ(-1, fcntl(out_fd, F_GETFD));
  EXPECT_EQ(-1, fcntl(err_fd, F_GETFD));
  EXPECT_EQ(output_none, rec.out);
  EXPECT_EQ(output_none, rec.err);

  output_sync = output_sync_none;
  output_init(&rec);
  EXPECT_EQ(0u, rec.syncout);
}

// /dev/full fails every write with ENOSPC, as a capture file does on a full
// file system.
TEST_F(OutputTest, UnwritableCaptureIsDetected)
{
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // The result is an errno value, with 0 for a file that can be written.
  EXPECT_EQ(ENOSPC, capture_write_error(full));
  close(full);

  int fd = anon_file();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, capture_write_error(fd));
  // The check must leave no bytes behind, since they would later show up as captured output.
  EXPECT_EQ("", read_fd(fd));
  close(fd);
}

TEST_F(OutputTest, MessageTheCaptureCannotTakeGoesToTheRealStream)
{
  output rec;
  output_sync = output_sync_target;
  output_init(&rec);
  rec.out = rec.err = open("/dev/full", O_WRONLY);
  ASSERT_GE(rec.out, 0);
  output_context = &rec;

  // The first message fails to reach the capture, so it is written to the real stream, followed by
  // one warning, and syncout is cleared. The second message then goes straight to standard output,
  // with no second warning.
  auto [out, err] = capture([] {
    O(error, NILF, "*** lost before");
    O(message, 0, "later");
  });
  EXPECT_EQ("later\n", out);
  EXPECT_EQ("make: *** lost before\nmake: warning: cannot write output-sync "
            "temporary file (No space left on device); writing to the output "
            "directly\n",
            err);
  EXPECT_EQ(0u, rec.syncout);

  output_context = nullptr;
  // One descriptor fills both fields, so it is closed once and both are cleared by hand.
  close(rec.out);
  rec.out = rec.err = output_none;
}

TEST_F(OutputTest, InitWithoutRecordAppendsToRegularFiles)
{
  // Descriptors 1 and 2 are replaced in the child only. Standard output is a regular file and must
  // gain O_APPEND; standard error is a pipe and must not. Status 3 marks a pipe that could not be
  // made.
  EXPECT_EXIT(
      {
        int fd = anon_file();
        dup2(fd, 1);
        int pd[2];
        if (pipe(pd) != 0)
          _exit(3);
        dup2(pd[1], 2);
        output_init(nullptr);
        bool out_append = fcntl(1, F_GETFL) & O_APPEND;
        bool err_append = fcntl(2, F_GETFL) & O_APPEND;
        _exit(out_append && !err_append ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The state is computed once per process, so each case runs in a fresh one.
TEST_F(OutputTest, IoState)
{
  // In this style the child starts the test program anew instead of only forking, so it inherits
  // no state computed earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both streams are the same file, which adds io_combined_outerr. The verdict travels in the exit
  // status. Standard input is left as inherited and must be open for io_stdin_ok.
  EXPECT_EXIT(
      {
        int fd = anon_file();
        dup2(fd, 1);
        dup2(fd, 2);
        unsigned int s = check_io_state();
        _exit(s == (io_unknown | io_stdin_ok | io_stdout_ok | io_stderr_ok |
                    io_combined_outerr)
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
  // With descriptor 1 closed, both io_stdout_ok and the combined bit must be missing, while
  // standard error still counts as usable.
  EXPECT_EXIT(
      {
        dup2(anon_file(), 2);
        close(1);
        unsigned int s = check_io_state();
        _exit(s == (io_unknown | io_stdin_ok | io_stderr_ok) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Nothing open: the state stays unknown and is asked again next time.
  EXPECT_EXIT(
      {
        int keep = fcntl(2, F_DUPFD, 10);
        close(0);
        close(1);
        close(2);
        unsigned int first = check_io_state();
        dup2(keep, 1);
        unsigned int second = check_io_state();
        _exit(first == io_unknown && second == (io_unknown | io_stdout_ok)
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
