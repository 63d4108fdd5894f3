// Unit tests of prerequisite shuffling: the mode switch, the permutations
// each mode gives (the random one for fixed seeds), lists holding .WAIT, and
// recursion through files reachable by several paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "test_support.h"

namespace
{

struct ShuffleTest : ::testing::Test {
  void SetUp() override { zeb_test_reset(); }

  static struct file *file_named(const char *name)
  {
    return enter_file(strcache_add(name));
  }

  // A prerequisite list naming the given files, in order; "|" before a
  // name marks a .WAIT there.
  static struct dep *deps_of(const std::vector<std::string> &names)
  {
    struct dep *head = nullptr, **tail = &head;
    bool wait = false;
    for (auto &n : names) {
      if (n == "|") {
        wait = true;
        continue;
      }
      struct dep *d = alloc_dep();
      d->file = file_named(n.c_str());
      d->name = d->file->name;
      d->wait_here = wait;
      wait = false;
      *tail = d;
      tail = &d->next;
    }
    return head;
  }

  // Names in visiting order: each element's shuffle link when set.
  static std::string visit_order(const struct dep *deps)
  {
    std::string out;
    for (const struct dep *d = deps; d != nullptr; d = d->next) {
      const struct dep *v = dep_shuf(d) != nullptr ? dep_shuf(d) : d;
      if (!out.empty())
        out += ' ';
      out += v->file->name;
    }
    return out;
  }
};

TEST_F(ShuffleTest, ModeTextIsWhatChildMakesReceive)
{
  struct case_ {
    const char *arg, *want;
  };
  static const case_ cases[] = {
      {"reverse", "reverse"}, {"REVERSE", "reverse"}, {"Identity", "identity"},
      {"none", nullptr},      {"12345", "12345"},     {"0", "0"},
      {"4294967295", "4294967295"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.arg);
    shuffle_set_mode(c.arg);
    const char *got = shuffle_get_mode();
    if (c.want == nullptr)
      EXPECT_EQ(nullptr, got);
    else {
      ASSERT_NE(nullptr, got);
      EXPECT_STREQ(c.want, got);
    }
  }
}

TEST_F(ShuffleTest, RandomModeChoosesANumericSeed)
{
  make_seed(1);
  shuffle_set_mode("random");
  // The seed is the generator's next value after 1.
  EXPECT_STREQ("270369", shuffle_get_mode());
}

TEST_F(ShuffleTest, InvalidArgumentsAreFatal)
{
  EXPECT_EXIT(shuffle_set_mode("sideways"), ::testing::ExitedWithCode(2),
              "make: \\*\\*\\* invalid shuffle mode: Invalid value: 'sideways'\\.  Stop\\.");
  EXPECT_EXIT(shuffle_set_mode("12x"), ::testing::ExitedWithCode(2),
              "invalid shuffle mode: Invalid value: '12x'");
  EXPECT_EXIT(shuffle_set_mode(""), ::testing::ExitedWithCode(2),
              "invalid shuffle mode: Missing value: ''");
}

TEST_F(ShuffleTest, ReverseVisitsLastToFirstAndLeavesTheList)
{
  struct dep *goals = deps_of({"top"});
  file_named("top")->deps = deps_of({"a", "b", "c"});
  shuffle_set_mode("reverse");
  shuffle_deps_recursive(goals);
  EXPECT_EQ("c b a", visit_order(file_named("top")->deps));
  // The list itself keeps its written order.
  struct dep *d = file_named("top")->deps;
  EXPECT_STREQ("a", d->file->name);
  EXPECT_STREQ("b", d->next->file->name);
  EXPECT_STREQ("c", d->next->next->file->name);
}

TEST_F(ShuffleTest, IdentitySetsLinksToEachElement)
{
  struct dep *goals = deps_of({"x", "y"});
  shuffle_set_mode("identity");
  shuffle_deps_recursive(goals);
  for (struct dep *d = goals; d != nullptr; d = d->next)
    EXPECT_EQ(d, dep_shuf(d));
}

TEST_F(ShuffleTest, ListsWithWaitAndDisabledModesAreLeftAlone)
{
  struct dep *goals = deps_of({"top", "other"});
  file_named("top")->deps = deps_of({"a", "|", "b", "c"});
  file_named("other")->deps = deps_of({"d", "e"});
  shuffle_set_mode("reverse");
  shuffle_deps_recursive(goals);
  EXPECT_EQ("other top", visit_order(goals));
  for (struct dep *d = file_named("top")->deps; d != nullptr; d = d->next)
    EXPECT_EQ(nullptr, dep_shuf(d));
  EXPECT_EQ("e d", visit_order(file_named("other")->deps));

  // .NOTPARALLEL without prerequisites, and the mode none: nothing at all.
  for (const char *mode : {"reverse", "none"}) {
    SCOPED_TRACE(mode);
    files_reset();
    goals = deps_of({"p", "q"});
    not_parallel = strcmp(mode, "reverse") == 0;
    shuffle_set_mode(mode);
    shuffle_deps_recursive(goals);
    EXPECT_EQ(nullptr, dep_shuf(goals));
    EXPECT_EQ(nullptr, dep_shuf(goals->next));
  }
}

// Expected permutations below follow the 32-bit xorshift generator from the
// seed: one draw per position, swapping position i with draw mod n.
TEST_F(ShuffleTest, SeedGivesAFixedPermutation)
{
  struct case_ {
    const char *seed, *want;
  };
  static const case_ cases[] = {{"42", "d a e c b"}, {"1", "c b e d a"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.seed);
    files_reset();
    struct dep *goals = deps_of({"top"});
    file_named("top")->deps = deps_of({"a", "b", "c", "d", "e"});
    shuffle_set_mode(c.seed);
    shuffle_deps_recursive(goals);
    EXPECT_EQ(c.want, visit_order(file_named("top")->deps));
    // Every call starts again from the seed.
    file_named("top")->was_shuffled = 0;
    make_rand();
    shuffle_deps_recursive(goals);
    EXPECT_EQ(c.want, visit_order(file_named("top")->deps));
  }
}

TEST_F(ShuffleTest, FileReachedTwiceIsPermutedOnce)
{
  // Goals x y; x: s p; y: s q; s: m n o.  The draws go to the goal list,
  // then x's list, then s's list, then y's list; s is not visited again
  // (a second permutation with the following draws would give m n o).
  struct dep *goals = deps_of({"x", "y"});
  file_named("x")->deps = deps_of({"s", "p"});
  file_named("y")->deps = deps_of({"s", "q"});
  file_named("s")->deps = deps_of({"m", "n", "o"});
  shuffle_set_mode("1");
  shuffle_deps_recursive(goals);
  EXPECT_EQ("y x", visit_order(goals));
  EXPECT_EQ("p s", visit_order(file_named("x")->deps));
  EXPECT_EQ("o m n", visit_order(file_named("s")->deps));
  EXPECT_EQ("s q", visit_order(file_named("y")->deps));
  EXPECT_TRUE(file_named("s")->was_shuffled);
}

TEST_F(ShuffleTest, ChangedListIsPermutedAgainDespiteTheFlag)
{
  struct dep *goals = deps_of({"top"});
  struct file *top = file_named("top");
  top->deps = deps_of({"a", "b"});
  shuffle_set_mode("reverse");
  shuffle_deps_recursive(goals);
  // A later change of top's prerequisites (as secondary expansion does).
  top->deps = deps_of({"c", "d", "e"});
  shuffle_deps_recursive(top->deps);
  EXPECT_EQ("e d c", visit_order(top->deps));
}

} // namespace
