// Unit tests of the implicit-rule search: the candidate order, and what a
// successful search leaves in the target database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "rule.h"
#include "variable.h"

#include "rule_fixture.h"

namespace
{

// The cases share one order of work: create files with touch, add rules, call snap_implicit_rules,
// then enter a target and run try_implicit_rule, which gives 1 for a rule found and 0 for none.
struct ImplicitTest : PatternRuleTest {};

TEST_F(ImplicitTest, StemLengthOrdersCandidates)
{
  struct tryrule t[4] = {};
  // The two stems of length 5 tie, and qsort is not stable, so the comparison itself has to fall
  // back on the order field: 3 (length 0), 1 (length 2), then 0 before 2.
  size_t lens[4] = {5, 2, 5, 0};
  for (unsigned int i = 0; i < 4; ++i) {
    t[i].stemlen = lens[i];
    t[i].order = i;
  }
  qsort(t, 4, sizeof t[0], stemlen_compare);
  std::vector<unsigned int> order;
  for (const auto &x : t)
    order.push_back(x.order);
  EXPECT_EQ((std::vector<unsigned int>{3, 1, 0, 2}), order);
}

TEST_F(ImplicitTest, ShortestStemWinsOverEarlierRule)
{
  // Both patterns match libx.o, "%.o" with the stem "libx" and "lib%.o" with the stem "x". One
  // character beats four, although the general rule was added first.
  touch("libx.c");
  add_rule("%.o", "%.c", "general");
  add_rule("lib%.o", "lib%.c", "specific");
  snap_implicit_rules();

  struct file *f = enter("libx.o");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  EXPECT_STREQ("specific", f->cmds->commands);
  EXPECT_STREQ("x", f->stem);
  EXPECT_EQ((std::vector<std::string>{"libx.c"}), dep_names(f->deps));
  EXPECT_TRUE(f->is_target);
  // A successful search must leave no rule marked as in use.
  for (struct rule *r = pattern_rules; r != nullptr; r = r->next)
    EXPECT_EQ(0, r->in_use);
}

TEST_F(ImplicitTest, SubdirectoryMatchesFilePart)
{
  mkdir_("sub");
  touch("sub/a.c");
  touch("b.y");
  add_rule("%.o", "%.c", "o");
  add_rule("sub/%.x", "%.y", "x");
  snap_implicit_rules();

  // A pattern without a slash is matched against the part after the directory, but the directory
  // returns in the stem and so in the prerequisite: "%.c" becomes sub/a.c.
  struct file *o = enter("sub/a.o");
  ASSERT_EQ(1, try_implicit_rule(o, 0));
  EXPECT_STREQ("sub/a", o->stem);
  EXPECT_EQ((std::vector<std::string>{"sub/a.c"}), dep_names(o->deps));

  // This pattern has a slash of its own, so it is matched against the whole name. The stem is only
  // "b", and the prerequisite is b.y without "sub/".
  struct file *x = enter("sub/b.x");
  ASSERT_EQ(1, try_implicit_rule(x, 0));
  EXPECT_STREQ("b", x->stem);
  EXPECT_EQ((std::vector<std::string>{"b.y"}), dep_names(x->deps));
}

TEST_F(ImplicitTest, PrerequisitesGoInFrontOfExistingOnes)
{
  touch("a.c");
  touch("common.h");
  add_rule("%.o", "%.c common.h | %.dir", "o");
  snap_implicit_rules();
  struct file *f = enter("a.o");
  struct dep *old = alloc_dep();
  old->file = enter("old.h");
  f->deps = old;
  // a.dir is not created on disk; it is only marked as a target, and the search still accepts it
  // as a prerequisite.
  enter("a.dir")->is_target = 1;

  ASSERT_EQ(1, try_implicit_rule(f, 0));
  EXPECT_EQ((std::vector<std::string>{"a.c", "common.h", "a.dir", "old.h"}),
            dep_names(f->deps));
  // A prerequisite written without '%' is explicit.
  EXPECT_FALSE(f->deps->is_explicit);
  EXPECT_TRUE(f->deps->next->is_explicit);
  // Prerequisites after the "|" are order-only, so a.dir, the third in the list, has its time
  // ignored.
  EXPECT_TRUE(f->deps->next->next->ignore_mtime);
}

TEST_F(ImplicitTest, MultiTargetRuleNamesPeersWithTheStem)
{
  mkdir_("d");
  touch("d/p.y");
  // The stem of d/p.h is "d/p", and it replaces the "%" wherever that stands: "y.%.out" gives
  // y.d/p.out, not d/y.p.out.
  add_rule("%.c %.h y.%.out", "%.y", "gen");
  snap_implicit_rules();
  struct file *f = enter("d/p.h");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  // Peers are pushed in front as they are found.
  EXPECT_EQ((std::vector<std::string>{"y.d/p.out", "d/p.c"}),
            dep_names(file_also_make(f)));
  EXPECT_TRUE(lookup_file("d/p.c")->is_target);
}

TEST_F(ImplicitTest, ChainEntersIntermediateFile)
{
  // Only a.w exists, so a.o can be made only if a nested search finds a rule for a.c.
  touch("a.w");
  add_rule("%.o", "%.c", "compile");
  add_rule("%.c", "%.w", "tangle");
  snap_implicit_rules();

  struct file *f = enter("a.o");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  ASSERT_NE(nullptr, f->deps);
  struct file *c = f->deps->file;
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("a.c", c->name);
  EXPECT_STREQ("tangle", c->cmds->commands);
  EXPECT_STREQ("a", c->stem);
  EXPECT_TRUE(c->intermediate);
  EXPECT_TRUE(c->is_target);
  EXPECT_TRUE(c->tried_implicit);
  ASSERT_NE(nullptr, c->deps);
  // The prerequisite is held as a file entry, with no separate name left in the dep.
  EXPECT_EQ(nullptr, c->deps->name);
  EXPECT_EQ(lookup_file("a.w"), c->deps->file);
}

TEST_F(ImplicitTest, TerminalRulePrerequisiteGetsNoSearch)
{
  touch("a.in");
  add_rule("%.out", "%.in", "copy", 1);
  snap_implicit_rules();
  struct file *f = enter("a.out");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  EXPECT_TRUE(f->deps->file->tried_implicit);
}

TEST_F(ImplicitTest, MatchAnythingRules)
{
  touch("a.src");
  touch("b.x.src");
  touch("c.m.src");
  // With neither prerequisites nor recipe this rule can make nothing, yet its match with b.x is
  // enough to rule out "%", even though b.x.src exists.
  add_rule("%.x", "", nullptr); // as made for a known suffix
  add_rule("%", "%.src", "any");
  add_rule("%.t", "%.m", "t");
  snap_implicit_rules();

  EXPECT_EQ(1, try_implicit_rule(enter("a"), 0));
  // A specific rule matched, so the match-anything rule is not used.
  EXPECT_EQ(0, try_implicit_rule(enter("b.x"), 0));
  // Nor may it make an intermediate file (c.m from c.m.src).
  EXPECT_EQ(0, try_implicit_rule(enter("c.t"), 0));
}

TEST_F(ImplicitTest, FailedNestedSearchMarksNameImpossible)
{
  add_rule("%.o", "%.c", "o");
  snap_implicit_rules();
  EXPECT_EQ(0, try_implicit_rule(enter("q.o"), 0));
  // The nested search for q.c found no way to make it, and the name is remembered as impossible.
  EXPECT_TRUE(file_impossible_p("q.c"));
  for (struct rule *r = pattern_rules; r != nullptr; r = r->next)
    EXPECT_EQ(0, r->in_use);
}

TEST_F(ImplicitTest, RuleWithoutRecipeIsSkipped)
{
  touch("a.c");
  add_rule("%.o", "%.c", nullptr);
  snap_implicit_rules();
  EXPECT_EQ(0, try_implicit_rule(enter("a.o"), 0));
}

TEST_F(ImplicitTest, PatternMarksReachMadeFiles)
{
  touch("a.c");
  add_rule("%.o %.d", "%.c", "o");
  snap_implicit_rules();
  // The marks are set on the entries named by the patterns themselves, before the search runs.
  enter("%.o")->precious = 1;
  enter("%.d")->notintermediate = 1;
  struct file *f = enter("a.o");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  // Each mark reaches only the file made from its own pattern: "%.o" gives precious to a.o, "%.d"
  // gives notintermediate to its peer a.d, and neither crosses over.
  EXPECT_TRUE(f->precious);
  EXPECT_FALSE(f->notintermediate);
  struct file *peer = lookup_file("a.d");
  ASSERT_NE(nullptr, peer);
  EXPECT_TRUE(peer->notintermediate);
  EXPECT_FALSE(peer->precious);
}

} // namespace
