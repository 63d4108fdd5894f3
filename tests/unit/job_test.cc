// Unit tests of jobs: command-line construction, shell recognition, process
// start, the path routines and the failure line of a job.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "makeint.h"
#include "main.h"
#include "commands.h"
#include "concat-filename.h"
#include "dep.h"
#include "filedef.h"
#include "findprog.h"
#include "job.h"
#include "output.h"
#include "variable.h"
#include "test_support.h"

namespace {

typedef std::vector<std::string> words;

// Copies the words and releases the argument vector, which the caller must not use afterwards. Two
// frees are made, one for the first word's storage and one for the array. A null vector, the
// result for a blank line, gives an empty list.
words to_words(char **argv)
{
  words w;
  if (argv == nullptr)
    return w;
  for (char **p = argv; *p != nullptr; ++p)
    w.push_back(*p);
  free(argv[0]);
  free(argv);
  return w;
}

class JobTest : public ::testing::Test {
protected:
  void SetUp() override { zeb_test_reset(); }

  words build(const char *line, const char *shell = nullptr,
              const char *flags = nullptr, const char *ifs = nullptr,
              std::string *rest = nullptr)
  {
    // The routine takes a writable buffer, and the rest pointer may point into it, so the
    // remainder is turned into a string of its own before this copy goes out of scope.
    std::string copy(line);
    char *restp = nullptr;
    char **argv = construct_command_argv_internal(
        copy.data(), rest ? &restp : nullptr, shell, flags, ifs, 0, nullptr);
    if (rest)
      *rest = restp ? std::string(restp) : std::string("<none>");
    return to_words(argv);
  }
};

TEST_F(JobTest, DirectOrShell)
{
  // The expected words show which way was taken: either the line split into its own words, to be
  // run directly, or a shell, its flags and the line as one last word.
  struct case_ {
    const char *line;
    const char *shell;
    const char *flags;
    const char *ifs;
    words want;
  };
  // Many rows come in pairs that differ in one point. An assignment needs the shell only as the
  // first word ("FOO=1 cmd" against "cmd FOO=1"); "cd" needs it but "cdx" does not; a "$" needs it
  // unless it is escaped or in single quotes. The flags "-ec" still allow a direct start, while
  // "-e -c" does not, and an ifs equal to blank, tab and newline counts as the default.
  const case_ cases[] = {
      {"echo hello world", nullptr, nullptr, nullptr, {"echo", "hello", "world"}},
      {"  echo   a\tb  ", nullptr, nullptr, nullptr, {"echo", "a", "b"}},
      {"echo \"hi\"", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "echo \"hi\""}},
      {"echo 'a b'", nullptr, nullptr, nullptr, {"echo", "a b"}},
      {"echo ''", nullptr, nullptr, nullptr, {"echo", ""}},
      {"echo '' x", nullptr, nullptr, nullptr, {"echo", "", "x"}},
      {"echo 'it''s'", nullptr, nullptr, nullptr, {"echo", "its"}},
      {"FOO=1 cmd", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "FOO=1 cmd"}},
      {"cmd FOO=1", nullptr, nullptr, nullptr, {"cmd", "FOO=1"}},
      {"cd dir", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "cd dir"}},
      {"exit", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "exit"}},
      {":", nullptr, nullptr, nullptr, {"/bin/sh", "-c", ":"}},
      {"cdx dir", nullptr, nullptr, nullptr, {"cdx", "dir"}},
      {"echo $HOME", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "echo $HOME"}},
      {"ls *.c", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "ls *.c"}},
      {"a > b", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "a > b"}},
      {"a; b", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "a; b"}},
      {"echo '$x'", nullptr, nullptr, nullptr, {"echo", "$x"}},
      {"echo \\$x", nullptr, nullptr, nullptr, {"echo", "$x"}},
      {"echo a\\", nullptr, nullptr, nullptr, {"echo", "a"}},
      {"echo a\\\nb", nullptr, nullptr, nullptr, {"echo", "ab"}},
      {"echo a \\\n   b", nullptr, nullptr, nullptr, {"echo", "a", "b"}},
      {"echo hi", "/bin/bash", nullptr, nullptr, {"/bin/bash", "-c", "echo hi"}},
      {"echo hi", nullptr, "-e -c", nullptr, {"/bin/sh", "-e", "-c", "echo hi"}},
      {"echo hi", nullptr, "", nullptr, {"/bin/sh", "echo hi"}},
      {"echo hi", nullptr, "-ec", nullptr, {"echo", "hi"}},
      {"echo hi", nullptr, nullptr, " \t\n", {"echo", "hi"}},
      {"echo hi", nullptr, nullptr, ":", {"/bin/sh", "-c", "echo hi"}},
      // Quotes, blanks and backslashes reach the shell untouched.
      {"echo \"a  b\" 'c\\d'", nullptr, nullptr, nullptr,
       {"/bin/sh", "-c", "echo \"a  b\" 'c\\d'"}},
      {"echo $x \\\n b", nullptr, nullptr, nullptr, {"/bin/sh", "-c", "echo $x \\\n b"}},
      {"   ", nullptr, nullptr, nullptr, {}},
      {"", nullptr, nullptr, nullptr, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.want, build(c.line, c.shell, c.flags, c.ifs));
  }
}

TEST_F(JobTest, PosixFlagsDefault)
{
  // In POSIX mode the default flags become "-ec", so that the shell stops at the first failing
  // command. A line whose errors are ignored (LINE_NOERROR) must not stop there and gets plain
  // "-c".
  posix_pedantic = 1;
  std::string copy = "echo $x";
  EXPECT_EQ((words{"/bin/sh", "-ec", "echo $x"}),
            to_words(construct_command_argv_internal(copy.data(), nullptr, nullptr,
                                                     nullptr, nullptr, 0, nullptr)));
  // The first call had write access to the buffer, so the text is set again.
  copy = "echo $x";
  EXPECT_EQ((words{"/bin/sh", "-c", "echo $x"}),
            to_words(construct_command_argv_internal(copy.data(), nullptr, nullptr,
                                                     nullptr, nullptr, LINE_NOERROR,
                                                     nullptr)));
}

TEST_F(JobTest, RestOfLine)
{
  std::string rest;
  EXPECT_EQ((words{"echo", "a"}), build("echo a\necho b", nullptr, nullptr, nullptr, &rest));
  // The rest begins at the newline itself, not after it; a caller that goes on to the next line
  // has to step over it.
  EXPECT_EQ("\necho b", rest);
  EXPECT_EQ((words{"/bin/sh", "-c", "echo $a"}),
            build("echo $a\necho b", nullptr, nullptr, nullptr, &rest));
  EXPECT_EQ("\necho b", rest);
  EXPECT_EQ((words{"echo", "a"}), build("echo a", nullptr, nullptr, nullptr, &rest));
  EXPECT_EQ("<none>", rest);
  // Without a rest pointer a newline stays in the word (direct) or is
  // dropped, joining both sides (shell).
  EXPECT_EQ((words{"echo", "a\nb"}), build("echo a\nb"));
  EXPECT_EQ((words{"/bin/sh", "-c", "echo $ab"}), build("echo $a\nb"));
}

TEST_F(JobTest, OneShell)
{
  one_shell = 1;
  // With a Bourne shell the blanks and the prefix characters "@", "-" and "+" are removed at the
  // start of the later lines, so " -+echo c" becomes "echo c".
  EXPECT_EQ((words{"/bin/sh", "-c", "echo a\necho b\necho c"}),
            build("echo a\n@echo b\n -+echo c"));
  // The "@" of "@y" stays because a backslash-newline comes before it: that text continues the
  // first line. "@z" does begin a new line and loses its prefix.
  EXPECT_EQ((words{"/bin/bash", "-e", "-c", "x\\\n@y\nz"}),
            build("x\\\n@y\n@z", "/bin/bash", "-e -c"));
  // For a shell that is not a Bourne shell the script is passed on unchanged, since "@" can have a
  // meaning in its language.
  EXPECT_EQ((words{"/usr/bin/python3", "-c", "a\n@b"}),
            build("a\n@b", "/usr/bin/python3", "-c"));
  // A single simple line still runs without a shell.
  EXPECT_EQ((words{"echo", "hi"}), build("echo hi"));
}

TEST_F(JobTest, BourneShells)
{
  struct case_ {
    const char *path;
    int want;
  };
  // The part after the last slash must equal a known shell name exactly. Hence "/bin/shx" and
  // "bash5" fail, and so does "/bin/sh/", where nothing follows the last slash.
  const case_ cases[] = {{"/bin/sh", 1},   {"sh", 1},         {"/usr/bin/bash", 1},
                         {"/bin/dash", 1}, {"/bin/ksh", 1},   {"/bin/rksh", 1},
                         {"zsh", 1},       {"/bin/ash", 1},   {"/bin/csh", 0},
                         {"/bin/shx", 0},  {"/bin/sh/", 0},   {"bash5", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, is_bourne_compatible_shell(c.path) != 0);
  }
}

// A temporary directory holding programs for the search tests.
class PathTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    zeb_test_reset();
    dir = zeb_test_make_temp_dir("jobtest");
    ASSERT_FALSE(dir.empty());
    // Several tests change into the temporary directory, so the starting directory is saved here
    // for TearDown.
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    write_file("prog", "#!/bin/sh\nexit 0\n", 0755);
    // "plain" exists twice, here without execute permission and in bin with it, so that a search
    // has a candidate to pass over.
    write_file("plain", "data\n", 0644);
    ASSERT_EQ(0, mkdir((dir + "/adir").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/bin").c_str(), 0755));
    write_file("bin/tool", "#!/bin/sh\n", 0755);
    write_file("bin/plain", "#!/bin/sh\n", 0755);
  }
  void TearDown() override
  {
    // Leave the temporary directory before it is removed; otherwise the next test would start in a
    // directory that no longer exists.
    ASSERT_EQ(0, chdir(cwd));
    zeb_test_remove_tree(dir);
  }
  void write_file(const char *name, const char *text, mode_t mode)
  {
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)strlen(text), write(fd, text, strlen(text)));
    close(fd);
    // The mode given to open is reduced by the umask and has no effect on a file that already
    // exists, so the exact permissions are set here.
    chmod(path.c_str(), mode);
  }
  // The search result as text ("" for null) and the errno of a failure.
  std::string find(const char *name, const char *path, const char *directory,
                   int *err = nullptr)
  {
    // Cleared so that a failure is not reported with an errno left by an earlier call.
    errno = 0;
    const char *r = find_in_given_path(name, path, directory, false);
    if (err)
      *err = r ? 0 : errno;
    if (r == nullptr)
      return "";
    std::string s = r;
    // The search may hand back the name pointer itself, which is not ours to free; another pointer
    // is an allocated result. The pointers are compared, not the texts.
    if (r != name)
      free((char *)r);
    return s;
  }

  std::string dir;
  char cwd[4096];
};

TEST_F(PathTest, Concatenate)
{
  struct case_ {
    const char *d, *f, *s, *want;
  };
  // One slash is added only where the directory does not already end in one. A directory of
  // exactly "." is dropped, but "./" is kept and gives "./b". A null suffix and an empty one both
  // add nothing.
  const case_ cases[] = {{"a", "b", nullptr, "a/b"},   {"a/", "b", nullptr, "a/b"},
                         {".", "b", nullptr, "b"},     {"/", "b", ".c", "/b.c"},
                         {"", "b", nullptr, "b"},      {"./", "b", "", "./b"}};
  for (const auto &c : cases) {
    char *r = concatenated_filename(c.d, c.f, c.s);
    EXPECT_STREQ(c.want, r);
    free(r);
  }
}

TEST_F(PathTest, SearchAlongPath)
{
  std::string bin = dir + "/bin";
  std::string path = "/nonexistent:" + bin;
  EXPECT_EQ(bin + "/tool", find("tool", path.c_str(), nullptr));
  // A relative entry is taken relative to the given directory.
  EXPECT_EQ(dir + "/bin/tool", find("tool", "bin", dir.c_str()));

  // An empty entry is the current directory; the result is "./name".
  ASSERT_EQ(0, chdir(dir.c_str()));
  // The empty entry is the one between the two colons.
  EXPECT_EQ("./prog", find("prog", (std::string("/nonexistent::") + bin).c_str(), nullptr));
  EXPECT_EQ("./prog", find("prog", ".", nullptr));

  // The first executable candidate wins; a non-executable one is passed over
  // and reported only when nothing else is found.
  EXPECT_EQ(bin + "/plain", find("plain", (std::string(".:") + bin).c_str(), nullptr));
  int err;
  EXPECT_EQ("", find("plain", ".", nullptr, &err));
  EXPECT_EQ(EACCES, err);
  // A directory is not accepted as a program although its mode 0755 includes the execute bits, and
  // it gives the same error as a file without them.
  EXPECT_EQ("", find("adir", ".", nullptr, &err));
  EXPECT_EQ(EACCES, err);
  EXPECT_EQ("", find("missing", path.c_str(), nullptr, &err));
  EXPECT_EQ(ENOENT, err);
  // A null path means there is nowhere to look, so even a program present in bin is not found.
  EXPECT_EQ("", find("tool", nullptr, nullptr, &err));
  EXPECT_EQ(ENOENT, err);
}

// The count of entries looked at ends with the one that held the program.
TEST_F(PathTest, SearchCountsTheEntriesTried)
{
  // The empty and "." entries below refer to the current directory, which therefore has to be the
  // one holding prog and plain.
  ASSERT_EQ(0, chdir(dir.c_str()));
  std::string bin = dir + "/bin";
  struct case_ {
    const char *name;
    std::string path;
    size_t tried;
    bool found;
  };
  // The empty entry counts as one try, so prog is found at the second. A rejected candidate counts
  // too: plain is refused in "." and found at 2. Entries after the hit are not counted, as with
  // "/usr/bin" here, while a failed search counts all three.
  const case_ cases[] = {
      {"tool", bin, 1, true},
      {"tool", "/nonexistent:" + bin + ":/usr/bin", 2, true},
      {"prog", "/nonexistent::" + bin, 2, true},
      {"plain", ".:" + bin, 2, true},
      {"missing", "/nonexistent:" + bin + ":.", 3, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.path);
    size_t tried = 0;
    const char *r = find_in_path_counting(c.name, c.path.c_str(), &tried);
    EXPECT_EQ(c.found, r != nullptr);
    EXPECT_EQ(c.tried, tried);
    // The names searched for have no slash, so a result is never the name itself, and free accepts
    // the null of a failed search.
    free((char *)r);
  }
}

TEST_F(PathTest, NamesWithSlash)
{
  // A name with a slash is not looked up along the path. An absolute one is used as it is, and a
  // relative one is taken from the given directory, so a useless or empty path does no harm.
  std::string prog = dir + "/prog";
  const char *r = find_in_given_path(prog.c_str(), "/nonexistent", nullptr, false);
  EXPECT_EQ(prog.c_str(), r); // the name itself, not a copy
  EXPECT_EQ(dir + "/bin/tool", find("bin/tool", "", dir.c_str()));
  int err;
  EXPECT_EQ("", find("./plain", "", dir.c_str(), &err));
  EXPECT_EQ(EACCES, err);
  EXPECT_EQ("", find("./adir", "", dir.c_str(), &err));
  EXPECT_EQ(EACCES, err);
  EXPECT_EQ("", find("./nothing", "", dir.c_str(), &err));
  EXPECT_EQ(ENOENT, err);
  // For exec the name is handed back unchecked.
  const char *missing = "./nothing";
  EXPECT_EQ(missing, find_in_given_path(missing, "", nullptr, true));
}

// Start a process and return its exit status.
static int run_and_wait(char **argv, char **env)
{
  struct childbase cb = {};
  cb.environment = env;
  // A zeroed structure is not enough here, because 0 is a valid descriptor; -1 says that there is
  // none.
  cb.output.out = cb.output.err = -1;
  pid_t pid = child_execute_job(&cb, 0, argv);
  if (pid < 0)
    return -1;
  int status;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  // A successful start leaves an allocated command name that the caller has to free.
  EXPECT_NE(nullptr, cb.cmd_name);
  free(cb.cmd_name);
  // Signals are moved above 1000 so that they cannot be confused with an exit status, which is at
  // most 255: SIGTERM, 15, gives 1015.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST_F(PathTest, StartProcesses)
{
  // A script without a "#!" line runs under the default shell.
  write_file("script", "exit 7\n", 0755);
  // The script is named without a slash, so it can be found only through the PATH in the
  // environment meant for the child.
  std::string path = "PATH=" + dir;
  char *env[] = {(char *)path.c_str(), nullptr};
  char script[] = "script";
  char *argv[] = {script, nullptr};
  EXPECT_EQ(7, run_and_wait(argv, env));

  // The child's signal mask is empty even though ours blocks SIGTERM.
  sigset_t mask, old;
  // If the child inherited this mask, its own SIGTERM would stay pending and the shell would go on
  // to "exit 3"; the result would be 3 and not 1015.
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, &old);
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "kill -TERM $$; exit 3";
  char *argv2[] = {sh, c, cmd, nullptr};
  EXPECT_EQ(1000 + SIGTERM, run_and_wait(argv2, env));
  // Later tests run in this same process, so the old mask is put back.
  sigprocmask(SIG_SETMASK, &old, nullptr);

  // A program that cannot be found is reported and gives -1.
  char nothere[] = "no-such-program-here";
  char *argv3[] = {nothere, nullptr};
  // Started directly and not through run_and_wait, because the structure is examined after the
  // failure.
  struct childbase cb = {};
  cb.environment = env;
  cb.output.out = cb.output.err = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, child_execute_job(&cb, 0, argv3));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("no-such-program-here: No such file or directory"))
      << err;
  // A failed start leaves no command name, so there is nothing to free.
  EXPECT_EQ(nullptr, cb.cmd_name);
}

// Run exec_command in a forked child; the child's exit status, or 99 when
// exec_command returned.
static int exec_in_child(char **argv, char **envp)
{
  // A successful exec replaces the whole process, which would end the test program, so it is tried
  // in a child.
  pid_t pid = fork();
  if (pid == 0) {
    exec_command(argv, envp);
    // _exit skips the exit handlers and does not flush stdio buffers copied from the parent, which
    // would otherwise be written twice.
    _exit(99);
  }
  int status;
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PathTest, ExecCommand)
{
  ASSERT_EQ(0, chdir(dir.c_str()));
  // The script ends with its first argument as its status, so the 5 expected below shows that the
  // arguments survive the change to a shell.
  write_file("script", "exit $1\n", 0755);
  char script[] = "./script", five[] = "5";
  char *argv[] = {script, five, nullptr};
  char shell[] = "SHELL=/bin/sh";
  char *envp[] = {shell, nullptr};
  // No "#!" line: the script runs under $SHELL with its arguments.
  EXPECT_EQ(5, exec_in_child(argv, envp));

  char missing[] = "./missing";
  char *argv2[] = {missing, nullptr};
  char *empty[] = {nullptr};
  // No such file exists, so exec_command comes back and the child ends with 99.
  EXPECT_EQ(99, exec_in_child(argv2, empty));
}

} // namespace

namespace {

// The failure line of a job, for each way a command can end.
class ChildErrorTest : public ::testing::Test {
protected:
  void SetUp() override { zeb_test_reset(); }
};

TEST_F(ChildErrorTest, FailureLines)
{
  struct commands from_file = {};
  from_file.fileinfo.filenm = "Makefile";
  from_file.fileinfo.lineno = 3;
  // With no file name the place is shown as "<builtin>".
  struct commands builtin = {};
  // strsignal may reuse its buffer in the next call, so each text is copied at once.
  const std::string term = strsignal(SIGTERM);
  const std::string quit = strsignal(SIGQUIT);

  struct case_ {
    struct commands *cmds;
    unsigned int command_line; // index of the failing line, plus one
    int code, sig, core, ignored, silent;
    std::string want;
  };
  // An ignored failure loses the "***" and gains "(ignored)". Silent mode suppresses only ignored
  // failures: the fourth row prints nothing, while the fifth, silent but not ignored, still prints
  // its line.
  const case_ cases[] = {
      {&from_file, 1, 1, 0, 0, 0, 0, "make: *** [Makefile:3: t] Error 1\n"},
      {&from_file, 3, 2, 0, 0, 0, 0, "make: *** [Makefile:5: t] Error 2\n"},
      {&from_file, 1, 1, 0, 0, 1, 0, "make: [Makefile:3: t] Error 1 (ignored)\n"},
      {&from_file, 1, 1, 0, 0, 1, 1, ""},
      {&from_file, 1, 0, SIGTERM, 0, 0, 1, "make: *** [Makefile:3: t] " + term + "\n"},
      {&builtin, 1, 0, SIGQUIT, 1, 0, 0, "make: *** [<builtin>: t] " + quit + " (core dumped)\n"},
      {&builtin, 1, 0, SIGQUIT, 1, 1, 0, "make: [<builtin>: t] " + quit + " (core dumped) (ignored)\n"},
      {&builtin, 1, 127, 0, 0, 0, 0, "make: *** [<builtin>: t] Error 127\n"},
  };

  struct file *f = enter_file(strcache_add("t"));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const case_ &c = cases[i];
    SCOPED_TRACE(i);
    f->cmds = c.cmds;
    struct child ch = {};
    output_init(&ch.output);
    ch.file = f;
    ch.command_line = c.command_line;
    // This is a global setting, so every row sets it anew.
    run_silent = c.silent;
    testing::internal::CaptureStderr();
    child_error(&ch, c.code, c.sig, c.core, c.ignored);
    EXPECT_EQ(c.want, testing::internal::GetCapturedStderr());
  }
  // The file entry outlives this function, but the commands it points to are local variables.
  f->cmds = nullptr;
}

} // namespace
