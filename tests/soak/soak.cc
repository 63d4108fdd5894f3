// Soak tests: many randomised runs of the program under test, each checked
// against invariants that hold whatever the timing, never against timings.
//
// Usage: soak MODE BINARY ROUNDS [SEED]
//   interrupt  a -j8 build with a recursive level, hit by SIGINT, SIGTERM,
//              SIGHUP or SIGQUIT at a random moment, sent to the make alone
//              or to its whole process group.  Checked: the make ends, by
//              the same signal (status 1 for SIGQUIT) unless it finished
//              first; no target is left half written, none is written after
//              the make ended, no process of the run outlives it, nothing is
//              left in its temporary directory; a following uninterrupted
//              run completes every target.
//   jobserver  -j4 builds with a recursive level, fifo and pipe styles,
//              --shuffle=random, -k and random failing recipes; in some
//              rounds a sub-make is killed with SIGKILL.  Checked: never
//              more than 4 recipes run at once (marker files), every run
//              ends with the status its failures call for, no internal
//              error (and, without a kill, no token trouble) is reported,
//              nothing is left in the temporary directory.
// The program is run as `make` through a PATH shim, like the scenario cases.
// Exit status 0 when every round held, 1 after the first broken invariant
// (its round's directory is kept and named), 2 for trouble of the soak
// itself.  The seed makes a failing sequence of rounds repeatable.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// Generous bounds: a run that has not ended by then is a hang, not a slow
// machine.
const int run_limit_s = 120;
const int settle_limit_s = 30;

std::string binary;
std::string shim;
std::mt19937 rng;

[[noreturn]] void trouble(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  fputs("soak: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(2);
}

int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

void write_file(const std::string &path, const std::string &text)
{
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
    trouble("cannot write %s: %s", path.c_str(), strerror(errno));
}

bool read_file(const std::string &path, std::string *text)
{
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr)
    return false;
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    text->append(buf, n);
  fclose(f);
  return true;
}

std::vector<std::string> list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(d);
  return names;
}

void remove_tree(const std::string &path)
{
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &n : list_dir(path))
      remove_tree(path + "/" + n);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string make_temp_dir(const char *what)
{
  const char *t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zebsoak-" + what + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    trouble("mkdtemp: %s", strerror(errno));
  return buf.data();
}

double now_s()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void sleep_ms(int ms)
{
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct outcome {
  int status = 0; // waitpid status
  bool ended = false;
};

// Start `make ARGS` in DIR, in a process group of its own, with a clean
// environment whose TMPDIR is the round's own directory; stdout and stderr
// go to files of the round.
pid_t start_make(const std::string &dir, const std::string &tmpdir,
                 const std::vector<std::string> &args, const std::string &log)
{
  pid_t pid = fork();
  if (pid < 0)
    trouble("fork: %s", strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    // The soak's own signal settings must not leak into the run.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
      sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Recipes hit by SIGQUIT must not leave core files.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open((log + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0)
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::string path = "PATH=" + shim + ":/usr/bin:/bin";
    std::string tmp = "TMPDIR=" + tmpdir;
    std::string home = "HOME=" + dir;
    char *envp[] = {path.data(), tmp.data(), home.data(), (char *)"LC_ALL=C", nullptr};
    std::vector<char *> argv = {(char *)"make"};
    for (const std::string &a : args)
      argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    std::string prog = shim + "/make";
    execve(prog.c_str(), argv.data(), envp);
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// Wait for the make, up to the run limit; a make that does not end is
// killed with its group and reported.
outcome wait_make(pid_t pid)
{
  outcome o;
  double deadline = now_s() + run_limit_s;
  for (;;) {
    pid_t r = waitpid(pid, &o.status, WNOHANG);
    if (r == pid) {
      o.ended = true;
      return o;
    }
    if (r < 0 && errno != EINTR)
      trouble("waitpid: %s", strerror(errno));
    if (now_s() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &o.status, 0);
      return o;
    }
    sleep_ms(5);
  }
}

// Kill and collect the processes left to us, found by their parent in
// /proc: only our own children, never anything else on the machine.
void kill_strays()
{
  for (int pass = 0; pass < 50; ++pass) {
    bool any = false;
    for (const std::string &n : list_dir("/proc")) {
      if (n.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::string stat;
      if (!read_file("/proc/" + n + "/stat", &stat))
        continue;
      // The parent's id is the second field after the parenthesised name.
      size_t close = stat.rfind(')');
      int ppid = 0;
      if (close == std::string::npos ||
          sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != getpid())
        continue;
      kill(atoi(n.c_str()), SIGKILL);
      any = true;
    }
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
    if (!any)
      return;
    sleep_ms(20);
  }
}

// Every process of the run was our descendant, and this process is a
// subreaper: whatever outlives the make comes back to us.  Wait until none
// is left; returns false when some process still runs after the limit (it
// is killed then).
bool no_stray_processes()
{
  double deadline = now_s() + settle_limit_s;
  for (;;) {
    int st;
    pid_t r = waitpid(-1, &st, WNOHANG);
    if (r < 0 && errno == ECHILD)
      return true;
    if (r > 0)
      continue;
    if (now_s() > deadline) {
      kill_strays();
      return false;
    }
    sleep_ms(10);
  }
}

// The failure of one round: say what broke and keep its directory.
struct round_state {
  std::string dir;
  std::string what;
  int round = 0;
  bool failed = false;

  void fail(const char *fmt, ...)
  {
    if (failed)
      return;
    failed = true;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "soak %s: round %d: %s (kept %s)\n", what.c_str(), round, buf,
            dir.c_str());
  }
};

std::string status_text(int st)
{
  char buf[64];
  if (WIFSIGNALED(st))
    snprintf(buf, sizeof buf, "killed by signal %d", WTERMSIG(st));
  else
    snprintf(buf, sizeof buf, "exit %d", WEXITSTATUS(st));
  return buf;
}

void check_tmpdir_empty(round_state &rs, const std::string &tmpdir)
{
  std::vector<std::string> left = list_dir(tmpdir);
  if (!left.empty())
    rs.fail("left in the temporary directory: %s", left[0].c_str());
}

bool grep_file(const std::string &path, const char *needle)
{
  std::string text;
  return read_file(path, &text) && text.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Interrupt soak.

const char complete[] = "start\nend\n";

// A build whose every target is written in two steps with a pause between,
// by one of several kinds of recipe; some ignore the interrupting signals
// but end by themselves.
void write_interrupt_build(const std::string &dir, std::vector<std::string> *targets,
                           bool stubborn)
{
  static const char *const recipes[] = {
      // one shell line
      "\t@echo start > $@; sleep 0.0$(P); echo end >> $@\n",
      // one command a line
      "\t@echo start > $@\n\t@sleep 0.0$(P)\n\t@echo end >> $@\n",
      // ignores the signals, but ends by itself well within its grace
      "\t@trap '' INT TERM HUP QUIT; echo start > $@; sleep 0.0$(P); echo end >> $@\n",
      // the last step is a program started directly, without a shell
      "\t@echo start > $@; sleep 0.0$(P)\n\t@dd if=end.txt of=$@ oflag=append conv=notrunc status=none\n",
  };
  const int nrecipes = sizeof recipes / sizeof recipes[0];

  std::string top = stubborn ? "P = 5\nall: stubborn sub" : "P = 5\nall: sub";
  std::string rules;
  if (stubborn) {
    // Ignores the signals and waits for a file that appears only after the
    // interrupted run: it has to be killed.
    targets->push_back("stubborn");
    rules += "stubborn:\n\t@trap '' INT TERM HUP QUIT; echo start > $@; "
             "while [ ! -e go ]; do sleep 0.02; done; echo end >> $@\n";
  }
  int ntop = pick(8, 16);
  for (int i = 0; i < ntop; ++i) {
    std::string t = "t" + std::to_string(i);
    top += " " + t;
    targets->push_back(t);
    rules += t + ": P = " + std::to_string(pick(1, 9)) + "\n";
    rules += t + ":\n" + recipes[pick(0, nrecipes - 1)];
  }
  top += "\nsub:\n\t@$(MAKE) -s -C sub\n.PHONY: sub\n";
  write_file(dir + "/Makefile", top + rules);
  write_file(dir + "/end.txt", "end\n");

  mkdir((dir + "/sub").c_str(), 0777);
  std::string stop = "P = 5\nall:";
  std::string srules;
  int nsub = pick(4, 8);
  for (int i = 0; i < nsub; ++i) {
    std::string t = "s" + std::to_string(i);
    stop += " " + t;
    targets->push_back("sub/" + t);
    srules += t + ": P = " + std::to_string(pick(1, 9)) + "\n";
    srules += t + ":\n" + recipes[pick(0, nrecipes - 1)];
  }
  write_file(dir + "/sub/Makefile", stop + "\n" + srules);
  write_file(dir + "/sub/end.txt", "end\n");
}

// Targets not complete: "" when all are, else the first such name.
std::string half_written(const std::string &dir, const std::vector<std::string> &targets,
                         bool must_exist)
{
  for (const std::string &t : targets) {
    std::string text;
    if (!read_file(dir + "/" + t, &text)) {
      if (must_exist)
        return t + " (missing)";
      continue;
    }
    if (text != complete)
      return t;
  }
  return "";
}

// Modification times of the targets, to see whether anything wrote them.
std::string target_stamps(const std::string &dir, const std::vector<std::string> &targets)
{
  std::string s;
  for (const std::string &t : targets) {
    struct stat st;
    if (stat((dir + "/" + t).c_str(), &st) != 0) {
      s += t + " -\n";
      continue;
    }
    s += t + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size) + "\n";
  }
  return s;
}

void interrupt_round(round_state &rs, int *signalled)
{
  static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::vector<std::string> targets;
  std::string dir = rs.dir + "/build";
  std::string tmpdir = rs.dir + "/tmp";
  mkdir(dir.c_str(), 0777);
  mkdir(tmpdir.c_str(), 0777);
  bool stubborn = pick(0, 7) == 0;
  write_interrupt_build(dir, &targets, stubborn);

  int sig = sigs[pick(0, 3)];
  bool group = pick(0, 1) == 1;
  int delay = pick(0, 150);
  std::vector<std::string> args = {"-j8"};
  if (pick(0, 2) == 0)
    args.push_back(pick(0, 1) ? "-Otarget" : "-Oline");

  pid_t mk = start_make(dir, tmpdir, args, rs.dir + "/run1");
  // Signals are caught once the first recipe runs; before that the make
  // ends by the default action, which proves nothing.
  double deadline = now_s() + run_limit_s;
  auto started = [&] {
    for (const std::string &t : targets)
      if (access((dir + "/" + t).c_str(), F_OK) == 0)
        return true;
    return false;
  };
  auto running = [&] {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, mk, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  while (!started() && running() && now_s() < deadline)
    sleep_ms(1);
  sleep_ms(delay);
  kill(group ? -mk : mk, sig);
  outcome o = wait_make(mk);
  std::string after = target_stamps(dir, targets);
  if (!o.ended)
    rs.fail("the interrupted run did not end");
  if (stubborn && !grep_file(rs.dir + "/run1.err", "stubborn] Killed"))
    rs.fail("the recipe ignoring signal %d was not reported killed", sig);

  bool finished = WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0;
  if (finished) {
    // The signal came after the run was over: everything must be built.
    std::string h = half_written(dir, targets, true);
    if (!h.empty())
      rs.fail("run ended with status 0 but %s is not complete", h.c_str());
  } else {
    ++*signalled;
    bool by_same = sig == SIGQUIT ? WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1
                                  : WIFSIGNALED(o.status) && WTERMSIG(o.status) == sig;
    if (!by_same)
      rs.fail("signal %d (%s) gave %s", sig, group ? "group" : "make alone",
              status_text(o.status).c_str());
    std::string h = half_written(dir, targets, false);
    if (!h.empty())
      rs.fail("half-written target %s left after signal %d (%s)", h.c_str(), sig,
              group ? "group" : "make alone");
  }

  if (!no_stray_processes())
    rs.fail("processes of the run outlived the make (signal %d)", sig);
  if (target_stamps(dir, targets) != after)
    rs.fail("a target was written after the make had ended (signal %d)", sig);
  check_tmpdir_empty(rs, tmpdir);
  if (grep_file(rs.dir + "/run1.err", "INTERNAL"))
    rs.fail("internal error reported by the interrupted run");

  // Nothing left behind may be taken as good: a full run completes all.
  write_file(dir + "/go", "");
  pid_t again = start_make(dir, tmpdir, {"-j8"}, rs.dir + "/run2");
  o = wait_make(again);
  if (!o.ended || !WIFEXITED(o.status) || WEXITSTATUS(o.status) != 0)
    rs.fail("the completing run gave %s", status_text(o.status).c_str());
  std::string h = half_written(dir, targets, true);
  if (!h.empty())
    rs.fail("after the completing run %s is not complete", h.c_str());
  if (!no_stray_processes())
    rs.fail("processes of the completing run outlived it");
  check_tmpdir_empty(rs, tmpdir);
}

// ---------------------------------------------------------------------------
// Jobserver soak.

const int jobserver_slots = 4;

// Every recipe marks itself running in run/ (one file per recipe), counts
// the marks and logs the count.  A mark is made after the recipe started and
// removed before it ends, so a count never exceeds the recipes running at
// that moment.  Some recipes fail.
void write_jobserver_build(const std::string &dir, int *nfail_top, int *nfail_sub)
{
  const char *recipe =
      "\t@echo $$PPID > $(PIDFILE); touch $(RUN)/$(ID); ls $(RUN) | wc -l >> $(COUNTS); "
      "sleep 0.0$(P); rm $(RUN)/$(ID); exit $(F)\n";
  auto rules = [&](const std::string &prefix, int n, int *nfail, std::string *goal) {
    std::string r;
    for (int i = 0; i < n; ++i) {
      std::string t = prefix + std::to_string(i);
      *goal += " " + t;
      int fail = pick(0, 9) == 0;
      *nfail += fail;
      r += t + ": P = " + std::to_string(pick(1, 9)) + "\n";
      r += t + ": F = " + std::to_string(fail) + "\n";
      r += t + ": ID = " + prefix + "$@\n";
      r += ".PHONY: " + t + "\n" + t + ":\n" + recipe;
    }
    return r;
  };

  std::string vars = "RUN = " + dir + "/run\nCOUNTS = " + dir + "/counts\n";
  std::string top = vars + "PIDFILE = /dev/null\nall:";
  std::string body = rules("t", pick(6, 16), nfail_top, &top);
  top += " sub1 sub2\nsub1 sub2:\n\t@$(MAKE) -s -C $@\n.PHONY: sub1 sub2\n";
  write_file(dir + "/Makefile", top + body);
  for (const char *sub : {"sub1", "sub2"}) {
    mkdir((dir + "/" + sub).c_str(), 0777);
    // Each recipe of a sub-make leaves the sub-make's process id.
    std::string goal = vars + "PIDFILE = " + dir + "/pid." + sub + "\nall:";
    std::string b = rules(std::string(sub) + "x", pick(3, 8), nfail_sub, &goal);
    write_file(dir + "/" + sub + "/Makefile", goal + "\n" + b);
  }
  mkdir((dir + "/run").c_str(), 0777);
}

// Wait for a sub-make to leave its process id, then SIGKILL it, making sure
// first that it is a child of the make under test (and so ours to kill).
// Returns whether it was killed.
bool kill_submake(const std::string &pidfile, pid_t mk)
{
  double deadline = now_s() + run_limit_s;
  std::string text;
  while (!(read_file(pidfile, &text) && !text.empty() && text.back() == '\n')) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (now_s() > deadline || waitid(P_PID, mk, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
      return false;
    sleep_ms(2);
  }
  sleep_ms(pick(0, 60));
  pid_t pid = atoi(text.c_str());
  std::string stat;
  if (pid <= 1 || !read_file("/proc/" + std::to_string(pid) + "/stat", &stat))
    return false;
  size_t close = stat.rfind(')');
  int ppid = 0;
  char state = 0;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
      ppid != mk || state == 'Z')
    return false;
  return kill(pid, SIGKILL) == 0;
}

void jobserver_round(round_state &rs, int *most, int *kills)
{
  std::string dir = rs.dir + "/build";
  std::string tmpdir = rs.dir + "/tmp";
  mkdir(dir.c_str(), 0777);
  mkdir(tmpdir.c_str(), 0777);
  int nfail_top = 0, nfail_sub = 0;
  write_jobserver_build(dir, &nfail_top, &nfail_sub);

  std::vector<std::string> args = {"-j" + std::to_string(jobserver_slots), "-k",
                                   "--shuffle=random"};
  args.push_back(pick(0, 1) ? "--jobserver-style=fifo" : "--jobserver-style=pipe");
  if (pick(0, 2) == 0)
    args.push_back("-Otarget");
  pid_t mk = start_make(dir, tmpdir, args, rs.dir + "/run");
  // Now and then a sub-make is killed outright: its jobs go on running
  // without the tokens it held, and the limit must still hold.
  bool killed = pick(0, 3) == 0 && kill_submake(dir + "/pid.sub1", mk);
  *kills += killed;
  outcome o = wait_make(mk);
  if (!o.ended)
    rs.fail("the run did not end (%s)", args[3].c_str());
  if (!no_stray_processes())
    rs.fail("processes of the run outlived it");

  int want = killed || nfail_top + nfail_sub > 0 ? 2 : 0;
  if (!WIFEXITED(o.status) || WEXITSTATUS(o.status) != want)
    rs.fail("%d failing recipes, status %s (want exit %d)", nfail_top + nfail_sub,
            status_text(o.status).c_str(), want);

  // The one case the limit cannot hold: the killed sub-make held every
  // token, so none is left in the jobserver to stand for the slot of its
  // orphaned jobs, and the make above goes on with its own free slot.
  int limit = jobserver_slots;
  std::string err;
  read_file(rs.dir + "/run.err", &err);
  size_t lost_at = err.find("tokens lost with killed sub-makes (");
  if (killed && lost_at != std::string::npos) {
    size_t colon = err.find("): ", lost_at);
    if (colon != std::string::npos && atoi(err.c_str() + colon + 3) == jobserver_slots - 1)
      limit = jobserver_slots + 1;
  }

  std::string counts;
  read_file(dir + "/counts", &counts);
  int n = 0, seen = 0;
  for (const char *p = counts.c_str(); *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      n = n * 10 + (*p - '0');
    } else if (*p == '\n') {
      if (n > *most)
        *most = n;
      if (n > limit)
        rs.fail("%d recipes ran at once with -j%d (%s)", n, jobserver_slots, args[3].c_str());
      n = 0;
      ++seen;
    }
  }
  if (seen == 0)
    rs.fail("no recipe ran");
  if (grep_file(rs.dir + "/run.err", "INTERNAL"))
    rs.fail("internal error reported");
  if (grep_file(rs.dir + "/run.err", "token") && !killed)
    rs.fail("token trouble reported");
  check_tmpdir_empty(rs, tmpdir);
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 4 || argc > 5)
    trouble("usage: soak interrupt|jobserver BINARY ROUNDS [SEED]");
  std::string mode = argv[1];
  char real[PATH_MAX];
  if (realpath(argv[2], real) == nullptr)
    trouble("%s: %s", argv[2], strerror(errno));
  binary = real;
  int rounds = atoi(argv[3]);
  unsigned seed = argc == 5 ? (unsigned)strtoul(argv[4], nullptr, 10)
                            : (unsigned)time(nullptr) ^ (unsigned)getpid();
  rng.seed(seed);
  if (mode != "interrupt" && mode != "jobserver")
    trouble("unknown mode %s", mode.c_str());

  // Orphans of the runs come back here, so that none can go unnoticed.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    trouble("prctl(PR_SET_CHILD_SUBREAPER): %s", strerror(errno));

  std::string root = make_temp_dir(mode.c_str());
  shim = root + "/shim";
  if (mkdir(shim.c_str(), 0777) != 0 || symlink(binary.c_str(), (shim + "/make").c_str()) != 0)
    trouble("cannot make the shim in %s: %s", root.c_str(), strerror(errno));

  int failures = 0, signalled = 0, most = 0, kills = 0;
  double start = now_s();
  for (int r = 1; r <= rounds; ++r) {
    round_state rs;
    rs.what = mode;
    rs.round = r;
    rs.dir = root + "/round" + std::to_string(r);
    mkdir(rs.dir.c_str(), 0777);
    if (mode == "interrupt")
      interrupt_round(rs, &signalled);
    else
      jobserver_round(rs, &most, &kills);
    if (rs.failed) {
      ++failures;
      break;
    }
    remove_tree(rs.dir);
  }

  if (mode == "interrupt")
    printf("soak interrupt: %d rounds (seed %u), %d ended by the signal, %.1f s: %s\n",
           rounds, seed, signalled, now_s() - start, failures ? "FAILED" : "ok");
  else
    printf("soak jobserver: %d rounds (seed %u), %d with a sub-make killed, at most %d "
           "recipes at once, %.1f s: %s\n",
           rounds, seed, kills, most, now_s() - start, failures ? "FAILED" : "ok");
  if (failures == 0) {
    remove_tree(root);
    return 0;
  }
  return 1;
}
