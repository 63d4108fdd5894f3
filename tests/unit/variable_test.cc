// Unit tests of the variable store: sets, origins, scopes, per-target and
// pattern-specific variables, the assignment operators, the export rules,
// the child environment and the data-base listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "filedef.h"
#include "makeint.h"
#include "variable.h"

#include "test_support.h"

namespace {

const struct floc mkfile = {"Makefile", 7, 0};

struct VariableTest : ::testing::Test {
  void SetUp() override
  {
    zeb_test_reset();
  }

  static struct file *make_file(const char *name, struct file *parent = nullptr)
  {
    // The record starts zeroed and is not entered in any table of files, so two calls with one
    // name give two separate files, as the double-colon test needs. The name is not copied and has
    // to outlive the file.
    struct file *f = (struct file *)xcalloc(sizeof(struct file));
    f->name = f->hname = name;
    f->parent = parent;
    return f;
  }

  // Returns the variable's record, or null if the line is no definition. The record returned may
  // be an existing one that the line did not change, for example when its origin is too weak.
  static struct variable *def(const char *line,
                              enum variable_origin origin = o_file)
  {
    return try_variable_definition(&mkfile, line, origin, 0);
  }

  static std::string value_of(const char *name)
  {
    struct variable *v = lookup_variable(name, strlen(name));
    return v ? v->value : "<undefined>";
  }

  static std::string expand(const char *text) { return variable_expand(text); }

  static std::string expand_for(const char *text, struct file *f)
  {
    // This has to come first: it builds the scope chain the expansion looks through. Called with
    // 0, it also gives the file its pattern-specific set, which the pattern tests rely on.
    initialize_file_variables(f, 0);
    // The expansion is an allocated buffer, copied and then freed here.
    char *r = allocated_variable_expand_for_file(text, f);
    std::string s = r;
    free(r);
    return s;
  }

  // Define a target-specific variable for f the way the reader does.
  static struct variable *target_def(struct file *f, const char *line,
                                     enum variable_origin origin = o_file)
  {
    initialize_file_variables(f, 1);
    // Definitions go into the current scope, so the file's chain takes its place for one call.
    // Without the restore, every later def would land in this target's set.
    struct variable_set_list *saved = current_variable_set_list;
    current_variable_set_list = f->variables;
    struct variable *v = try_variable_definition(&mkfile, line, origin, 1);
    current_variable_set_list = saved;
    v->per_target = 1;
    return v;
  }

  // Record a pattern-specific variable the way the reader does.
  static struct pattern_var *pattern_def(const char *pattern, const char *line)
  {
    // The second argument points at the '%' inside the pattern, so a pattern without one must not
    // be passed.
    struct pattern_var *p = create_pattern_var(pattern, strchr(pattern, '%'));
    p->variable.fileinfo = mkfile;
    // Only fills in the name, value and flavour of the pattern's own variable; nothing enters a
    // variable set until a file matches.
    EXPECT_NE(nullptr, assign_variable_definition(&p->variable, line));
    p->variable.origin = o_file;
    p->variable.per_target = 1;
    // A simple value is expanded once, here, in the scope of the definition and not of the target
    // that matches later. That is why "y := $(x)-simple" ends up as "-simple" when no global x
    // exists.
    if (p->variable.flavor == f_simple)
      p->variable.value = allocated_variable_expand(p->variable.value);
    return p;
  }
};

TEST_F(VariableTest, ParseRecognisesEveryOperator)
{
  struct case_ {
    const char *line;
    const char *name;
    enum variable_flavor flavor;
    const char *value;
  };
  // The parser only splits the line: names and values are not expanded, and ":::=" gets a flavour
  // of its own, f_expand. An operator inside a reference does not count, so "$(a:b=c) = v" is
  // split at the last "=".
  static const case_ cases[] = {
      {"x = a b", "x", f_recursive, "a b"},
      {"  x=a", "x", f_recursive, "a"},
      {"x := a", "x", f_simple, "a"},
      {"x ::= a", "x", f_simple, "a"},
      {"x :::= a", "x", f_expand, "a"},
      {"x += a", "x", f_append, "a"},
      {"x ?= a", "x", f_conditional, "a"},
      {"x != echo", "x", f_shell, "echo"},
      {"x+=a", "x", f_append, "a"},
      {"$(a:b=c) = v", "$(a:b=c)", f_recursive, "v"},
      {"${a b} = v", "${a b}", f_recursive, "v"},
      {"$$x = v", "$$x", f_recursive, "v"},
      {"x =", "x", f_recursive, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    struct variable v;
    memset(&v, 0, sizeof v);
    char *after = parse_variable_definition(c.line, &v);
    ASSERT_NE(nullptr, after);
    // The name is read by its length and is not expected to end in a null.
    EXPECT_EQ(c.name, std::string(v.name, v.length));
    EXPECT_EQ(c.flavor, v.flavor);
    EXPECT_STREQ(c.value, v.value);
  }
}

TEST_F(VariableTest, ParseRejectsNonDefinitions)
{
  // These lines have two words before the operator, a rule's colon first, four colons, a comment
  // before any operator, or no operator at all. "a: b = c" in particular belongs to a rule and is
  // left to other code.
  static const char *const lines[] = {
      "a b = c", "a: b = c", "a:: b", "a::: b", "a:::: = b", "target: prereq",
      "# x = y", "x", "", "x # = y", "$",
  };
  for (const char *line : lines) {
    SCOPED_TRACE(line);
    struct variable v;
    memset(&v, 0, sizeof v);
    EXPECT_EQ(nullptr, parse_variable_definition(line, &v));
  }
}

TEST_F(VariableTest, OperatorsGiveValueAndFlavour)
{
  struct case_ {
    std::vector<const char *> lines;
    const char *name;
    const char *stored;
    int recursive;
    const char *expanded;
  };
  // The two rows that end in "z = 2" show the difference between flavours: a simple y takes "$(z)"
  // as 1 at the append and stays "a 1", while a recursive y stores "a $(z)" and gives "a 2" later.
  // ":::=" expands at once but stores a recursive value with each dollar sign doubled, so "$(y)$$"
  // becomes "1$", is stored as "1$$" and reads as "1$". An empty append adds no blank, and an
  // append to an empty value puts none in front.
  const case_ cases[] = {
      {{"x = a", "x += b"}, "x", "a b", 1, "a b"},
      {{"z = 1", "y := a", "y += $(z)", "z = 2"}, "y", "a 1", 0, "a 1"},
      {{"z = 1", "y = a", "y += $(z)", "z = 2"}, "y", "a $(z)", 1, "a 2"},
      {{"x += b"}, "x", "b", 1, "b"},
      {{"x = a", "x += "}, "x", "a", 1, "a"},
      {{"x =", "x ?= a"}, "x", "", 1, ""},
      {{"x ?= a"}, "x", "a", 1, "a"},
      {{"y = 1", "x :::= $(y)$$"}, "x", "1$$", 1, "1$"},
      {{"y = 1", "x ::= $(y)", "y = 2"}, "x", "1", 0, "1"},
      {{"y = 1", "x = $(y)", "y = 2"}, "x", "$(y)", 1, "2"},
      {{"p = s", "$(p)q = r"}, "sq", "r", 1, "r"},
      {{"x := $$"}, "x", "$", 0, "$"},
      {{"x := a", "x += "}, "x", "a", 0, "a"},
      {{"x :=", "x += b"}, "x", "b", 0, "b"},
  };
  for (const auto &c : cases) {
    // Each row starts with no variables, as most of them reuse the names x and y.
    variables_reset();
    std::string trace;
    for (const char *l : c.lines)
      trace += std::string(l) + "; ";
    SCOPED_TRACE(trace);
    // Stops at the first line that is not taken as a definition, since the lookups after it would
    // mean nothing.
    for (const char *l : c.lines)
      ASSERT_NE(nullptr, def(l));
    struct variable *v = lookup_variable(c.name, strlen(c.name));
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ(c.stored, v->value);
    EXPECT_EQ(c.recursive, (int)v->recursive);
    EXPECT_EQ(c.expanded, expand((std::string("$(") + c.name + ")").c_str()));
  }
}

TEST_F(VariableTest, ShellAssignment)
{
  // Each newline becomes a space and only the final one is dropped; the
  // value is recursive, so a '$' in the output is expanded on reference.
  define_variable_cname("SHELL", "/bin/sh", o_default, 0);
  // The shell and its flags are defined by the test itself, because the "!=" lines below run a
  // command through them.
  define_variable_cname(".SHELLFLAGS", "-c", o_default, 0);
  def("z = zed");
  // After C quoting the command prints a, two newlines, b and two newlines. The last newline goes
  // and the other three become blanks, giving "a  b " with its trailing blank.
  struct variable *v = def("s != printf 'a\\n\\nb\\n\\n'");
  EXPECT_STREQ("a  b ", v->value);
  EXPECT_EQ(1u, v->recursive);
  // The command is expanded before it runs, so the shell sees '$(z)' and prints just that. The
  // output is stored unexpanded, and the reference to d then turns it into "zed".
  v = def("d != echo '$$(z)'");
  EXPECT_STREQ("$(z)", v->value);
  EXPECT_EQ("zed", expand("$(d)"));
  EXPECT_EQ("", std::string(def("n != true")->value));
}

TEST_F(VariableTest, SimpleAppendExpandsTheNewTextOnce)
{
  // Four dollar signs make $(a) expand to two. Expanding the appended text a second time, or
  // expanding y on reference, would leave one.
  def("a = $$$$");
  def("y := x");
  def("y += $(a)");
  // $(a) gives "$$"; the simple variable keeps it as is.
  EXPECT_EQ("x $$", value_of("y"));
  EXPECT_EQ("x $$", expand("$(y)"));
}

TEST_F(VariableTest, ConditionalRecordsItsBitAndEmptyAppendKeepsLocation)
{
  struct variable *v = def("c ?= 1");
  EXPECT_EQ(1u, v->conditional);
  EXPECT_EQ(0u, v->append);

  struct floc other = {"other.mk", 3, 0};
  struct variable *x = try_variable_definition(&other, "x = a", o_file, 0);
  // Appending nothing returns the existing record and leaves its file, line and origin alone,
  // although this line has a stronger origin and another location.
  struct variable *same = try_variable_definition(&mkfile, "x += ", o_command, 0);
  EXPECT_EQ(x, same);
  EXPECT_STREQ("other.mk", x->fileinfo.filenm);
  EXPECT_EQ(o_file, x->origin);
}

TEST_F(VariableTest, AppendToMakeflagsDropsCommandLinePart)
{
  define_variable_cname("MAKEFLAGS", "-k -- X=1", o_file, 1);
  def("MAKEFLAGS += -s");
  // The part from "--" on is cut before the append. If it stayed, the new "-s" would come after
  // "--" and no longer be read as a switch.
  EXPECT_EQ("-k -s", value_of("MAKEFLAGS"));
}

TEST_F(VariableTest, EmptyNameIsFatal)
{
  def("e =");
  // The name is empty only after expansion, so parsing accepts the line and the check has to
  // follow the expansion of the name. The location in the message is the one def passes.
  EXPECT_EXIT(def("$(e) = 1"), ::testing::ExitedWithCode(2),
              "Makefile:7: \\*\\*\\* empty variable name.  Stop.");
}

TEST_F(VariableTest, OriginPrecedence)
{
  // A definition of weaker origin is dropped, appends included, but the call succeeds without a
  // message. From weakest to strongest, this test shows o_default, o_env, o_file, and then
  // o_command below o_override.
  def("x = cmd", o_command);
  def("x = file");
  def("x += more");
  EXPECT_EQ("cmd", value_of("x"));
  def("x = over", o_override);
  EXPECT_EQ("over", value_of("x"));
  def("x = cmd2", o_command);
  EXPECT_EQ("over", value_of("x"));

  // The same origin replaces, a weaker one is ignored silently.
  def("y = 1", o_env);
  def("y = 2", o_env);
  EXPECT_EQ("2", value_of("y"));
  def("y = 3", o_default);
  EXPECT_EQ("2", value_of("y"));
  def("y = 4");
  EXPECT_EQ("4", value_of("y"));
}

TEST_F(VariableTest, EnvironmentWinsUnderDashE)
{
  // Imported before the switches were decoded, then -e is seen.
  define_variable_cname("E1", "env", o_env, 1);
  // E1 was stored with origin o_env before the switch was known. The makefile's assignment first
  // raises it to o_env_override and then loses to it, so the change of origin shows only after
  // such an attempt. E2, defined with the switch on, has the stronger origin from the start.
  env_overrides = 1;
  def("E1 = file");
  EXPECT_EQ("env", value_of("E1"));
  EXPECT_EQ(o_env_override, lookup_variable("E1", 2)->origin);

  define_variable_cname("E2", "env", o_env, 1);
  EXPECT_EQ(o_env_override, lookup_variable("E2", 2)->origin);
  def("E2 = file");
  EXPECT_EQ("env", value_of("E2"));
  def("E2 = over", o_override);
  EXPECT_EQ("over", value_of("E2"));
}

TEST_F(VariableTest, UndefineHonoursOrigin)
{
  def("u = 1", o_command);
  undefine_variable_global("u", 1, o_file);
  EXPECT_EQ("1", value_of("u"));
  undefine_variable_global("u", 1, o_override);
  EXPECT_EQ("<undefined>", value_of("u"));
  // Removing a name that does not exist just has to return.
  undefine_variable_global("nothing", 7, o_override);
}

TEST_F(VariableTest, ChangeCounterFollowsGlobalNames)
{
  // The counter moves when a global name appears or goes away, by one each time. Replacing a value
  // does not move it, nor does a target-specific definition, so it cannot be used to notice a
  // changed value.
  unsigned long long n0 = variable_changenum;
  def("a = 1");
  EXPECT_EQ(n0 + 1, variable_changenum);
  def("a = 2");
  EXPECT_EQ(n0 + 1, variable_changenum);
  undefine_variable_global("a", 1, o_file);
  EXPECT_EQ(n0 + 2, variable_changenum);
  struct file *t = make_file("t");
  target_def(t, "a = 1");
  EXPECT_EQ(n0 + 2, variable_changenum);
}

TEST_F(VariableTest, ExportableNames)
{
  struct case_ {
    const char *name;
    unsigned int exportable;
  };
  // A name is exportable if it has only ASCII letters, digits and underscores and does not start
  // with a digit.
  static const case_ cases[] = {
      {"PATH", 1}, {"_x9", 1}, {"a_B_c", 1}, {"9a", 0}, {"a.b", 0},
      {"a-b", 0}, {"@D", 0}, {"é", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct variable *v = define_variable_global(c.name, strlen(c.name), "v", o_file, 0, NILF);
    EXPECT_EQ(c.exportable, v->exportable);
  }
}

TEST_F(VariableTest, TargetSpecificValuesAndInheritance)
{
  def("x = a");
  def("CFLAGS = -g");
  struct file *t = make_file("t");
  struct file *d = make_file("d", t);
  // t has no x of its own yet, so this is kept as an append record holding just "b" and joined
  // with the outer value on lookup. The global x therefore stays "a".
  target_def(t, "x += b");
  target_def(t, "CFLAGS = -O2 $(x)");
  EXPECT_EQ("a b", expand_for("$(x)", t));
  EXPECT_EQ("-O2 a b", expand_for("$(CFLAGS)", t));
  // The prerequisite built for t inherits t's values.
  EXPECT_EQ("a b", expand_for("$(x)", d));
  EXPECT_EQ("a", expand("$(x)"));

  // A second target-specific append for the same target joins again.
  target_def(t, "x += c");
  EXPECT_EQ("a b c", expand_for("$(x)", t));
  // The second append joins t's own text, "b c", and the record must stay marked as an append, or
  // the global "a" would be lost from the result.
  EXPECT_EQ(1u, lookup_variable_in_set("x", 1, t->variables->set)->append);

  // Appending in the child onto the parent's append record.
  target_def(d, "x += z");
  // The lookup goes from d to t to the global set and joins the outermost value first: "a", then
  // "b c", then "z".
  EXPECT_EQ("a b c z", expand_for("$(x)", d));
}

TEST_F(VariableTest, TargetAppendOntoOwnPlainValueIsNotAnAppendRecord)
{
  def("x = g");
  struct file *t = make_file("t");
  // A plain "=" makes t's value complete. The append that follows extends it in place, and since
  // the record is not marked as an append the global "g" is not joined in.
  target_def(t, "x = own");
  struct variable *v = target_def(t, "x += more");
  EXPECT_EQ(0u, v->append);
  EXPECT_EQ("own more", expand_for("$(x)", t));
}

TEST_F(VariableTest, PrivateStopsInheritance)
{
  def("y = g");
  struct file *t = make_file("t");
  struct file *d = make_file("d", t);
  struct variable *v = target_def(t, "y = p");
  v->private_var = 1;
  EXPECT_EQ("p", expand_for("$(y)", t));
  // The lookup from d passes over t's private value and finds the global one.
  EXPECT_EQ("g", expand_for("$(y)", d));

  // An append chain skips the private layer when seen from below.
  target_def(d, "y += c");
  // d's own "c" is joined to the global "g"; t's "p" between them is left out.
  EXPECT_EQ("g c", expand_for("$(y)", d));
}

TEST_F(VariableTest, PrivateGlobalIsSeenOnlyAtGlobalLevel)
{
  def("pg = v")->private_var = 1;
  struct file *t = make_file("t");
  // The same private variable is seen from the global scope and hidden from a file's, although the
  // file's chain ends in the global set.
  EXPECT_EQ("v", expand("$(pg)"));
  EXPECT_EQ("", expand_for("$(pg)", t));
}

TEST_F(VariableTest, DoubleColonEntriesShareTheFirstChain)
{
  struct file *first = make_file("dc");
  struct file *second = make_file("dc");
  // Entries of one double-colon target point to the first entry, and the first points to itself.
  first->double_colon = first;
  second->double_colon = first;
  target_def(first, "v = 1");
  initialize_file_variables(second, 0);
  // The second entry's own set comes first and its chain then continues into the first entry's.
  // The link is not marked as leading to a parent, because both belong to the same target.
  EXPECT_EQ(first->variables, second->variables->next);
  EXPECT_EQ(0, second->variables->next_is_parent);
  EXPECT_EQ("1", expand_for("$(v)", second));
}

TEST_F(VariableTest, PatternSpecificLongerPatternWins)
{
  // The longer pattern is defined first; list order still applies it last.
  pattern_def("lib%.o", "x = long");
  pattern_def("%.o", "x = short");
  pattern_def("%.o", "y := $(x)-simple");
  // The list is kept with short patterns first and, for equal lengths, in the order of definition.
  // The sets are applied in this order, so the longest match comes last and wins.
  ASSERT_NE(nullptr, pattern_vars);
  EXPECT_STREQ("%.o", pattern_vars->target);
  EXPECT_STREQ("%.o", pattern_vars->next->target);
  EXPECT_STREQ("lib%.o", pattern_vars->next->next->target);

  struct file *f = make_file("libz.o");
  struct file *g = make_file("main.o");
  struct file *h = make_file("main.c");
  EXPECT_EQ("long", expand_for("$(x)", f));
  EXPECT_EQ("short", expand_for("$(x)", g));
  EXPECT_EQ("-simple", expand_for("$(y)", g));
  EXPECT_EQ(f_simple, lookup_variable_for_file("y", 1, g)->flavor);
  EXPECT_EQ("", expand_for("$(x)", h));
  // A file without a match gets no pattern set, and pat_searched records that the search was made,
  // so null alone does not mean that it is still to be done.
  EXPECT_EQ(nullptr, file_pat_variables(h));
  EXPECT_EQ(1u, h->pat_searched);

  // The pattern set sits between the file's own set and the global scope.
  ASSERT_NE(nullptr, file_pat_variables(g));
  EXPECT_EQ(file_pat_variables(g), g->variables->next);
  // The step from the file's own set to its pattern set stays within the target, so it is no
  // parent link; the step from there to the global set is one. Private variables depend on this
  // difference.
  EXPECT_EQ(0, g->variables->next_is_parent);
  EXPECT_EQ(&global_setlist, file_pat_variables(g)->next);
  EXPECT_EQ(1, file_pat_variables(g)->next_is_parent);
}

TEST_F(VariableTest, PatternAppendsJoinGlobalAndTargetValues)
{
  def("f = g");
  // Three layers append to f: the global "g", the pattern's "p" and the target's "t". They are
  // joined from the outside in, whatever the order of definition.
  pattern_def("%.c", "f += p");
  struct file *c = make_file("a.c");
  target_def(c, "f += t");
  EXPECT_EQ("g p t", expand_for("$(f)", c));
}

TEST_F(VariableTest, PatternMatching)
{
  struct pattern_var *all = pattern_def("%", "a = 1");
  struct pattern_var *pre = pattern_def("x%", "a = 2");
  struct pattern_var *suf = pattern_def("%.h", "a = 3");
  struct case_ {
    const char *name;
    std::vector<struct pattern_var *> want;
  };
  // A pattern longer than the name is never tried, so the stem is never
  // empty.
  const case_ cases[] = {
      {"x", {all}},
      {"x.h", {all, pre, suf}},
      {"xy", {all, pre}},
      {".h", {all}},
      {"a.h", {all, suf}},
      {"y.hh", {all}},
      {"", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<struct pattern_var *> got;
    // The search starts with null and goes on from the last match when that is passed back in.
    // Matches come in list order, so the shorter patterns are first.
    for (struct pattern_var *p = nullptr;
         (p = lookup_pattern_var(p, c.name, strlen(c.name))) != nullptr;)
      got.push_back(p);
    EXPECT_EQ(c.want, got);
  }
}

TEST_F(VariableTest, PatternListStaysSortedWithLongPatterns)
{
  // Static storage keeps the text in place past the end of the test, so no entry still in the
  // pattern list can point to freed text.
  static const std::string longpat = std::string(300, 'a') + "%";
  static const std::string longer = std::string(301, 'b') + "%";
  const char *lp = longpat.c_str();
  const char *lr = longer.c_str();
  // Added with lengths 302, 3, 301, 4 and 3, so entries have to be put before, between and after
  // others. The last one has the same length as "%.o" and must follow it.
  for (const char *pat : {lr, "%.o", lp, "a%.o", "%.c"})
    create_pattern_var(pat, strchr(pat, '%'));
  std::vector<size_t> lens;
  for (struct pattern_var *p = pattern_vars; p; p = p->next)
    lens.push_back(p->len);
  EXPECT_EQ((std::vector<size_t>{3, 3, 4, 301, 302}), lens);
  EXPECT_STREQ("%.o", pattern_vars->target);
  EXPECT_STREQ("%.c", pattern_vars->next->target);
}

TEST_F(VariableTest, FunctionScopeAtGlobalLevel)
{
  def("s = global");
  struct variable_set *before = global_setlist.set;
  struct file *t = make_file("t");
  // The file's chain is made before the scope is pushed, so it has to pick up the new scope
  // through the global list it already ends in.
  initialize_file_variables(t, 0);

  push_new_variable_scope();
  // At the global level the list head stays at its address and gets a new set, while the old set
  // moves behind it. Pushing a separate list instead would leave file chains that end in
  // global_setlist without the new scope.
  EXPECT_EQ(&global_setlist, current_variable_set_list);
  EXPECT_NE(before, global_setlist.set);
  define_variable_cname("s", "scoped", o_automatic, 0);
  EXPECT_EQ("scoped", expand("$(s)"));
  // A file's chain ends in global_setlist, so the scope is visible there.
  EXPECT_EQ("scoped", expand_for("$(s)", t));
  pop_variable_scope();

  // Popping must bring back the old set and also clear the link behind it, as the global list is
  // the end of each chain.
  EXPECT_EQ(before, global_setlist.set);
  EXPECT_EQ(nullptr, global_setlist.next);
  EXPECT_EQ("global", expand("$(s)"));
}

TEST_F(VariableTest, FunctionScopeInsideAFileChain)
{
  struct file *t = make_file("t");
  initialize_file_variables(t, 0);
  current_variable_set_list = t->variables;
  struct variable_set_list *pushed = push_new_variable_scope();
  // Away from the global level the new scope is simply put in front of the file's chain.
  EXPECT_EQ(t->variables, pushed->next);
  define_variable_cname("q", "in", o_automatic, 0);
  EXPECT_EQ("in", expand("$(q)"));
  pop_variable_scope();
  EXPECT_EQ(t->variables, current_variable_set_list);
  EXPECT_EQ("", expand("$(q)"));
  // The pop goes back to the file's chain, as that was current at the push, so the global scope is
  // restored by hand.
  current_variable_set_list = &global_setlist;
}

TEST_F(VariableTest, MergeSetListsKeepsDestinationDefinitions)
{
  struct file *a = make_file("a");
  struct file *b = make_file("b");
  target_def(a, "m = a");
  target_def(b, "m = b");
  target_def(b, "n = b");
  // b's chain is passed through a local pointer, and only a's list is the destination.
  struct variable_set_list *bl = b->variables;
  merge_variable_set_lists(&a->variables, bl);
  // m exists in both sets and keeps a's value, while n is taken over from b.
  EXPECT_EQ("a", std::string(lookup_variable_in_set("m", 1, a->variables->set)->value));
  EXPECT_EQ("b", std::string(lookup_variable_in_set("n", 1, a->variables->set)->value));
  EXPECT_EQ(&global_setlist, a->variables->next);

  // Merging a chain into an empty one adopts it; the global link is ignored.
  struct variable_set_list *none = nullptr;
  merge_variable_set_lists(&none, &global_setlist);
  EXPECT_EQ(nullptr, none);
  merge_variable_set_lists(&none, a->variables);
  EXPECT_EQ(a->variables, none);
}

TEST_F(VariableTest, VariablesListIsComputedOnReference)
{
  struct variable *vv = define_variable_cname(".VARIABLES", "", o_default, 0);
  // The special mark is what makes a reference compute the list of names in place of the stored,
  // empty value.
  vv->special = 1;
  def("alpha = 1");
  std::string names = expand("$(.VARIABLES)");
  std::vector<std::string> words;
  // Going on while i equals the size makes a trailing blank yield one more, empty word, so the
  // comparison below would catch it.
  for (size_t i = 0; i <= names.size();) {
    size_t j = names.find(' ', i);
    if (j == std::string::npos)
      j = names.size();
    words.push_back(names.substr(i, j - i));
    i = j + 1;
  }
  // The names are sorted because their order in the list is not part of what is tested.
  std::sort(words.begin(), words.end());
  EXPECT_EQ((std::vector<std::string>{".VARIABLES", "alpha"}), words);

  def("beta = 2");
  EXPECT_NE(std::string::npos, expand("$(.VARIABLES)").find("beta"));
  // A removed name has to leave the list again, even though the list was already computed with it.
  undefine_variable_global("beta", 4, o_file);
  EXPECT_EQ(std::string::npos, expand("$(.VARIABLES)").find("beta"));

  // Many names: the value grows past its first 500 bytes.
  for (int i = 0; i < 200; ++i) {
    // Each name has 20 to 22 characters, so 200 of them take over 4000 bytes and the buffer must
    // grow several hundred bytes past its first size more than once over.
    std::string line = "long_variable_name_" + std::to_string(i) + " = x";
    def(line.c_str());
  }
  std::string all = expand("$(.VARIABLES)");
  EXPECT_NE(std::string::npos, all.find("long_variable_name_199"));
  EXPECT_EQ(std::string::npos, all.find("  "));
  EXPECT_NE(' ', all.back());
}

TEST_F(VariableTest, RecipePrefixAssignment)
{
  struct variable *rp = define_variable_cname(".RECIPEPREFIX", "", o_default, 0);
  // Assigning to the variable changes cmd_prefix because of this mark. An empty value brings the
  // tab back.
  rp->special = 1;
  def(".RECIPEPREFIX = >");
  EXPECT_EQ('>', cmd_prefix);
  def(".RECIPEPREFIX =");
  EXPECT_EQ('\t', cmd_prefix);
}

TEST_F(VariableTest, ShouldExport)
{
  struct case_ {
    enum variable_export ex;
    enum variable_origin origin;
    const char *name;
    int all;
    int want;
  };
  // An explicit export or no-export setting decides alone. v_ifset exports unless the value is
  // only a default. With v_default, environment and command-line variables go out in any case,
  // makefile and override ones need export_all_variables, and default and automatic ones stay in
  // even then. "a.b" stays in because its name is not exportable.
  static const case_ cases[] = {
      {v_export, o_default, "A", 0, 1},      {v_noexport, o_env, "A", 1, 0},
      {v_ifset, o_default, "A", 0, 0},       {v_ifset, o_file, "A", 0, 1},
      {v_default, o_default, "A", 1, 0},     {v_default, o_automatic, "A", 1, 0},
      {v_default, o_file, "a.b", 1, 0},      {v_default, o_file, "A", 1, 1},
      {v_default, o_file, "A", 0, 0},        {v_default, o_override, "A", 0, 0},
      {v_default, o_env, "A", 0, 1},         {v_default, o_env_override, "A", 0, 1},
      {v_default, o_command, "A", 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.ex) + " " +
                 std::to_string(c.origin) + " " + std::to_string(c.all));
    variables_reset();
    struct variable *v =
        define_variable_global(c.name, strlen(c.name), "v", c.origin, 0, NILF);
    v->export_ = c.ex;
    export_all_variables = c.all;
    EXPECT_EQ(c.want, should_export(v));
  }
}

// Adds two ways to read an environment: entries_of keeps the order of the entries, which the tests
// of remembered environments compare, while env_of prepares the file's scope and sorts, for tests
// that care only about the contents.
struct EnvironmentTest : VariableTest {
  // The entries of f's environment in their order.
  static std::vector<std::string> entries_of(struct file *f, int recursive = 0)
  {
    char **env = target_environment(f, recursive);
    std::vector<std::string> out;
    for (char **e = env; *e; ++e)
      out.push_back(*e);
    // The entries were copied into strings before this, since the vector must not be used once it
    // is released.
    release_environment(env);
    return out;
  }
  static std::vector<std::string> env_of(struct file *f, int recursive = 0)
  {
    // A null file asks for the environment without a target, which has no scope chain to prepare.
    if (f)
      initialize_file_variables(f, 0);
    std::vector<std::string> out = entries_of(f, recursive);
    std::sort(out.begin(), out.end());
    return out;
  }
  void SetUp() override
  {
    VariableTest::SetUp();
  }
};

TEST_F(EnvironmentTest, ExportRulesAndMakelevel)
{
  // Children get the level plus one, so 2 here gives MAKELEVEL=3.
  makelevel = 2;
  define_variable_cname("MAKELEVEL", "2", o_env, 0);
  // An imported value goes to children as it came, even if it looks like a reference, whereas
  // EXPORTED, set by a makefile, is expanded first.
  set_variable_export(define_variable_cname("IMPORTED", "$(not expanded)", o_env, 1), v_export);
  def("FILEVAR = 1");
  set_variable_export(def("EXPORTED = $(FILEVAR)"), v_export);
  // With v_ifset and origin o_default the variable is left out, as nobody set it.
  set_variable_export(def("MAKEFILES =", o_default), v_ifset);
  def("CMDVAR = c", o_command);
  set_variable_export(def("NOPE = x", o_command), v_noexport);
  EXPECT_EQ((std::vector<std::string>{"CMDVAR=c", "EXPORTED=1",
                                      "IMPORTED=$(not expanded)", "MAKELEVEL=3"}),
            env_of(nullptr));

  // A makefile assignment to MAKELEVEL does not change what children get.
  set_variable_export(def("MAKELEVEL = 9"), v_export);
  // MAKELEVEL sorts last among these names. Its value is computed from makelevel, so the 9 is
  // ignored even though the variable is exported.
  EXPECT_EQ("MAKELEVEL=3", env_of(nullptr).back());

  export_all_variables = 1;
  std::vector<std::string> all = env_of(nullptr);
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), "FILEVAR=1"));
}

TEST_F(EnvironmentTest, ShellComesFromTheStartupEnvironment)
{
  // Static, because shell_var keeps the pointer after the test has returned.
  static char startup_shell[] = "/bin/startup-shell";
  shell_var.value = startup_shell;
  struct variable *sh = define_variable_cname("SHELL", "/bin/sh", o_file, 0);
  // A SHELL set by a makefile stays out of the environment and children see the start-up value,
  // until the variable is explicitly exported. The level starts at 0, hence MAKELEVEL=1.
  EXPECT_EQ((std::vector<std::string>{"MAKELEVEL=1", "SHELL=/bin/startup-shell"}),
            env_of(nullptr));
  set_variable_export(sh, v_export);
  EXPECT_EQ((std::vector<std::string>{"MAKELEVEL=1", "SHELL=/bin/sh"}), env_of(nullptr));
}

TEST_F(EnvironmentTest, TargetSpecificExportsAndUnexports)
{
  set_variable_export(def("GLOBAL = g"), v_export);
  set_variable_export(def("HIDDEN = h"), v_export);
  struct file *t = make_file("t");
  struct file *u = make_file("u");
  set_variable_export(target_def(t, "Y = 1"), v_export);
  target_def(t, "HIDDEN = th");
  target_def(t, "LOCAL = l");
  // The outer export of HIDDEN applies to t's definition without one.
  EXPECT_EQ((std::vector<std::string>{"GLOBAL=g", "HIDDEN=th", "MAKELEVEL=1", "Y=1"}),
            env_of(t));
  EXPECT_EQ((std::vector<std::string>{"GLOBAL=g", "HIDDEN=h", "MAKELEVEL=1"}), env_of(u));

  // t's settings do not reach u. Here u's own unexported definition also hides the exported
  // global, so GLOBAL is missing altogether, not passed with its global value.
  set_variable_export(target_def(u, "GLOBAL = x"), v_noexport);
  EXPECT_EQ((std::vector<std::string>{"HIDDEN=h", "MAKELEVEL=1"}), env_of(u));
}

TEST_F(EnvironmentTest, RecursiveValueExpandedInTheTargetContext)
{
  def("OPT = global");
  set_variable_export(def("FLAGS = -$(OPT)"), v_export);
  struct file *t = make_file("t");
  // FLAGS is global and stored as "-$(OPT)"; it is expanded for the target, so it picks up a
  // target-specific OPT that is itself not exported.
  target_def(t, "OPT = target");
  EXPECT_EQ((std::vector<std::string>{"FLAGS=-target", "MAKELEVEL=1"}), env_of(t));
}

TEST_F(EnvironmentTest, PrivateInheritedVariablesAreLeftOut)
{
  struct file *t = make_file("t");
  struct file *d = make_file("d", t);
  set_variable_export(target_def(t, "P = 1"), v_export);
  set_variable_private(lookup_variable_in_set("P", 1, t->variables->set));
  // P is exported for the target that defines it and left out for the prerequisite d, which would
  // otherwise inherit it.
  EXPECT_EQ((std::vector<std::string>{"MAKELEVEL=1", "P=1"}), env_of(t));
  EXPECT_EQ((std::vector<std::string>{"MAKELEVEL=1"}), env_of(d));
}

// The environment of one job is remembered for the next; whatever it was
// made from changing must show in the next environment.
TEST_F(EnvironmentTest, RememberedEnvironmentFollowsChanges)
{
  // Does not sort, unlike env_of, so the comparisons below cover the order as well.
  auto raw_env = [](struct file *f) {
    initialize_file_variables(f, 0);
    return entries_of(f);
  };
  auto has = [](const std::vector<std::string> &env, const char *entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (int i = 0; i < 40; ++i) {
    std::string line = "V" + std::to_string(i) + " = value" + std::to_string(i);
    // Every third variable, V0 among them, is not exported; V0 gets its turn further down.
    set_variable_export(def(line.c_str()), i % 3 ? v_export : v_default);
  }
  struct variable *a = def("A = one");
  set_variable_export(a, v_export);
  // W's text depends on the target through NAME, so the environment made for t1 must not be handed
  // to t2.
  set_variable_export(def("W = for $(NAME)"), v_export);
  set_variable_export(def("P = plain"), v_export);

  struct file *t1 = make_file("t1"), *t2 = make_file("t2");
  target_def(t1, "NAME = t1");
  target_def(t2, "NAME = t2");
  std::vector<std::string> e1 = raw_env(t1);
  EXPECT_TRUE(has(e1, "W=for t1"));
  EXPECT_TRUE(has(raw_env(t2), "W=for t2"));

  // Without a value that depends on the file, the second environment is the
  // first again, in the same order as one built afresh.
  undefine_variable_global("W", 1, o_file);
  std::vector<std::string> first = raw_env(t1);
  std::vector<std::string> again = raw_env(t2);
  EXPECT_EQ(first, again);
  // A name that comes and goes changes the set of names twice, yet the result must have the same
  // entries in the same order as before.
  define_variable_cname("TMP", "x", o_file, 0);
  undefine_variable_global("TMP", 3, o_file);
  EXPECT_EQ(first, raw_env(t2));

  // A value replaced in place, an export setting changed.
  set_variable_value(&global_variable_set, a, "two", 3);
  // The value was replaced in the existing record, so no name was added or removed. The old text
  // must be gone, not just joined by the new.
  std::vector<std::string> e2 = raw_env(t1);
  EXPECT_TRUE(has(e2, "A=two"));
  EXPECT_FALSE(has(e2, "A=one"));
  set_variable_export(a, v_noexport);
  EXPECT_FALSE(has(raw_env(t2), "A=two"));
  // A setting changed from not exported to exported has to bring in a variable that the remembered
  // environment did not have.
  set_variable_export(lookup_variable("V0", 2), v_export);
  EXPECT_TRUE(has(raw_env(t1), "V0=value0"));

  // A file with an exported variable of its own, then a plain one again.
  struct file *t3 = make_file("t3");
  set_variable_export(target_def(t3, "P = own"), v_export);
  // t3 needs its own value of P, and the next environment for t2 must not keep it.
  EXPECT_TRUE(has(raw_env(t3), "P=own"));
  EXPECT_TRUE(has(raw_env(t2), "P=plain"));
}

// A world of three targets (t2 made for t1) and the changes that can come
// between two jobs.  After each change the environments handed out (after
// those of the changes before) must be the ones a fresh world, given the
// same changes and asked once, builds: same entries, same order.
struct EnvWorld {
  struct file *t1, *t2, *t3;
};

// One step between two jobs: a label for failure messages and a function that makes the change in
// a given world.
struct env_change {
  const char *what;
  void (*apply)(EnvWorld *);
};

// Does what def does, but outside the fixture, so that the functions in the table below can call
// it.
static struct variable *gdef(const char *line, enum variable_origin origin = o_file)
{
  return try_variable_definition(&mkfile, line, origin, 0);
}

// The counterpart of target_def for the table. The modifiers are set through
// set_target_variable_modifiers, with no export setting; a step that wants one sets it on the
// record returned.
static struct variable *tdef(struct file *f, const char *line)
{
  initialize_file_variables(f, 1);
  struct variable_set_list *saved = current_variable_set_list;
  current_variable_set_list = f->variables;
  struct variable *v = try_variable_definition(&mkfile, line, o_file, 1);
  current_variable_set_list = saved;
  set_target_variable_modifiers(v, 0, v_default);
  return v;
}

// The steps add up and their order matters: later ones look up what earlier ones defined, as
// "unexported" does with IMP and the export by name with N7. A new step has to come after those it
// needs and before any that removes its variables.
static const env_change env_changes[] = {
    {"exported global", [](EnvWorld *) { set_variable_export(gdef("A = 1"), v_export); }},
    {"many unexported globals",
     [](EnvWorld *) {
       // None of the 300 is exported, so the global set grows a lot while the entries must stay
       // the same.
       for (int i = 0; i < 300; ++i)
         gdef(("N" + std::to_string(i) + " = x").c_str());
     }},
    {"value redefined", [](EnvWorld *) { gdef("A = 2"); }},
    {"value rewritten",
     [](EnvWorld *) { set_variable_value(&global_variable_set, lookup_variable("A", 1), "3", 1); }},
    {"imported", [](EnvWorld *) { define_variable_cname("IMP", "$(raw)", o_env, 1); }},
    {"command line", [](EnvWorld *) { gdef("CMD = c", o_command); }},
    {"unexported", [](EnvWorld *) { set_variable_export(lookup_variable("IMP", 3), v_noexport); }},
    {"exported again", [](EnvWorld *) { set_variable_export(lookup_variable("IMP", 3), v_export); }},
    {"export by name of a plain global",
     [](EnvWorld *) { set_variable_export(lookup_variable("N7", 2), v_export); }},
    {"removed", [](EnvWorld *) { undefine_variable_global("A", 1, o_file); }},
    {"value depending on the file",
     [](EnvWorld *w) {
       // NAME exists only on t1. t2 was made for t1 and inherits it, so both get "W=for one",
       // while t3 has no NAME and gets "W=for ".
       set_variable_export(gdef("W = for $(NAME)"), v_export);
       tdef(w->t1, "NAME = one");
     }},
    {"that value gone", [](EnvWorld *) { undefine_variable_global("W", 1, o_file); }},
    {"target-specific unexported", [](EnvWorld *w) { tdef(w->t1, "LOCAL = l"); }},
    {"target-specific hides a global",
     [](EnvWorld *w) {
       // t1's definition has no export setting of its own and hides an exported global, so the
       // global's setting has to apply to t1's value.
       set_variable_export(gdef("HID = g"), v_export);
       tdef(w->t1, "HID = t");
     }},
    {"target-specific export", [](EnvWorld *w) { set_variable_export(tdef(w->t1, "TX = 1"), v_export); }},
    {"target-specific unexport of a global",
     [](EnvWorld *w) { set_variable_export(tdef(w->t2, "CMD = x"), v_noexport); }},
    {"eval during an expansion", [](EnvWorld *) { variable_expand("$(eval export EV := 5)"); }},
    {"private global", [](EnvWorld *) { set_variable_private(gdef("PRV = p")); }},
    {"private global exported",
     [](EnvWorld *) { set_variable_export(lookup_variable("PRV", 3), v_export); }},
    {"export everything", [](EnvWorld *) { export_all_variables = 1; }},
    {"a global while everything is exported", [](EnvWorld *) { gdef("LATE = 1"); }},
    {"export as set", [](EnvWorld *) { export_all_variables = 0; }},
    {"makelevel", [](EnvWorld *) { makelevel = 4; }},
    {"SHELL of the start-up environment",
     [](EnvWorld *) {
       // Static, as the pointer stays in shell_var after the step has run.
       static char startup[] = "/bin/startup-sh";
       shell_var.value = startup;
     }},
    {"PATH for one target", [](EnvWorld *w) { set_variable_export(tdef(w->t2, "PATH = /x"), v_export); }},
};

TEST_F(EnvironmentTest, RememberedEnvironmentIsTheOneBuiltAfresh)
{
  // What a job does to its file's set before asking for its environment.
  auto prepare = [](EnvWorld *w) {
    // Goes through all three files after each change, whichever one is asked next, so that both
    // kinds of world take the same steps.
    for (struct file *f : {w->t1, w->t2, w->t3}) {
      initialize_file_variables(f, 0);
      set_file_variables(f, "");
    }
  };
  // Everything the changes touch outside the variable sets starts afresh.
  int round = 0;
  auto fresh_world = [&round]() {
    // Resetting the variables also wipes those of any world made before, so a world is of no use
    // once the next one exists.
    variables_reset();
    makelevel = 0;
    shell_var.value = nullptr;
    export_all_variables = 0;
    ++round;
    std::string r = std::to_string(round);
    EnvWorld w;
    // The round number gives each world its own file names, such as t1.1 and t1.2, and the cached
    // copy outlives the local string.
    w.t1 = make_file(strcache_add(("t1." + r).c_str()));
    w.t2 = make_file(strcache_add(("t2." + r).c_str()), w.t1);
    w.t3 = make_file(strcache_add(("t3." + r).c_str()));
    return w;
  };

  const size_t n = sizeof env_changes / sizeof env_changes[0];
  EnvWorld warm = fresh_world();
  // Asked after each change, in this order (0 is the shell function's).
  static const int asks[] = {3, 1, 2, 3, 2, 0, 1};
  const size_t nasks = sizeof asks / sizeof asks[0];
  auto file_of = [](EnvWorld *w, int which) {
    struct file *files[] = {nullptr, w->t1, w->t2, w->t3};
    return files[which];
  };
  // All answers of the long-lived world are collected before the first fresh one is made, because
  // fresh_world clears the variables this one depends on.
  std::vector<std::vector<std::string>> warm_envs;
  for (size_t k = 0; k < n; ++k) {
    env_changes[k].apply(&warm);
    prepare(&warm);
    for (int which : asks)
      warm_envs.push_back(entries_of(file_of(&warm, which)));
  }
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(env_changes[k].what);
    // Each ask gets a world of its own, so the environment compared is the first one built there
    // and cannot come from an earlier ask in that world.
    for (size_t a = 0; a < nasks; ++a) {
      EnvWorld cold = fresh_world();
      // Replays steps 0 to k with the same preparation after each, so the sets are filled in the
      // same order and the entries can be compared by position.
      for (size_t j = 0; j <= k; ++j) {
        env_changes[j].apply(&cold);
        prepare(&cold);
      }
      // The answers lie in one flat vector, seven for each step: for k = 2 and a = 3 the index is
      // 7 * 2 + 3 = 17.
      EXPECT_EQ(entries_of(file_of(&cold, asks[a])), warm_envs[nasks * k + a])
          << "ask " << a;
    }
  }
  // The last fresh world leaves these as its steps set them, so they are put back by hand.
  makelevel = 0;
  export_all_variables = 0;
}

struct PrintTest : VariableTest {
  static std::string printed(const struct variable *v, const char *prefix = "")
  {
    ::testing::internal::CaptureStdout();
    // The prefix travels as an untyped pointer and is printed in front of the definition.
    print_variable(v, (void *)prefix);
    // The output goes through stdio, so it must be flushed before the capture ends or part of it
    // would be missed.
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(PrintTest, VariableListingFormats)
{
  struct case_ {
    const char *name;
    const char *value;
    int recursive;
    enum variable_origin origin;
    const char *want;
  };
  // The listing is meant to be readable as makefile text. A simple value has its dollar signs
  // doubled, so "a$b" is shown as "a$$b", while a recursive one is shown as stored. A value made
  // only of blanks is wrapped in $(subst ,,...), since bare blanks after the operator would be
  // skipped on reading.
  static const case_ cases[] = {
      {"r", "$(x) y", 1, o_file, "# makefile (from 'Makefile', line 7)\nr = $(x) y\n"},
      {"s", "a$b", 0, o_file, "# makefile (from 'Makefile', line 7)\ns := a$$b\n"},
      {"w", "  ", 0, o_command, "# command line (from 'Makefile', line 7)\nw := $(subst ,,  )\n"},
      {"wr", "\t", 1, o_command, "# command line (from 'Makefile', line 7)\nwr = $(subst ,,\t)\n"},
      {"e", "", 1, o_env, "# environment (from 'Makefile', line 7)\ne = \n"},
      {"o", "1", 1, o_override, "# 'override' directive (from 'Makefile', line 7)\no = 1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct variable *v = define_variable_loc(c.name, strlen(c.name), c.value, c.origin,
                                             c.recursive, &mkfile);
    EXPECT_EQ(c.want, printed(v));
  }

  // A recursive value with a newline is shown as a define block. Made simple, the same value is
  // shown after ":=" with its newline as it is. No location is printed, as this definition has
  // none.
  struct variable *d = define_variable_cname("multi", "a\nb", o_default, 1);
  EXPECT_EQ("# default\ndefine multi\na\nb\nendef\n", printed(d));
  d->private_var = 1;
  d->recursive = 0;
  EXPECT_EQ("# default private\nmulti := a\nb\n", printed(d));

  struct floc off = {"x.mk", 3, 2};
  struct variable *a = define_variable_loc("app", 3, "v", o_automatic, 1, &off);
  a->append = 1;
  EXPECT_EQ("# automatic (from 'x.mk', line 5)\nt: app += v\n", printed(a, "t: "));
  a->origin = o_env_override;
  EXPECT_EQ("# environment under -e (from 'x.mk', line 5)\napp += v\n", printed(a));
}

TEST_F(PrintTest, PatternSectionOfTheDataBase)
{
  ::testing::internal::CaptureStdout();
  print_variable_data_base();
  fflush(stdout);
  std::string none = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, none.find("\n# Variables\n\n"));
  // The 0/1024 ties the test to an empty global set and to its table's starting size, so changing
  // that size means changing this text.
  EXPECT_NE(std::string::npos, none.find("# variable set hash-table stats:\n# Load=0/1024"));
  EXPECT_NE(std::string::npos,
            none.find("\n# Pattern-specific Variable Values\n\n# No pattern-specific "
                      "variable values.\n"));

  pattern_def("%.o", "po := 1");
  ::testing::internal::CaptureStdout();
  print_variable_data_base();
  fflush(stdout);
  std::string one = ::testing::internal::GetCapturedStdout();
  // The pattern is shown as a rule line and its variable is commented out with "# ", the prefix
  // handed to the printer.
  EXPECT_NE(std::string::npos,
            one.find("\n# Pattern-specific Variable Values\n\n%.o :\n# makefile (from "
                     "'Makefile', line 7)\n# po := 1\n\n# 1 pattern-specific variable values"));
  // The section ends without a newline, so the last character is that of "values".
  EXPECT_EQ('s', one.back());
}

TEST_F(PrintTest, FileAndTargetVariables)
{
  struct file *t = make_file("tgt");
  target_def(t, "tv = 1");
  initialize_file_variables(t, 0);
  // The automatic variable goes into the same set as tv, so the two listings below have to divide
  // that set between them.
  define_variable_for_file("@", 1, "tgt", o_automatic, 0, t);

  ::testing::internal::CaptureStdout();
  print_target_variables(t);
  fflush(stdout);
  // The whole output is compared, which shows that "@" is left out of the target-specific listing.
  EXPECT_EQ("# makefile (from 'Makefile', line 7)\ntgt: tv = 1\n",
            ::testing::internal::GetCapturedStdout());

  ::testing::internal::CaptureStdout();
  print_file_variables(t);
  fflush(stdout);
  std::string autos = ::testing::internal::GetCapturedStdout();
  // The statistics follow "@" directly, so tv is not repeated in this listing.
  EXPECT_EQ(0u, autos.find("# automatic\n# @ := tgt\n# variable set hash-table stats:\n# "));
}

} // namespace
