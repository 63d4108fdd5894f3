// Unit tests of the driver: the character classes, the signal helpers and
// the environment of a re-executed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <csignal>
#include <string>
#include <vector>

#include "debug.h"
#include "makeint.h"
#include "main.h"

#include "test_support.h"

namespace {

struct DriverTest : ::testing::Test {
  void SetUp() override { zeb_test_reset(); }
};

TEST_F(DriverTest, StopcharMap)
{
  struct case_ {
    // An int and not a char, so that 0xe9 is a valid positive index even where char is signed.
    int c;
    unsigned short want;
  };
  static const case_ cases[] = {
      {'\0', stop_nul},   {' ', stop_blank},       {'\t', stop_blank},
      {'\n', stop_newline}, {'\v', stop_newline},  {'\f', stop_newline},
      {'\r', stop_newline}, {'#', stop_comment},   {';', stop_semi},
      {'=', stop_equals}, {':', stop_colon},       {'(', stop_bracket},
      {'}', stop_bracket}, {'|', stop_pipe},       {'.', stop_dot | stop_namechar},
      {',', stop_comma},  {'$', stop_dollar},      {'/', stop_dirsep},
      {'-', stop_namechar}, {'_', stop_namechar},  {'a', stop_namechar},
      {'Z', stop_namechar}, {'7', stop_namechar},  {'%', 0},
      {'\\', 0},          {0xe9, 0},               {0xa0, 0},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.c);
    // Compared for equality, so a stray extra class bit fails too. Only "." in this table carries
    // two classes, and bytes above 127 must have none.
    EXPECT_EQ(c.want, stopchar_map[c.c]);
  }
}

// Outside the punctuation the reader stops at, a character's class is that
// of the "C" locale's character classes, for every byte.
TEST_F(DriverTest, StopcharMapFollowsCClasses)
{
  static const char special[] = "#;=:|.,(){}$-_ \t/";
  for (int c = 1; c <= UCHAR_MAX; ++c) {
    if (strchr(special, c) != nullptr)
      continue;
    SCOPED_TRACE(c);
    unsigned short want = 0;
    if (isspace(c))
      want = stop_newline;
    else if (isalnum(c))
      want = stop_namechar;
    EXPECT_EQ(want, stopchar_map[c]);
  }
}

// With any level set the signal turns debugging off. With none set it turns on db_basic, and the
// earlier db_all is not remembered.
TEST_F(DriverTest, DebugSignalTogglesBasicOutput)
{
  db_level = db_all;
  debug_signal_handler(SIGUSR1);
  EXPECT_EQ(0, db_level);
  debug_signal_handler(SIGUSR1);
  EXPECT_EQ(db_basic, db_level);
  db_level = 0;
}

TEST_F(DriverTest, BsdSignalReturnsPreviousHandler)
{
  bsd_signal_ret_t old = bsd_signal(SIGUSR2, SIG_IGN);
  // Puts the first handler back and at the same time checks that the replaced one is returned.
  EXPECT_EQ(SIG_IGN, bsd_signal(SIGUSR2, old));
  struct sigaction act;
  bsd_signal(SIGUSR2, debug_signal_handler);
  sigaction(SIGUSR2, nullptr, &act);
  // Interrupted system calls must restart, and the signal must be blocked while its own handler
  // runs.
  EXPECT_TRUE(act.sa_flags & SA_RESTART);
  EXPECT_TRUE(sigismember(&act.sa_mask, SIGUSR2));
  bsd_signal(SIGUSR2, old);
  // SIGKILL cannot be ignored or caught, so the failure of sigaction must come back as SIG_ERR.
  EXPECT_EQ(SIG_ERR, bsd_signal(SIGKILL, SIG_IGN));
}

// The environment of a re-executed run keeps this run's level and counts
// the generation, marking it when the directory line was printed.
TEST_F(DriverTest, ReexecEnvironment)
{
  struct case_ {
    std::vector<const char *> env;
    unsigned int level, restarts;
    int traced;
    std::vector<const char *> want;
  };
  const std::vector<case_> cases = {
      {{"A=1", "MAKELEVEL=7", "MAKE_RESTARTS=2", "B=2"}, 3, 4, 1,
       {"A=1", "MAKELEVEL=3", "MAKE_RESTARTS=-4", "B=2"}},
      {{"A=1"}, 0, 1, 0, {"A=1", "MAKE_RESTARTS=1"}},
      {{}, 2, 1, 1, {"MAKE_RESTARTS=-1"}},
      {{"MAKELEVELX=1", "MAKE_RESTARTSY=5", "MAKE_RESTARTS=-9"}, 1, 10, 0,
       {"MAKELEVELX=1", "MAKE_RESTARTSY=5", "MAKE_RESTARTS=10"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::vector<char *> envp;
    for (const char *e : c.env)
      envp.push_back((char *)e);
    envp.push_back(nullptr);
    char **got = reexec_environment(envp.data(), c.level, c.restarts, c.traced);
    std::vector<std::string> have;
    for (char **p = got; *p != nullptr; ++p)
      have.push_back(*p);
    EXPECT_EQ(std::vector<std::string>(c.want.begin(), c.want.end()), have);
    // The entries made anew are the caller's to free.
    for (char **p = got; *p != nullptr; ++p)
      if (std::find(envp.begin(), envp.end(), *p) == envp.end())
        free(*p);
    free(got);
  }
}

} // namespace
