// Unit tests of the pattern-rule list: the insertion policy, printable
// definitions, the preparation pass, suffix-rule conversion and the built-in
// rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rule_fixture.h"

namespace
{

struct RuleTest : PatternRuleTest {};

TEST_F(RuleTest, RedefinitionReplacesAndMovesToTheEnd)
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

TEST_F(RuleTest, RuleOfSeveralTargetsDuplicatesRuleOfAnyOfThem)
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

TEST_F(RuleTest, ManyRulesOfOneTargetKeepTheirOrder)
{
  // Rules of one target share an index bucket: a redefinition in the
  // middle still replaces the right one and moves it to the end.
  for (int i = 0; i < 40; ++i)
    add_rule("%.o", ("%.s" + std::to_string(i)).c_str(), "r");
  add_rule("%.o", "%.s17", "again");
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i)
    if (i != 17)
      want.push_back("%.o: %.s" + std::to_string(i));
  want.push_back("%.o: %.s17");
  EXPECT_EQ(want, rule_list());
  EXPECT_STREQ("again", last_pattern_rule->cmds->commands);
}

TEST_F(RuleTest, DuplicateIgnoresOrderOnlyMarks)
{
  add_rule("%.o", "%.c | d", "one");
  add_rule("%.o", "%.c d", "two");
  ASSERT_EQ(1u, rule_list().size());
  EXPECT_STREQ("two", pattern_rules->cmds->commands);
}

TEST_F(RuleTest, RuleDefinitionText)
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
    rules_reset();
    add_rule(c.targets, c.prereqs, "r", c.terminal);
    EXPECT_STREQ(c.want, get_rule_defn(pattern_rules));
  }
}

TEST_F(RuleTest, SnapCountsAndAppendsExtraPrerequisites)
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

TEST_F(RuleTest, ConvertSuffixRules)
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

TEST_F(RuleTest, ConvertedRuleYieldsToMakefileRule)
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

TEST_F(RuleTest, BuiltinRulesAreInstalledOnceAndNotUnderR)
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

  rules_reset();
  no_builtin_rules_flag = 1;
  install_default_implicit_rules();
  EXPECT_EQ(nullptr, pattern_rules);
}

} // namespace
