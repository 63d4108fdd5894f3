// The platform layer: jobserver set-up, joining, token accounting and auth
// strings for the pipe and fifo styles; the output-sync lock; capture files
// and dumps of synchronised output.
#include "makeint.h"
#include "os.h"
#include "output.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The close-on-exec bit is a descriptor flag, so it is read with F_GETFD. Pass an open descriptor:
// for a closed one fcntl returns -1, which has the bit set.
int cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// O_NONBLOCK is a status flag of the open file, read with F_GETFL, and is shared by descriptors
// that were duplicated or inherited.
int nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Take every byte a non-blocking descriptor has now.
std::string drain(int fd)
{
  // The loop stops at the first read that does not yield a byte, be it an empty pipe or end of
  // file. On a blocking descriptor whose writer is still open it would hang. The bytes are
  // consumed, so drained tokens are gone from the jobserver.
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1)
    s += c;
  return s;
}

bool exists(const std::string &path)
{
  // lstat does not follow links, so a dangling symbolic link would count as existing.
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Builds the text form of a pipe's auth, read end first: descriptors 5 and 6 give "5,6".
std::string auth_for(int rfd, int wfd)
{
  return std::to_string(rfd) + "," + std::to_string(wfd);
}

// The jobserver as its auth text describes it to children: the two
// descriptors of a pipe, or the name of a fifo and the descriptors this
// process holds open on it (found by name, read-only and write-only).
struct jobserver_view {
  int rfd = -1, wfd = -1;
  std::string fifo;
};

jobserver_view view_jobserver()
{
  jobserver_view v;
  char *auth = jobserver_get_auth();
  std::string text = auth;
  free(auth);
  if (text.rfind("fifo:", 0) != 0) {
    EXPECT_EQ(2, sscanf(text.c_str(), "%d,%d", &v.rfd, &v.wfd)) << text;
    return v;
  }
  v.fifo = text.substr(5);
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d)) {
    int fd = atoi(e->d_name);
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target,
                         sizeof target - 1);
    if (e->d_name[0] == '.' || n <= 0 || std::string(target, (size_t)n) != v.fifo)
      continue;
    int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode == O_RDONLY)
      v.rfd = fd;
    else if (mode == O_WRONLY)
      v.wfd = fd;
  }
  closedir(d);
  return v;
}

// Each test gets its own temporary directory, so that what the code leaves
// there (fifos, lock files) can be checked.
struct PosixosTest : ::testing::Test {
  std::string tmpdir;

  void SetUp() override
  {
    zeb_test_reset();
    tmpdir = zeb_test_make_temp_dir("posixos_test");
    ASSERT_FALSE(tmpdir.empty());
    setenv("TMPDIR", tmpdir.c_str(), 1);
    unsetenv("MAKE_TMPDIR");
    tmpfile_reset();
    print_directory_flag = 0;
  }

  void TearDown() override
  {
    jobserver_clear();
    osync_clear();
    zeb_test_remove_tree(tmpdir);
    zeb_test_restore_tmpdir();
    tmpfile_reset();
  }

  // The name ends in the process id, so process 1234 gives ZBfifo1234 under tmpdir. It must be
  // called in the process that does the set-up; a forked child would compute another name.
  std::string fifo_path() const
  {
    return tmpdir + "/ZBfifo" + std::to_string((long long)getpid());
  }
};

// ---------------------------------------------------------------------------
// Jobserver.

TEST_F(PosixosTest, PipeStartsWithOneTokenPerSlotAndPrivateDescriptors)
{
  ASSERT_EQ(1u, jobserver_setup(3, "pipe"));
  EXPECT_NE(0u, jobserver_enabled());
  jobserver_view js = view_jobserver();
  int rfd = js.rfd, wfd = js.wfd;
  EXPECT_EQ("", js.fifo);

  char *auth = jobserver_get_auth();
  EXPECT_EQ(auth_for(rfd, wfd), auth);
  free(auth);
  EXPECT_STREQ(" --jobserver-auth=-2,-2", jobserver_get_invalid_auth());

  EXPECT_TRUE(cloexec(rfd));
  EXPECT_TRUE(cloexec(wfd));
  EXPECT_TRUE(nonblocking(rfd));
  EXPECT_FALSE(nonblocking(wfd));
  EXPECT_EQ("+++", drain(rfd));
}

TEST_F(PosixosTest, TokensTakenAndGivenBackAreCountedAtTheEnd)
{
  // A null style leads to a fifo, which is why the test ends by checking that fifo_path() is gone.
  // The count runs 4 tokens, less 3 taken, plus 2 given back, which makes 3.
  ASSERT_EQ(1u, jobserver_setup(4, nullptr));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(1u, jobserver_acquire(0));
  jobserver_release(1);
  jobserver_release(1);
  // One token still in the pipe, two given back.
  EXPECT_EQ(3u, jobserver_acquire_all());
  // jobserver_acquire_all collects the tokens and also shuts the jobserver down, so no
  // jobserver_clear is needed before this check.
  EXPECT_EQ(0u, jobserver_enabled());
  EXPECT_FALSE(exists(fifo_path()));
}

TEST_F(PosixosTest, AcquireTimesOutWhenNoTokenIsLeft)
{
  // With a single token, the first acquire succeeds and the second has to sit out its timeout of
  // one second.
  ASSERT_EQ(1u, jobserver_setup(1, "pipe"));
  EXPECT_EQ(1u, jobserver_acquire(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0u, jobserver_acquire(1));
  double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound sits a little under the one-second timeout to allow for timer rounding, and
  // the upper one is wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 5.0);
  // The one token was taken and not given back, so nothing is left to collect.
  EXPECT_EQ(0u, jobserver_acquire_all());
}

// SIGCHLD needs a real handler here: by default the signal is discarded and would not interrupt a
// wait. The body is empty because the interruption itself is the effect wanted.
static void ignore_signal(int) {}

volatile sig_atomic_t alarm_rang = 0;
static void note_alarm(int) { alarm_rang = 1; }

// SIGCHLD is blocked everywhere but in the wait, so a child that ends just
// before or during it interrupts the wait instead of being missed. The wait
// has no timeout; an alarm far beyond any scheduling delay ends it should
// the child's signal be missed, and tells that apart from being woken.
TEST_F(PosixosTest, ChildEndingWakesTheTokenWait)
{
  ASSERT_EQ(1u, jobserver_setup(0, "pipe"));
  struct sigaction sa = {}, old_sa, alarm_sa = {}, old_alarm_sa;
  sa.sa_handler = ignore_signal;
  sigaction(SIGCHLD, &sa, &old_sa);
  alarm_sa.sa_handler = note_alarm;
  sigaction(SIGALRM, &alarm_sa, &old_alarm_sa);
  sigset_t chld, old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old_mask);

  pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  ASSERT_GT(pid, 0);
  int status;
  // Reaped already, but its SIGCHLD stays pending until the wait.
  waitpid(pid, &status, 0);

  alarm_rang = 0;
  alarm(20);
  EXPECT_EQ(0u, jobserver_acquire(0));
  alarm(0);
  EXPECT_EQ(0, alarm_rang) << "the wait missed the child's end";

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGALRM, &old_alarm_sa, nullptr);
  sigaction(SIGCHLD, &old_sa, nullptr);
}

TEST_F(PosixosTest, FifoIsNamedAfterTheProcessAndRemovedByItsCreator)
{
  ASSERT_EQ(1u, jobserver_setup(2, nullptr));
  jobserver_view js = view_jobserver();
  EXPECT_EQ(fifo_path(), js.fifo);

  struct stat st;
  ASSERT_EQ(0, stat(fifo_path().c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  char *auth = jobserver_get_auth();
  EXPECT_EQ("fifo:" + fifo_path(), auth);
  free(auth);
  // Reachable by name, so ordinary commands may keep the real auth.
  EXPECT_EQ(nullptr, jobserver_get_invalid_auth());

  // Nothing to inherit with a fifo.
  jobserver_pre_child(1);
  ASSERT_GE(js.rfd, 0);
  ASSERT_GE(js.wfd, 0);
  EXPECT_TRUE(cloexec(js.rfd));
  EXPECT_TRUE(cloexec(js.wfd));
  jobserver_post_child(1);

  EXPECT_EQ("++", drain(js.rfd));
  jobserver_clear();
  EXPECT_EQ(0u, jobserver_enabled());
  EXPECT_FALSE(exists(fifo_path()));
}

// When the fifo cannot be made, the reason is reported and a pipe serves
// instead, whether the fifo was asked for or only preferred.
TEST_F(PosixosTest, FifoThatCannotBeMadeFallsBackToAPipe)
{
  for (const char *style : {(const char *)nullptr, "fifo"}) {
    SCOPED_TRACE(style ? style : "(null)");
    // No fifo can be made in a temporary directory that has gone since it
    // was chosen.
    ASSERT_EQ(tmpdir, get_tmpdir());
    ASSERT_EQ(0, rmdir(tmpdir.c_str()));

    testing::internal::CaptureStderr();
    ASSERT_EQ(1u, jobserver_setup(2, style));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("make: jobserver mkfifo: " + fifo_path() + ": No such file or directory\n", err);
    EXPECT_EQ("", view_jobserver().fifo);
    EXPECT_STREQ(" --jobserver-auth=-2,-2", jobserver_get_invalid_auth());
    EXPECT_EQ(2u, jobserver_acquire_all());
    jobserver_clear();
    ASSERT_EQ(0, mkdir(tmpdir.c_str(), 0700));
  }
}

TEST_F(PosixosTest, FifoNameTakenGetsASuffixAndTheOldFileIsLeftAlone)
{
  int fd = open(fifo_path().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  testing::internal::CaptureStderr();
  ASSERT_EQ(1u, jobserver_setup(2, nullptr));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(fifo_path() + "-1", view_jobserver().fifo);
  jobserver_clear();
  EXPECT_FALSE(exists(fifo_path() + "-1"));
  // Somebody else's file is left alone.
  EXPECT_TRUE(exists(fifo_path()));
  unlink(fifo_path().c_str());
}

TEST_F(PosixosTest, UnknownStyleIsFatal)
{
  // The threadsafe style runs the test program again for the child instead of carrying on from a
  // plain fork, so the child does not depend on threads or locks of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(jobserver_setup(1, "bogus"), testing::ExitedWithCode(2),
              "make: \\*\\*\\* unknown jobserver auth style 'bogus'.  Stop.");
}

TEST_F(PosixosTest, RecursiveCommandsAloneInheritThePipe)
{
  ASSERT_EQ(1u, jobserver_setup(1, "pipe"));
  jobserver_view js = view_jobserver();
  int rfd = js.rfd, wfd = js.wfd;

  jobserver_pre_child(0);
  EXPECT_TRUE(cloexec(rfd));
  EXPECT_TRUE(cloexec(wfd));
  jobserver_post_child(0);

  jobserver_pre_child(1);
  EXPECT_FALSE(cloexec(rfd));
  EXPECT_FALSE(cloexec(wfd));
  jobserver_post_child(1);
  EXPECT_TRUE(cloexec(rfd));
  EXPECT_TRUE(cloexec(wfd));
}

TEST_F(PosixosTest, UnusableAuthStringsAreRefused)
{
  // O_TMPFILE takes a directory and opens a file without a name in it, so there is nothing to
  // unlink afterwards.
  int plain = open(tmpdir.c_str(), O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(plain, 0);
  // An empty err means that the string is refused without a message; that case still has to return
  // 0 and leave the jobserver disabled.
  struct case_ {
    std::string auth, err;
  };
  const case_ cases[] = {
      {"bad", "make: invalid --jobserver-auth string 'bad'\n"},
      {"-2,-2", ""},
      // Descriptors the parent did not pass on.
      {"250,251", ""},
      // Open, but not a pipe: tokens must never be written into a file.
      {auth_for(plain, plain), ""},
      {"fifo:" + tmpdir + "/none",
       "make: cannot open jobserver " + tmpdir + "/none: No such file or directory\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.auth);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0u, jobserver_parse_auth(c.auth.c_str()));
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
    EXPECT_EQ(0u, jobserver_enabled());
  }
  close(plain);
}

TEST_F(PosixosTest, JoinsAnInheritedPipe)
{
  int p[2];
  // pipe() sets neither close-on-exec nor non-blocking, so the flags checked below must come from
  // joining.
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(2, write(p[1], "++", 2));
  std::string auth = auth_for(p[0], p[1]);

  // The numbers name descriptors of this very process, so joining adopts them as they are: the
  // same auth comes back, and jobserver_clear closes p[0]. That is why the test does not close the
  // pipe itself.
  ASSERT_EQ(1u, jobserver_parse_auth(auth.c_str()));
  EXPECT_NE(0u, jobserver_enabled());
  EXPECT_TRUE(nonblocking(p[0]));
  EXPECT_TRUE(cloexec(p[0]));
  EXPECT_TRUE(cloexec(p[1]));
  char *again = jobserver_get_auth();
  EXPECT_EQ(auth, again);
  free(again);

  EXPECT_EQ(1u, jobserver_acquire(0));
  EXPECT_EQ(1u, jobserver_acquire(0));
  jobserver_release(1);
  char c;
  // Two tokens taken and one given back leave a single '+' in the pipe.
  EXPECT_EQ(1, read(p[0], &c, 1));
  EXPECT_EQ('+', c);
  jobserver_clear();
  // fcntl fails on a closed descriptor, which shows that clearing closes a joined pipe as well.
  EXPECT_EQ(-1, fcntl(p[0], F_GETFD));
}

TEST_F(PosixosTest, JoinsAFifoByNameAndLeavesItInPlace)
{
  std::string path = tmpdir + "/parentfifo";
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  // The creating make keeps both sides open.
  int holder = open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(1, write(holder, "+", 1));

  std::string auth = "fifo:" + path;
  ASSERT_EQ(1u, jobserver_parse_auth(auth.c_str()));
  EXPECT_EQ(path, view_jobserver().fifo);
  char *again = jobserver_get_auth();
  EXPECT_EQ(auth, again);
  free(again);

  EXPECT_EQ(1u, jobserver_acquire(0));
  jobserver_release(1);
  EXPECT_EQ("+", drain(holder));

  jobserver_clear();
  EXPECT_TRUE(exists(path));
  close(holder);
}

// ---------------------------------------------------------------------------
// Output-sync lock.

// Whether another process could take the lock on `name` right now.
bool lock_free_for_others(const std::string &name)
{
  // Record locks belong to a process, and a process does not conflict with its own, so the
  // question has to be asked from a child. A lock the child obtains vanishes when it exits.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(name.c_str(), O_WRONLY);
    // Zeroed fields leave l_start at 0, so the probe covers the first byte alone. F_SETLK fails at
    // once instead of waiting, and a file that cannot be opened counts as not free.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
  }
  // Should waitpid store nothing, -1 does not read as a normal exit and the answer is false.
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PosixosTest, LockFileIsSharedByNameAndRemovedByItsCreator)
{
  EXPECT_EQ(nullptr, osync_get_mutex());
  osync_setup();
  ASSERT_NE(0u, osync_enabled());
  char *held = osync_get_mutex();
  ASSERT_NE(nullptr, held);
  std::string name = std::string(held).substr(4);
  free(held);
  EXPECT_EQ(tmpdir + "/Zb", name.substr(0, tmpdir.size() + 3));
  EXPECT_TRUE(exists(name));
  char *mutex = osync_get_mutex();
  EXPECT_EQ("fnm:" + name, mutex);
  free(mutex);

  EXPECT_TRUE(lock_free_for_others(name));
  EXPECT_EQ(1u, osync_acquire());
  EXPECT_FALSE(lock_free_for_others(name));
  osync_release();
  EXPECT_TRUE(lock_free_for_others(name));

  osync_clear();
  EXPECT_EQ(0u, osync_enabled());
  EXPECT_FALSE(exists(name));
  // Without a lock, taking it trivially succeeds.
  EXPECT_EQ(1u, osync_acquire());
}

TEST_F(PosixosTest, ChildMakeOpensTheLockButNeverRemovesIt)
{
  std::string name = tmpdir + "/parentlock";
  // This file stands in for the lock of a parent make, which is why it must outlive osync_clear
  // below.
  int fd = open(name.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  testing::internal::CaptureStderr();
  // A malformed string is reported and refused with 0, unlike a well-formed one naming a missing
  // file, which ends the program.
  EXPECT_EQ(0u, osync_parse_mutex("bogus"));
  EXPECT_EQ("make: invalid --sync-mutex string 'bogus'\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(0u, osync_enabled());

  std::string mutex = "fnm:" + name;
  // Decoded once per decoding of the switches.
  ASSERT_EQ(1u, osync_parse_mutex(mutex.c_str()));
  ASSERT_EQ(1u, osync_parse_mutex(mutex.c_str()));
  EXPECT_NE(0u, osync_enabled());
  EXPECT_EQ(1u, osync_acquire());
  EXPECT_FALSE(lock_free_for_others(name));
  osync_release();
  osync_clear();
  EXPECT_TRUE(exists(name));
}

TEST_F(PosixosTest, MissingLockFileIsFatal)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(osync_parse_mutex("fnm:/nonexistent-zb/lock"), testing::ExitedWithCode(2),
              "make: \\*\\*\\* cannot open output sync mutex /nonexistent-zb/lock: "
              "No such file or directory.  Stop.");
}

// ---------------------------------------------------------------------------
// Capture files and dumps.

// Run f with standard output and error captured; returns {out, err}.
template <typename F> std::pair<std::string, std::string> capture(F f)
{
  // gtest redirects the descriptors themselves, so output that bypasses stdio is caught too. Text
  // still in the stdio buffers is not, hence the flushes before the captured text is fetched.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  fflush(stderr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {out, err};
}

TEST_F(PosixosTest, CapturedOutputComesOutInOneBlockOnDump)
{
  output_sync = output_sync_target;
  output rec;
  output_init(&rec);
  // From here until OUTPUT_UNSET, messages go to the capture files of rec, so the real streams
  // stay empty in the first capture.
  OUTPUT_SET(&rec);

  auto [out, err] = capture([] {
    O(message, 0, "one");
    O(error, NILF, "two");
    O(message, 0, "three");
  });
  EXPECT_EQ("", out);
  EXPECT_EQ("", err);
  ASSERT_GE(rec.out, 0);
  ASSERT_GE(rec.err, 0);
  EXPECT_TRUE(cloexec(rec.out));
  EXPECT_TRUE(cloexec(rec.err));

  // One capture file for both streams when they are the same file, so the
  // order between them survives.
  bool combined = (check_io_state() & io_combined_outerr) != 0;
  EXPECT_EQ(combined, rec.out == rec.err);

  OUTPUT_UNSET();
  auto [out2, err2] = capture([&] { output_dump(&rec); });
  // Which branch applies depends on how the test program was started. With one shared file the
  // error line keeps its place between the two messages; with two files the streams come out
  // separately.
  if (combined) {
    EXPECT_EQ("one\nmake: two\nthree\n", out2);
    EXPECT_EQ("", err2);
  } else {
    EXPECT_EQ("one\nthree\n", out2);
    EXPECT_EQ("make: two\n", err2);
  }
  // Seeking to the end returns the file size, so 0 means that the dump emptied the file while
  // keeping it open for reuse.
  EXPECT_EQ(0, lseek(rec.out, 0, SEEK_END));
  EXPECT_EQ(0, lseek(rec.err, 0, SEEK_END));

  // Emptied: a second dump prints nothing.
  auto [out3, err3] = capture([&] { output_dump(&rec); });
  EXPECT_EQ("", out3);
  EXPECT_EQ("", err3);

  // output_close resets the field to output_none, so the number is kept to check that the
  // descriptor was really closed.
  int fd = rec.out;
  output_close(&rec);
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(output_none, rec.out);
}

TEST_F(PosixosTest, DumpsAreFramedByDirectoryLinesExceptInRecurseMode)
{
  // Level 1 is what makes the prefix "make[1]". The directory is a literal, so the cast pointer
  // must not be written through or freed; TearDown puts the old one back.
  makelevel = 1;
  starting_directory = (char *)"/start";
  print_directory_flag = 1;
  struct case_ {
    int mode;
    const char *want;
  };
  const case_ cases[] = {
      {output_sync_line, "make[1]: Entering directory '/start'\nx\n"
                         "make[1]: Leaving directory '/start'\n"},
      {output_sync_target, "make[1]: Entering directory '/start'\nx\n"
                           "make[1]: Leaving directory '/start'\n"},
      {output_sync_recurse, "x\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.mode);
    output_sync = c.mode;
    stdio_traced = 1; // the run-wide line is not what is tested here
    output rec;
    output_init(&rec);
    OUTPUT_SET(&rec);
    auto [out, err] = capture([&] {
      O(message, 0, "x");
      // Capturing must be off before the dump, which then writes to the streams that capture() is
      // watching.
      OUTPUT_UNSET();
      output_dump(&rec);
    });
    EXPECT_EQ(c.want, out);
    EXPECT_EQ("", err);
    output_close(&rec);
  }
  // TearDown does not restore this flag, so it is cleared here.
  stdio_traced = 0;
}

TEST_F(PosixosTest, NothingCapturedMeansNoDirectoryLines)
{
  makelevel = 1;
  print_directory_flag = 1;
  output_sync = output_sync_target;
  output rec;
  output_init(&rec);
  // Directory lines are enabled and the mode would frame a dump, but no message was written to
  // rec, so there is nothing to frame.
  auto [out, err] = capture([&] { output_dump(&rec); });
  EXPECT_EQ("", out);
  output_close(&rec);
}

// A capture file that cannot be created turns synchronisation off for the
// rest of the run; the text goes to the real streams.
TEST_F(PosixosTest, CaptureFailureSwitchesSyncOff)
{
  get_tmpdir();
  ASSERT_EQ(0, rmdir(tmpdir.c_str()));
  output_sync = output_sync_target;
  output rec;
  output_init(&rec);
  OUTPUT_SET(&rec);

  auto [out, err] = capture([] { O(message, 0, "still shown"); });
  EXPECT_EQ("still shown\n", out);
  EXPECT_EQ("make: cannot create temporary file " + tmpdir +
                "/ZbXXXXXX: No such file or directory\n"
                "make: cannot open output-sync lock file, suppressing output-sync.\n",
            err);
  EXPECT_EQ(output_sync_none, output_sync);
  EXPECT_EQ(0u, rec.syncout);
  EXPECT_EQ(output_none, rec.out);
  EXPECT_EQ(output_none, rec.err);
  OUTPUT_UNSET();
  ASSERT_EQ(0, mkdir(tmpdir.c_str(), 0700));
}

} // namespace
