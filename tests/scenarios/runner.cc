// Scenario runner: runs one .case file against the binary under test in a
// fresh temporary directory and compares its output, status and files.
//
// Usage: scenario_runner BINARY CASE-FILE
// Exit status: 0 pass, 1 mismatch, 2 malformed case or runner trouble,
// 77 skipped because something the case requires is not on this machine.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace
{

// Seconds each of setup, cmd and check may take, unless the case declares
// its own limit (a case driving heavy tools on a loaded machine).
const int default_timeout = 30;
const int max_timeout = 600;
const int diff_context = 3;
const int skip_status = 77; // what CTest is told marks a skipped test

// The process group of the command running now, or 0. A runner stopped from
// outside (an interrupted or killed ctest) takes the group along, so that
// nothing a case started outlives the runner.
volatile sig_atomic_t running_group = 0;

void stop_with_group(int sig)
{
  if (running_group > 0)
    kill(-running_group, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A file to create before the case runs. The name is relative to the case directory and may
// contain subdirectories, which make_dirs creates.
struct case_file {
  std::string name, text;
  bool nonl = false;
};

struct scenario {
  std::vector<std::string> needs; // commands, or shell tests that must pass
  std::vector<case_file> files;
  std::vector<std::string> env; // "NAME=value", later entries win
  std::string setup, cmd = "make", check;
  std::string stdin_text, want_stdout, want_stderr;
  bool has_stdin = false;
  int want_status = 0;
  int timeout = default_timeout; // seconds, for each command
};

struct run_result {
  std::string out, err;
  int status = 0; // exit status, or 128 + signal number
  bool timed_out = false;
  int limit = 0; // the seconds it was allowed
};

// Ends the run with status 2, so trouble in the runner or the case text is not mistaken for a
// mismatch, which gives 1.
[[noreturn]] void die_runner(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fputs("scenario_runner: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(2);
}

std::string read_whole(const std::string &path)
{
  int fd;
  do
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    die_runner("cannot open %s: %s", path.c_str(), strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      die_runner("cannot read %s: %s", path.c_str(), strerror(errno));
    if (n == 0)
      break;
    // Appending by length keeps zero bytes, so binary output is compared in full.
    text.append(buf, size_t(n));
  }
  close(fd);
  return text;
}

void write_whole(const std::string &path, const std::string &text)
{
  int fd;
  do
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    die_runner("cannot create %s: %s", path.c_str(), strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may accept only part of the text, so the loop continues from the first byte not yet
    // written.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      die_runner("cannot write %s: %s", path.c_str(), strerror(errno));
    done += size_t(n);
  }
  // EINTR is not retried: on Linux the descriptor is already released by then, and a second close
  // could hit an unrelated one.
  if (close(fd) != 0 && errno != EINTR)
    die_runner("cannot write %s: %s", path.c_str(), strerror(errno));
}

// Strips blanks and line ends from both sides. Text made only of those becomes empty, which is how
// run_case recognises a setup or check with nothing to run.
std::string trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// ---- Case parsing --------------------------------------------------------

// Store one finished section into the scenario.  Text sections are taken
// literally; status and env are read as values.
void store_section(scenario &sc, const std::string &kind,
                   const std::string &arg, const std::string &body,
                   std::vector<std::string> &seen, const std::string &where)
{
  bool file_kind = kind == "file" || kind == "file-nonl";
  if (file_kind) {
    if (arg.empty())
      die_runner("%s: '=== %s' needs a file name", where.c_str(), kind.c_str());
    if (arg[0] == '/')
      die_runner("%s: file name must be relative: %s", where.c_str(),
                 arg.c_str());
    case_file f{arg, body, kind == "file-nonl"};
    if (f.nonl && !f.text.empty() && f.text.back() == '\n')
      f.text.pop_back();
    sc.files.push_back(f);
    return;
  }
  for (auto &k : seen)
    if (k == kind)
      die_runner("%s: section '%s' given twice", where.c_str(), kind.c_str());
  seen.push_back(kind);
  if (!arg.empty() && kind != "status" && kind != "timeout")
    die_runner("%s: section '%s' takes no argument", where.c_str(),
               kind.c_str());

  if (kind == "requires") {
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      std::string line = trim(body.substr(pos, nl - pos));
      pos = nl == std::string::npos ? body.size() : nl + 1;
      if (!line.empty())
        sc.needs.push_back(line);
    }
  } else if (kind == "setup")
    sc.setup = body;
  else if (kind == "cmd")
    sc.cmd = body;
  else if (kind == "check")
    sc.check = body;
  else if (kind == "stdin") {
    sc.stdin_text = body;
    sc.has_stdin = true;
  } else if (kind == "stdout")
    sc.want_stdout = body;
  else if (kind == "stderr")
    sc.want_stderr = body;
  else if (kind == "status") {
    std::string v = trim(arg.empty() ? body : arg);
    char *end;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 0 || n > 255)
      die_runner("%s: bad status '%s'", where.c_str(), v.c_str());
    sc.want_status = int(n);
  } else if (kind == "timeout") {
    std::string v = trim(arg.empty() ? body : arg);
    char *end;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 1 || n > max_timeout)
      die_runner("%s: bad timeout '%s' (1-%d seconds)", where.c_str(), v.c_str(),
                 max_timeout);
    sc.timeout = int(n);
  } else if (kind == "env") {
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      std::string line = body.substr(pos, nl - pos);
      pos = nl == std::string::npos ? body.size() : nl + 1;
      if (trim(line).empty())
        continue;
      size_t eq = line.find('=');
      if (eq == 0 || eq == std::string::npos)
        die_runner("%s: env line is not NAME=value: %s", where.c_str(),
                   line.c_str());
      sc.env.push_back(line);
    }
  } else {
    die_runner("%s: unknown section '%s'", where.c_str(), kind.c_str());
  }
}

// Reads the case line by line, gathering a body until the next header or the end of the text, and
// only then passes it to store_section. Lines before the first header are ignored, which leaves
// room for a description.
scenario parse_case(const std::string &path)
{
  std::string text = read_whole(path);
  // With this newline in place the search for '\n' below cannot fail, so nl + 1 is always a valid
  // next position.
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  scenario sc;
  std::vector<std::string> seen;
  std::string kind, arg, body, where;
  bool in_section = false;
  size_t pos = 0;
  unsigned lineno = 0, header_line = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos + 1); // keeps the newline
    pos = nl + 1;
    ++lineno;
    // The blank after the signs is part of the marker, so a bare "===" line is body text. A body
    // line cannot itself begin with the full marker.
    if (line.compare(0, 4, "=== ") != 0) {
      if (in_section)
        body += line;
      continue;
    }
    // The header just read closes the section before it; errors in that section are reported at
    // its own header line, not at this one.
    if (in_section)
      store_section(sc, kind, arg, body, seen,
                    path + ":" + std::to_string(header_line));
    std::string head = trim(line.substr(4));
    // Only the first blank splits the header, so "=== file a b.txt" gives kind "file" and the name
    // "a b.txt".
    size_t sp = head.find_first_of(" \t");
    kind = head.substr(0, sp);
    arg = sp == std::string::npos ? "" : trim(head.substr(sp));
    body.clear();
    in_section = true;
    header_line = lineno;
    if (kind.empty())
      die_runner("%s:%u: section header without a kind", path.c_str(), lineno);
  }
  // No header follows the last section, so it is stored here.
  if (in_section)
    store_section(sc, kind, arg, body, seen,
                  path + ":" + std::to_string(header_line));
  return sc;
}

// ---- Directories -----------------------------------------------------------

void make_dirs(const std::string &dir, const std::string &rel)
{
  // Create each leading directory of REL below DIR.
  for (size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1)) {
    // For "a/b/c.txt" this makes "a", then "a/b"; the last component is left for write_whole.
    // Directories that exist already are accepted, since several files may share them.
    std::string d = dir + "/" + rel.substr(0, slash);
    if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST)
      die_runner("cannot create directory %s: %s", d.c_str(), strerror(errno));
  }
}

// The entries of a directory, sorted, without "." and "..".
std::vector<std::string> dir_names(const std::string &path)
{
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Remove a tree even where a case made directories unreadable or unwritable.
void remove_tree(const std::string &path)
{
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    for (auto &n : dir_names(path))
      remove_tree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// ---- Running commands ----------------------------------------------------

struct sandbox {
  std::string root; // the temporary area
  std::string dir;  // the case directory (realpath), inside root
  std::string shim; // holds the `make` link, inside root
  std::string tmp;  // the case's TMPDIR, inside root
  std::vector<std::string> env;
  int timeout = default_timeout; // seconds, for each command
};

// Runs in the child after 0, 1 and 2 are set up. It closes whatever the runner inherited from its
// own caller, so the program under test starts with the three standard descriptors only.
void close_inherited_fds()
{
#ifdef SYS_close_range
  // One call covers everything from 3 up. If the kernel refuses it, the loop below closes the
  // descriptors one by one.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
    return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when there is no fixed limit; 1024 is used then.
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd)
    close(int(fd));
}

// Run SCRIPT with /bin/sh -c in the case directory (with -e when every
// command of the script must succeed, as in setup and check sections).
// Output goes to files in the temporary area (not pipes), so a chatty child
// can never block on us.
run_result run_shell(const sandbox &sb, const std::string &script,
                     const std::string *input, const char *tag, bool errexit)
{
  std::string out_path = sb.root + "/" + tag + ".out";
  std::string err_path = sb.root + "/" + tag + ".err";
  std::string in_path = "/dev/null";
  if (input) {
    in_path = sb.root + "/" + tag + ".in";
    write_whole(in_path, *input);
  }
  int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd =
      open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int err_fd =
      open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0)
    die_runner("cannot open capture files: %s", strerror(errno));

  std::vector<char *> envp;
  for (auto &e : sb.env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  const char *argv[] = {"sh", errexit ? "-ec" : "-c", script.c_str(), nullptr};

  // SIGCHLD stays blocked in the runner so sigtimedwait can wait for the
  // child with a deadline; the child gets the original mask back. The
  // signals that stop the runner wait until the child's group is on record,
  // or a runner stopped right after the fork would leave the child running.
  sigset_t chld, stops, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &chld, &old);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    die_runner("fork: %s", strerror(errno));
  if (pid == 0) {
    // Own process group, so a timeout (or clean-up) can kill every
    // descendant; default dispositions, so the program sees a normal start.
    setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP)
        signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (chdir(sb.dir.c_str()) != 0)
      _exit(126);
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
      _exit(126);
    close_inherited_fds();
    execve("/bin/sh", const_cast<char **>(argv), envp.data());
    _exit(127);
  }
  setpgid(pid, pid); // also here, so the group exists before any kill
  running_group = pid;
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  close(in_fd);
  close(out_fd);
  close(err_fd);

  run_result r;
  r.limit = sb.timeout;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += sb.timeout;
  for (;;) {
    // Look without reaping: the zombie keeps the pid (and so the process
    // group id) from being reused until the group has been killed below.
    siginfo_t info;
    info.si_pid = 0;
    int rc = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid)
      break;
    if (rc < 0 && errno != EINTR)
      die_runner("waitid: %s", strerror(errno));
    timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) {
      r.timed_out = true;
      break;
    }
    sigtimedwait(&chld, nullptr, &left); // woken by SIGCHLD or the deadline
  }
  // Nothing the case started may outlive it and touch the directory later.
  kill(-pid, SIGKILL);
  running_group = 0;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      die_runner("waitpid: %s", strerror(errno));
  sigprocmask(SIG_SETMASK, &old, nullptr);

  r.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_whole(out_path);
  r.err = read_whole(err_path);
  return r;
}

// ---- Reporting -------------------------------------------------------------

std::vector<std::string> split_lines(const std::string &s)
{
  // Each element keeps its newline, so a missing final newline is a difference.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    lines.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Print a line with its end marked by '$' and control characters spelled out,
// so trailing blanks, tabs and a missing final newline are visible.
void print_line(char mark, const std::string &line)
{
  std::string shown(1, mark);
  bool has_nl = !line.empty() && line.back() == '\n';
  size_t n = has_nl ? line.size() - 1 : line.size();
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up do not look negative and pass the 0x20 test; UTF-8 text is
    // printed as it is.
    unsigned char c = line[i];
    if (c == '\t')
      shown += "\\t";
    else if (c == '\r')
      shown += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    } else
      shown += char(c);
  }
  shown += has_nl ? "$" : "   (no newline at end)";
  puts(shown.c_str());
}

// Unified-style line diff from a longest-common-subsequence table; outputs
// are small, so the quadratic table is fine.  Very long texts are shown whole.
void print_diff(const std::string &want, const std::string &got)
{
  std::vector<std::string> a = split_lines(want), b = split_lines(got);
  size_t n = a.size(), m = b.size();
  // At most 4000000 cells, which 1999 lines on each side just reach; with a 4-byte unsigned that
  // is 16 MB.
  if ((n + 1) * (m + 1) > 4000000) {
    puts("--- expected");
    for (auto &l : a)
      print_line(' ', l);
    puts("+++ actual");
    for (auto &l : b)
      print_line(' ', l);
    return;
  }
  // at(i, j) is the length of the longest common subsequence of a from line i and b from line j.
  // The extra row and column stand for an exhausted side and stay 0, which is why the table is
  // filled from the end.
  std::vector<unsigned> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> unsigned & {
    return lcs[i * (m + 1) + j];
  };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1
                              : std::max(at(i + 1, j), at(i, j + 1));

  // Both positions are recorded even when an edit uses only one side, because the hunk header
  // needs the line number in each text.
  struct edit {
    char op;
    size_t ai, bi;
  };
  std::vector<edit> script;
  size_t i = 0, j = 0;
  // Walk forward along a longest common subsequence. On a tie the removal goes first, so a changed
  // line shows as '-' followed by '+': wanting x, y and getting x, z gives " x", "-y", "+z".
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j])
      script.push_back({' ', i++, j++});
    else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1)))
      script.push_back({'-', i++, j});
    else
      script.push_back({'+', i, j++});
  }

  puts("--- expected");
  puts("+++ actual");
  size_t k = 0;
  while (k < script.size()) {
    // Skip to the next change. If only unchanged lines remain, there is no further hunk.
    while (k < script.size() && script[k].op == ' ')
      ++k;
    if (k == script.size())
      break;
    // A hunk: changes plus context, merging changes closer than 2*context.
    size_t start = k >= size_t(diff_context) ? k - diff_context : 0, end = k;
    for (;;) {
      while (end < script.size() && script[end].op != ' ')
        ++end;
      size_t run = end;
      while (run < script.size() && script[run].op == ' ')
        ++run;
      // Up to 6 unchanged lines between two changes are kept in one hunk. With 7, each hunk takes
      // 3 and one line is left out, so hunks cannot overlap.
      if (run < script.size() && run - end <= size_t(2 * diff_context))
        end = run;
      else {
        end = std::min(end + diff_context, script.size());
        break;
      }
    }
    // Context counts on both sides, '-' only for the expected text and '+' only for the actual
    // one. The x, y against x, z example gives "@@ -1,2 +1,2 @@".
    size_t a_count = 0, b_count = 0;
    for (size_t x = start; x < end; ++x) {
      if (script[x].op != '+')
        ++a_count;
      if (script[x].op != '-')
        ++b_count;
    }
    // An empty range is numbered by the line before it, as diff does.
    printf("@@ -%zu,%zu +%zu,%zu @@\n", script[start].ai + (a_count ? 1 : 0),
           a_count, script[start].bi + (b_count ? 1 : 0), b_count);
    for (size_t x = start; x < end; ++x) {
      const edit &e = script[x];
      print_line(e.op, e.op == '+' ? b[e.bi] : a[e.ai]);
    }
    k = end;
  }
}

// Used for setup and check, which have no expected text; an empty stream prints nothing, not even
// its title.
void print_output(const char *title, const std::string &text)
{
  if (text.empty())
    return;
  printf("%s:\n", title);
  for (auto &l : split_lines(text))
    print_line(' ', l);
}

std::string describe_status(const run_result &r)
{
  if (r.timed_out)
    return "killed after " + std::to_string(r.limit) + " s timeout";
  if (r.status > 128)
    return std::to_string(r.status) + " (signal " +
           std::to_string(r.status - 128) + ")";
  return std::to_string(r.status);
}

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty, as an empty string matches at every position.
std::string replace_all(std::string s, const std::string &from,
                        const std::string &to)
{
  for (size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// ---- The case ------------------------------------------------------------

sandbox make_sandbox(const std::string &binary, const scenario &sc)
{
  const char *tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/zebcase.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    die_runner("mkdtemp %s: %s", templ.c_str(), strerror(errno));
  char real[PATH_MAX];
  if (!realpath(buf.data(), real))
    die_runner("realpath %s: %s", buf.data(), strerror(errno));

  sandbox sb;
  sb.root = real;
  sb.dir = sb.root + "/case";
  sb.shim = sb.root + "/shim";
  sb.tmp = sb.root + "/tmp";
  if (mkdir(sb.dir.c_str(), 0777) != 0 || mkdir(sb.shim.c_str(), 0777) != 0 ||
      mkdir(sb.tmp.c_str(), 0777) != 0)
    die_runner("cannot create directories in %s: %s", sb.root.c_str(),
               strerror(errno));
  if (symlink(binary.c_str(), (sb.shim + "/make").c_str()) != 0)
    die_runner("cannot link %s: %s", binary.c_str(), strerror(errno));

  std::vector<std::string> env = {"PATH=" + sb.shim + ":/usr/bin:/bin",
                                  "HOME=" + sb.dir, "LC_ALL=C",
                                  "TMPDIR=" + sb.tmp};
  for (auto &e : sc.env) {
    std::string name = e.substr(0, e.find('=') + 1);
    bool replaced = false;
    for (auto &old : env)
      if (old.compare(0, name.size(), name) == 0) {
        old = e;
        replaced = true;
      }
    if (!replaced)
      env.push_back(e);
  }
  sb.env = env;
  sb.timeout = sc.timeout;

  for (auto &f : sc.files) {
    make_dirs(sb.dir, f.name);
    write_whole(sb.dir + "/" + f.name, f.text);
  }
  return sb;
}

// Whether NAME is an executable file in a directory of the case's PATH.
bool on_case_path(const sandbox &sb, const std::string &name)
{
  std::string path;
  for (auto &e : sb.env)
    if (e.compare(0, 5, "PATH=") == 0)
      path = e.substr(5);
  size_t pos = 0;
  for (;;) {
    size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon - pos);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(file.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string::npos)
      return false;
    pos = colon + 1;
  }
}

// The first requirement of the case this machine does not meet, or null.
// A single word names a command; anything longer is a shell test, run like
// a setup line, that must succeed.
const std::string *unmet_requirement(const sandbox &sb, const scenario &sc)
{
  for (auto &req : sc.needs) {
    bool met;
    if (req.find_first_of(" \t") == std::string::npos)
      met = on_case_path(sb, req);
    else {
      run_result r = run_shell(sb, req, nullptr, "requires", true);
      met = r.status == 0 && !r.timed_out;
    }
    if (!met)
      return &req;
  }
  return nullptr;
}

enum class outcome { pass, fail, skip };

outcome run_case(const std::string &binary, const std::string &case_path)
{
  scenario sc = parse_case(case_path);
  sandbox sb = make_sandbox(binary, sc);
  bool ok = true;

  if (const std::string *req = unmet_requirement(sb, sc)) {
    printf("SKIP %s: requires %s\n", case_path.c_str(), req->c_str());
    remove_tree(sb.root);
    return outcome::skip;
  }

  if (!trim(sc.setup).empty()) {
    run_result s = run_shell(sb, sc.setup, nullptr, "setup", true);
    if (s.status != 0 || s.timed_out) {
      printf("FAIL %s: setup exited with status %s\n", case_path.c_str(),
             describe_status(s).c_str());
      print_output("setup stdout", s.out);
      print_output("setup stderr", s.err);
      printf("case directory kept: %s\n", sb.dir.c_str());
      return outcome::fail;
    }
  }

  run_result r =
      run_shell(sb, sc.cmd, sc.has_stdin ? &sc.stdin_text : nullptr, "cmd", false);
  std::string want_out = replace_all(sc.want_stdout, "@TMP@", sb.dir);
  std::string want_err = replace_all(sc.want_stderr, "@TMP@", sb.dir);

  if (r.out != want_out) {
    ok = false;
    printf("FAIL %s: standard output differs\n", case_path.c_str());
    print_diff(want_out, r.out);
  }
  if (r.err != want_err) {
    ok = false;
    printf("FAIL %s: standard error differs\n", case_path.c_str());
    print_diff(want_err, r.err);
  }
  if (r.timed_out || r.status != sc.want_status) {
    ok = false;
    printf("FAIL %s: exit status: expected %d, got %s\n", case_path.c_str(),
           sc.want_status, describe_status(r).c_str());
  }

  if (!trim(sc.check).empty()) {
    run_result c = run_shell(sb, sc.check, nullptr, "check", true);
    if (c.status != 0 || c.timed_out) {
      ok = false;
      printf("FAIL %s: check exited with status %s\n", case_path.c_str(),
             describe_status(c).c_str());
      print_output("check stdout", c.out);
      print_output("check stderr", c.err);
    }
  }

  // Whatever the program or the case put in the temporary directory must be
  // gone by now: a jobserver fifo or capture file left behind is a leak.
  std::vector<std::string> left = dir_names(sb.tmp);
  if (!left.empty()) {
    ok = false;
    printf("FAIL %s: left in TMPDIR:", case_path.c_str());
    for (auto &n : left)
      printf(" %s", n.c_str());
    putchar('\n');
  }

  if (ok) {
    remove_tree(sb.root);
  } else {
    printf("command:\n%s", sc.cmd.c_str());
    if (sc.cmd.empty() || sc.cmd.back() != '\n')
      putchar('\n');
    printf("case directory kept: %s\n", sb.dir.c_str());
  }
  return ok ? outcome::pass : outcome::fail;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3)
    die_runner("usage: scenario_runner BINARY CASE-FILE");
  char binary[PATH_MAX];
  if (!realpath(argv[1], binary))
    die_runner("binary %s: %s", argv[1], strerror(errno));
  if (access(binary, X_OK) != 0)
    die_runner("binary %s is not executable", binary);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = stop_with_group;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaction(sig, &sa, nullptr);
  outcome o = run_case(binary, argv[2]);
  fflush(stdout);
  return o == outcome::pass ? 0 : o == outcome::skip ? skip_status : 1;
}
