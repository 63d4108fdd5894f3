// Unit tests of the pattern-rule list and the implicit-rule search: the
// insertion policy, printable definitions, the preparation pass, suffix-rule
// conversion, the candidate order, and what a successful search leaves in
// the target database.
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

#include "test_support.h"

namespace
{

struct ImplicitTest : ::testing::Test {
  std::string root;
  char *saved_cwd = nullptr;
  std::vector<std::string> made; // files and directories to remove, in order

  void SetUp() override
  {
    zeb_test_init_tables();
    zeb_test_reset_files();
    reset_rules_for_tests();
    db_level = 0;
    no_intermediates = 0;
    posix_pedantic = 0;
    no_builtin_rules_flag = 0;
    root = zeb_test_make_temp_dir("implicittest");
    ASSERT_FALSE(root.empty());
    saved_cwd = getcwd(nullptr, 0);
    ASSERT_EQ(0, chdir(root.c_str()));
  }
  void TearDown() override
  {
    EXPECT_EQ(0, chdir(saved_cwd));
    free(saved_cwd);
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      remove((root + "/" + *it).c_str());
    zeb_test_remove_tree(root);
    reset_directories_for_tests();
    reset_rules_for_tests();
    no_builtin_rules_flag = 0;
  }

  void touch(const char *rel)
  {
    FILE *f = fopen(rel, "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    made.push_back(rel);
  }
  void mkdir_(const char *rel)
  {
    ASSERT_EQ(0, mkdir(rel, 0755));
    made.push_back(rel);
  }

  static struct commands *recipe(const char *text)
  {
    struct commands *c = (struct commands *)xcalloc(sizeof *c);
    c->commands = xstrdup(text);
    c->recipe_prefix = '\t';
    return c;
  }

  // Add a rule as the reader does: "targets" blank-separated, prerequisites
  // parsed with '|' and .WAIT, an optional recipe.
  static void add_rule(const char *targets, const char *prereqs,
                       const char *cmds, int terminal = 0, int override = 1)
  {
    std::vector<const char *> names;
    std::string t = targets;
    size_t pos = 0;
    while (pos < t.size()) {
      size_t end = t.find(' ', pos);
      if (end == std::string::npos)
        end = t.size();
      names.push_back(strcache_add(t.substr(pos, end - pos).c_str()));
      pos = end + 1;
    }
    const char **tv = (const char **)xmalloc(names.size() * sizeof(char *));
    const char **pv = (const char **)xmalloc(names.size() * sizeof(char *));
    for (size_t i = 0; i < names.size(); ++i) {
      tv[i] = names[i];
      pv[i] = strchr(names[i], '%');
    }
    std::string p = prereqs;
    struct dep *deps = split_prereqs(p.data());
    create_pattern_rule(tv, pv, (unsigned short)names.size(), terminal, deps,
                        cmds ? recipe(cmds) : nullptr, override);
  }

  static std::vector<std::string> rule_list()
  {
    std::vector<std::string> out;
    for (struct rule *r = pattern_rules; r != nullptr; r = r->next)
      out.push_back(get_rule_defn(r));
    return out;
  }

  static struct file *enter(const char *name)
  {
    return enter_file(strcache_add(name));
  }

  static std::vector<std::string> dep_names(const struct dep *d)
  {
    std::vector<std::string> out;
    for (; d != nullptr; d = d->next)
      out.push_back(dep_name(d));
    return out;
  }
};

TEST_F(ImplicitTest, RedefinitionReplacesAndMovesToTheEnd)
{
  add_rule("%.o", "%.c", "first");
  add_rule("%.x", "%.y", "x");
  add_rule("%.o", "%.c", "second");
  EXPECT_EQ((std::vector<std::string>{"%.x: %.y", "%.o: %.c"}), rule_list());
  EXPECT_STREQ("second", last_pattern_rule->cmds->commands);

  // Without override an identical rule already listed stays in place.
  add_rule("%.x", "%.y", "built-in", 0, 0);
  EXPECT_EQ((std::vector<std::string>{"%.x: %.y", "%.o: %.c"}), rule_list());
  EXPECT_STREQ("x", pattern_rules->cmds->commands);

  // Other prerequisites, or another order of them, make another rule.
  add_rule("%.o", "%.s", "s", 0, 0);
  add_rule("%.p", "%.a %.b", "ab");
  add_rule("%.p", "%.b %.a", "ba");
  EXPECT_EQ((std::vector<std::string>{"%.x: %.y", "%.o: %.c", "%.o: %.s",
                                      "%.p: %.a %.b", "%.p: %.b %.a"}),
            rule_list());
}

TEST_F(ImplicitTest, RuleOfSeveralTargetsDuplicatesRuleOfAnyOfThem)
{
  add_rule("%.h", "%.y", "h");
  add_rule("%.c", "%.y", "c");
  add_rule("%.a %.b", "%.y", "ab");
  // The first listed rule whose targets are all one of the new rule's
  // targets is replaced, whichever of them it is.
  add_rule("%.c %.h", "%.y", "ch");
  EXPECT_EQ((std::vector<std::string>{"%.c: %.y", "%.a %.b: %.y",
                                      "%.c %.h: %.y"}),
            rule_list());
  // Without override it stays, found by a later target of the new rule; a
  // listed rule with targets of its own beside the shared one is no
  // duplicate.
  add_rule("%.z %.c", "%.y", "zc", 0, 0);
  add_rule("%.x %.a", "%.y", "xa", 0, 0);
  EXPECT_EQ((std::vector<std::string>{"%.c: %.y", "%.a %.b: %.y",
                                      "%.c %.h: %.y", "%.x %.a: %.y"}),
            rule_list());
  EXPECT_STREQ("c", pattern_rules->cmds->commands);
}

TEST_F(ImplicitTest, DuplicateIgnoresOrderOnlyMarks)
{
  add_rule("%.o", "%.c | d", "one");
  add_rule("%.o", "%.c d", "two");
  ASSERT_EQ(1u, rule_list().size());
  EXPECT_STREQ("two", pattern_rules->cmds->commands);
}

TEST_F(ImplicitTest, RuleDefinitionText)
{
  struct case_ {
    const char *targets, *prereqs;
    int terminal;
    const char *want;
  };
  static const case_ cases[] = {
      {"%.o", "%.c", 0, "%.o: %.c"},
      {"%", "RCS/%,v", 1, "%:: RCS/%,v"},
      {"%.a %.b", "", 0, "%.a %.b:"},
      {"%.w", "x .WAIT y | z", 0, "%.w: x .WAIT y | z"},
      {"%.v", "| a .WAIT b", 0, "%.v: | a .WAIT b"},
      {"%.u", "p | q r", 0, "%.u: p | q r"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    reset_rules_for_tests();
    add_rule(c.targets, c.prereqs, "r", c.terminal);
    EXPECT_STREQ(c.want, get_rule_defn(pattern_rules));
  }
}

TEST_F(ImplicitTest, SnapCountsAndAppendsExtraPrerequisites)
{
  mkdir_("have");
  add_rule("%.o", "%.c have/%.h nothere/%.h", "c");
  add_rule("%.a %.b %.c", "", "abc", 1);
  add_rule("%.d", "x%/y.h /%.z", "d");
  define_variable_global(".EXTRA_PREREQS", 14, "tool1 longer-tool2", o_file, 0,
                         NILF);
  snap_implicit_rules();

  EXPECT_EQ(3u, num_pattern_rules);
  EXPECT_EQ(3u, max_pattern_targets);
  EXPECT_EQ(5u, max_pattern_deps);
  EXPECT_EQ(strlen("longer-tool2"), max_pattern_dep_length);

  struct rule *r = pattern_rules;
  EXPECT_EQ((std::vector<std::string>{"%.c", "have/%.h", "nothere/%.h",
                                      "tool1", "longer-tool2"}),
            dep_names(r->deps));
  std::vector<int> changed;
  for (struct dep *d = r->deps; d != nullptr; d = d->next)
    changed.push_back(d->changed);
  EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 0}), changed);
  for (struct dep *d = r->deps->next->next->next; d != nullptr; d = d->next)
    EXPECT_TRUE(d->ignore_automatic_vars);

  // A '%' before the last slash is not a directory pattern; "/%.z" names
  // the root directory, which exists.
  struct dep *d = r->next->next->deps;
  EXPECT_EQ(0u, d->changed);
  EXPECT_EQ(0u, d->next->changed);
}

TEST_F(ImplicitTest, StemLengthOrdersCandidates)
{
  struct tryrule t[4] = {};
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

TEST_F(ImplicitTest, ConvertSuffixRules)
{
  set_default_suffixes();
  free_dep_chain(suffix_file->deps);
  std::string list = ".c .o .a";
  suffix_file->deps = enter_prereqs(split_prereqs(list.data()), nullptr);
  enter(".c.o")->cmds = recipe("cc");
  enter(".c.a")->cmds = recipe("ar");
  enter(".c")->cmds = recipe("link");
  enter(".o.x")->cmds = recipe("not a suffix");

  convert_to_pattern();
  EXPECT_EQ(2u, maxsuffix);
  EXPECT_EQ((std::vector<std::string>{"%.c:", "%: %.c", "%.o: %.c",
                                      "(%.o): %.c", "%.a: %.c", "%.o:",
                                      "%.a:"}),
            rule_list());
  struct rule *r = pattern_rules;
  EXPECT_EQ(nullptr, r->cmds);
  EXPECT_STREQ("link", r->next->cmds->commands);
  EXPECT_STREQ("ar", r->next->next->next->cmds->commands);
  // The archive-member target's '%' is its second character.
  EXPECT_STREQ(".o)", r->next->next->next->suffixes[0]);
}

TEST_F(ImplicitTest, ConvertedRuleYieldsToMakefileRule)
{
  set_default_suffixes();
  free_dep_chain(suffix_file->deps);
  std::string list = ".c .o";
  suffix_file->deps = enter_prereqs(split_prereqs(list.data()), nullptr);
  enter(".c.o")->cmds = recipe("suffix");
  add_rule("%.o", "%.c", "pattern");
  convert_to_pattern();
  EXPECT_EQ((std::vector<std::string>{"%.o: %.c", "%.c:", "%.o:"}),
            rule_list());
  EXPECT_STREQ("pattern", pattern_rules->cmds->commands);
}

TEST_F(ImplicitTest, BuiltinRulesAreInstalledOnceAndNotUnderR)
{
  add_rule("%.c", "%.w %.ch", "mine");
  install_default_implicit_rules();
  std::vector<std::string> list = rule_list();
  EXPECT_EQ((std::vector<std::string>{"%.c: %.w %.ch", "(%): %", "%.out: %",
                                      "%.tex: %.w %.ch", "%:: %,v",
                                      "%:: RCS/%,v", "%:: RCS/%", "%:: s.%",
                                      "%:: SCCS/s.%"}),
            list);
  EXPECT_STREQ("mine", pattern_rules->cmds->commands);
  EXPECT_EQ(nullptr, pattern_rules->next->cmds->fileinfo.filenm);

  reset_rules_for_tests();
  no_builtin_rules_flag = 1;
  install_default_implicit_rules();
  EXPECT_EQ(nullptr, pattern_rules);
}

TEST_F(ImplicitTest, ShortestStemWinsOverEarlierRule)
{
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

  struct file *o = enter("sub/a.o");
  ASSERT_EQ(1, try_implicit_rule(o, 0));
  EXPECT_STREQ("sub/a", o->stem);
  EXPECT_EQ((std::vector<std::string>{"sub/a.c"}), dep_names(o->deps));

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
  enter("a.dir")->is_target = 1;

  ASSERT_EQ(1, try_implicit_rule(f, 0));
  EXPECT_EQ((std::vector<std::string>{"a.c", "common.h", "a.dir", "old.h"}),
            dep_names(f->deps));
  // A prerequisite written without '%' is explicit.
  EXPECT_FALSE(f->deps->is_explicit);
  EXPECT_TRUE(f->deps->next->is_explicit);
  EXPECT_TRUE(f->deps->next->next->ignore_mtime);
}

TEST_F(ImplicitTest, MultiTargetRuleNamesPeersWithTheStem)
{
  mkdir_("d");
  touch("d/p.y");
  add_rule("%.c %.h y.%.out", "%.y", "gen");
  snap_implicit_rules();
  struct file *f = enter("d/p.h");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  // Peers are pushed in front as they are found.
  EXPECT_EQ((std::vector<std::string>{"y.d/p.out", "d/p.c"}),
            dep_names(f->also_make));
  EXPECT_TRUE(lookup_file("d/p.c")->is_target);
}

TEST_F(ImplicitTest, ChainEntersIntermediateFile)
{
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
  enter("%.o")->precious = 1;
  enter("%.d")->notintermediate = 1;
  struct file *f = enter("a.o");
  ASSERT_EQ(1, try_implicit_rule(f, 0));
  EXPECT_TRUE(f->precious);
  EXPECT_FALSE(f->notintermediate);
  struct file *peer = lookup_file("a.d");
  ASSERT_NE(nullptr, peer);
  EXPECT_TRUE(peer->notintermediate);
  EXPECT_FALSE(peer->precious);
}

} // namespace
