// Built-in rules, suffixes and variables: the tables the program knows
// without any makefile, and the operations that install and remove them.
#include "makeint.h"
#include "nameseq.h"
#include "filedef.h"
#include "dep.h"
#include "commands.h"
#include "variable.h"
#include "rule.h"

// Keeps the built-in knowledge as static tables of text and copies it into the program's file,
// rule and variable tables on request. Each table ends in null entries, and the installers walk it
// until they meet a null name or target. Suffixes become prerequisites of .SUFFIXES, suffix rules
// become recipes on ordinary file entries, and pattern rules and variables go through their own
// install calls. One flag holds back the suffixes and both kinds of rules, another the variables.
// Recipes refer to variables by name, so the two sets meet only when a recipe is expanded.
struct file *suffix_file;

// The known suffixes, in the order suffix rules are looked for.
static const char default_suffixes[] =
    ".out .a .ln .o .c .cc .C .cpp .p .f .F .m .r .y .l .ym .yl .s .S .mod "
    ".sym .def .h .info .dvi .tex .texinfo .texi .txinfo .w .ch .web .sh "
    ".elc .el";

// Each entry is a target pattern, its prerequisite patterns and a recipe, where a newline inside
// the text separates recipe lines. For foo.c made from foo.w and foo.ch, $^ lists both sources, so
// the command is $(CTANGLE) foo.w foo.ch foo.c.
static struct pspec default_pattern_rules[] = {
    {"(%)", "%", "$(AR) $(ARFLAGS) $@ $<"},
    {"%.out", "%", "@rm -f $@ \n cp $< $@"},
    {"%.c", "%.w %.ch", "$(CTANGLE) $^ $@"},
    {"%.tex", "%.w %.ch", "$(CWEAVE) $^ $@"},
    {nullptr, nullptr, nullptr},
};

// The target of each of these rules is a bare %, which matches any name. They are therefore kept
// apart from the table above and installed with a different second argument.
static struct pspec default_terminal_rules[] = {
    {"%", "%,v", "$(CHECKOUT,v)"},
    {"%", "RCS/%,v", "$(CHECKOUT,v)"},
    {"%", "RCS/%", "$(CHECKOUT,v)"},
    {"%", "s.%", "$(GET) $(GFLAGS) $(SCCS_OUTPUT_OPTION) $<"},
    {"%", "SCCS/s.%", "$(GET) $(GFLAGS) $(SCCS_OUTPUT_OPTION) $<"},
    {nullptr, nullptr, nullptr},
};

// Flat pairs of target and recipe, so an entry added without its partner would shift all that
// follow. A double suffix names source then result: .c.o makes foo.o from foo.c, while the single
// .c makes foo from foo.c. With the default variables and no flags set, .c.o expands to cc -c -o
// foo.o foo.c.
static const char *const default_suffix_rules[] = {
    ".o", "$(LINK.o) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".s", "$(LINK.s) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".S", "$(LINK.S) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".c", "$(LINK.c) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".cc", "$(LINK.cc) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".C", "$(LINK.C) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".cpp", "$(LINK.cpp) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".f", "$(LINK.f) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".m", "$(LINK.m) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".p", "$(LINK.p) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".F", "$(LINK.F) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".r", "$(LINK.r) $^ $(LOADLIBES) $(LDLIBS) -o $@",
    ".mod", "$(COMPILE.mod) -o $@ -e $@ $^",
    ".def.sym", "$(COMPILE.def) -o $@ $<",
    ".sh", "cat $< >$@ \n chmod a+x $@",
    ".s.o", "$(COMPILE.s) -o $@ $<",
    ".S.o", "$(COMPILE.S) -o $@ $<",
    ".c.o", "$(COMPILE.c) $(OUTPUT_OPTION) $<",
    ".cc.o", "$(COMPILE.cc) $(OUTPUT_OPTION) $<",
    ".C.o", "$(COMPILE.C) $(OUTPUT_OPTION) $<",
    ".cpp.o", "$(COMPILE.cpp) $(OUTPUT_OPTION) $<",
    ".f.o", "$(COMPILE.f) $(OUTPUT_OPTION) $<",
    ".m.o", "$(COMPILE.m) $(OUTPUT_OPTION) $<",
    ".p.o", "$(COMPILE.p) $(OUTPUT_OPTION) $<",
    ".F.o", "$(COMPILE.F) $(OUTPUT_OPTION) $<",
    ".r.o", "$(COMPILE.r) $(OUTPUT_OPTION) $<",
    ".mod.o", "$(COMPILE.mod) -o $@ $<",
    ".c.ln", "$(LINT.c) -C$* $<",
    ".y.ln", "$(YACC.y) $< \n $(LINT.c) -C$* y.tab.c \n $(RM) y.tab.c",
    ".l.ln", "@$(RM) $*.c\n $(LEX.l) $< > $*.c\n$(LINT.c) -i $*.c -o $@\n $(RM) $*.c",
    ".y.c", "$(YACC.y) $< \n mv -f y.tab.c $@",
    ".l.c", "@$(RM) $@ \n $(LEX.l) $< > $@",
    ".ym.m", "$(YACC.m) $< \n mv -f y.tab.c $@",
    ".lm.m", "@$(RM) $@ \n $(LEX.m) $< > $@",
    ".F.f", "$(PREPROCESS.F) $(OUTPUT_OPTION) $<",
    ".r.f", "$(PREPROCESS.r) $(OUTPUT_OPTION) $<",
    ".l.r", "$(LEX.l) $< > $@ \n mv -f lex.yy.r $@",
    ".S.s", "$(PREPROCESS.S) $< > $@",
    ".texinfo.info", "$(MAKEINFO) $(MAKEINFO_FLAGS) $< -o $@",
    ".texi.info", "$(MAKEINFO) $(MAKEINFO_FLAGS) $< -o $@",
    ".txinfo.info", "$(MAKEINFO) $(MAKEINFO_FLAGS) $< -o $@",
    ".tex.dvi", "$(TEX) $<",
    ".texinfo.dvi", "$(TEXI2DVI) $(TEXI2DVI_FLAGS) $<",
    ".texi.dvi", "$(TEXI2DVI) $(TEXI2DVI_FLAGS) $<",
    ".txinfo.dvi", "$(TEXI2DVI) $(TEXI2DVI_FLAGS) $<",
    ".w.c", "$(CTANGLE) $< - $@",
    ".web.p", "$(TANGLE) $<",
    ".w.tex", "$(CWEAVE) $< - $@",
    ".web.tex", "$(WEAVE) $<",
    nullptr, nullptr,
};

// Pairs of name and value. An empty value is an ordinary entry; only a null name ends the table.
// Values may mention variables defined later or by the user, and even $@, because they are defined
// as recursive and expanded at use. In CHECKOUT,v the $(if) yields nothing when the target already
// exists, so a present file is not checked out again.
static const char *const default_variables[] = {
    "AR", "ar",
    "ARFLAGS", "-rv",
    "AS", "as",
    "CC", "cc",
    "OBJC", "cc",
    "CXX", "g++",
    "CHECKOUT,v", "+$(if $(wildcard $@),,$(CO) $(COFLAGS) $< $@)",
    "CO", "co",
    "COFLAGS", "",
    "CPP", "$(CC) -E",
    "FC", "f77",
    "F77", "$(FC)",
    "F77FLAGS", "$(FFLAGS)",
    "GET", "get",
    "LD", "ld",
    "LEX", "lex",
    "LINT", "lint",
    "M2C", "m2c",
    "PC", "pc",
    "YACC", "yacc",
    "MAKEINFO", "makeinfo",
    "TEX", "tex",
    "TEXI2DVI", "texi2dvi",
    "WEAVE", "weave",
    "CWEAVE", "cweave",
    "TANGLE", "tangle",
    "CTANGLE", "ctangle",
    "RM", "rm -f",
    "LINK.o", "$(CC) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.c", "$(CC) $(CFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.m", "$(OBJC) $(OBJCFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.m", "$(OBJC) $(OBJCFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.cc", "$(CXX) $(CXXFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "COMPILE.C", "$(COMPILE.cc)",
    "COMPILE.cpp", "$(COMPILE.cc)",
    "LINK.cc", "$(CXX) $(CXXFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "LINK.C", "$(LINK.cc)",
    "LINK.cpp", "$(LINK.cc)",
    "YACC.y", "$(YACC) $(YFLAGS)",
    "LEX.l", "$(LEX) $(LFLAGS) -t",
    "YACC.m", "$(YACC) $(YFLAGS)",
    "LEX.m", "$(LEX) $(LFLAGS) -t",
    "COMPILE.f", "$(FC) $(FFLAGS) $(TARGET_ARCH) -c",
    "LINK.f", "$(FC) $(FFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.F", "$(FC) $(FFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.F", "$(FC) $(FFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.r", "$(FC) $(FFLAGS) $(RFLAGS) $(TARGET_ARCH) -c",
    "LINK.r", "$(FC) $(FFLAGS) $(RFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "COMPILE.def", "$(M2C) $(M2FLAGS) $(DEFFLAGS) $(TARGET_ARCH)",
    "COMPILE.mod", "$(M2C) $(M2FLAGS) $(MODFLAGS) $(TARGET_ARCH)",
    "COMPILE.p", "$(PC) $(PFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -c",
    "LINK.p", "$(PC) $(PFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_ARCH)",
    "LINK.s", "$(CC) $(ASFLAGS) $(LDFLAGS) $(TARGET_MACH)",
    "COMPILE.s", "$(AS) $(ASFLAGS) $(TARGET_MACH)",
    "LINK.S", "$(CC) $(ASFLAGS) $(CPPFLAGS) $(LDFLAGS) $(TARGET_MACH)",
    "COMPILE.S", "$(CC) $(ASFLAGS) $(CPPFLAGS) $(TARGET_MACH) -c",
    "PREPROCESS.S", "$(CPP) $(CPPFLAGS)",
    "PREPROCESS.F", "$(FC) $(FFLAGS) $(CPPFLAGS) $(TARGET_ARCH) -F",
    "PREPROCESS.r", "$(FC) $(FFLAGS) $(RFLAGS) $(TARGET_ARCH) -F",
    "LINT.c", "$(LINT) $(LINTFLAGS) $(CPPFLAGS) $(TARGET_ARCH)",
    "OUTPUT_OPTION", "-o $@",
    ".LIBPATTERNS", "lib%.so lib%.a",
    "ZEBMAKEFLAGS", "",
    nullptr, nullptr,
};

// Splits text at spaces into a new chain in the same order, or null when it holds no word. Only
// the space separates: a tab or newline would become part of a name. ".out .a" gives a record for
// the 4 bytes of .out, then one for the 2 bytes of .a.
struct dep *builtin_word_deps(const char *text)
{
  struct dep *chain = nullptr;
  struct dep **tail = &chain;
  for (const char *p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const char *end = p;
    while (*end != ' ' && *end != '\0')
      ++end;
    // The record comes zero-filled, so its next is already null and the chain is terminated after
    // every append.
    struct dep *d = alloc_dep();
    d->name = strcache_add_len(p, end - p);
    *tail = d;
    tail = &d->next;
    p = end;
  }
  return chain;
}

// Even without built-in rules, the .SUFFIXES entry and the SUFFIXES variable exist, only empty, so
// suffix_file is set on both paths.
void set_default_suffixes()
{
  suffix_file = enter_file(strcache_add(".SUFFIXES"));
  suffix_file->builtin = 1;

  if (no_builtin_rules_flag) {
    define_variable_global("SUFFIXES", 8, "", o_default, 0, NILF);
    return;
  }

  suffix_file->deps =
      enter_prereqs(builtin_word_deps(default_suffixes), nullptr);
  // enter_prereqs has given each prerequisite its file entry by now, so the entries can be marked
  // as built in.
  for (struct dep *d = suffix_file->deps; d != nullptr; d = d->next)
    d->file->builtin = 1;
  define_variable_global("SUFFIXES", 8, default_suffixes, o_default, 0, NILF);
}

// Existing recipes are respected only if they were entered before this runs, since the test looks
// at what the file entry holds at that moment.
void install_default_suffix_rules()
{
  if (no_builtin_rules_flag)
    return;

  // The recipes of all the rules in one block, their texts the table's own:
  // a recipe is never freed nor written to.
  const size_t rules =
      sizeof default_suffix_rules / sizeof default_suffix_rules[0] / 2;
  // The count includes the closing null pair, so the block has one slot to spare even if every
  // rule is installed: 3 rules would give 8 pointers and 4 slots. It is allocated at the first
  // rule that needs a recipe.
  struct commands *block = nullptr;
  size_t used = 0;
  for (const char *const *s = default_suffix_rules; *s != nullptr; s += 2) {
    struct file *f = enter_file(strcache_add(s[0]));
    // A suffix rule written in a makefile keeps its own recipe.
    if (f->cmds != nullptr)
      continue;
    if (block == nullptr)
      block = (struct commands *)xcalloc(rules * sizeof(struct commands));
    struct commands *c = &block[used++];
    c->fileinfo.filenm = nullptr;
    c->commands = (char *)s[1];
    // Null marks the recipe as not yet split into lines, which is the state chop_commands works
    // on.
    c->command_lines = nullptr;
    c->recipe_prefix = '\t';
    f->cmds = c;
    f->builtin = 1;
  }
  // File entries point into the middle of this one allocation, so no single recipe can be freed by
  // itself.
  keep_until_exit(block);
}

void install_default_implicit_rules()
{
  if (no_builtin_rules_flag)
    return;

  // Table order is installation order, and the ordinary rules go in before the match-anything
  // ones.
  for (struct pspec *p = default_pattern_rules; p->target != nullptr; ++p)
    install_pattern_rule(p, 0);
  for (struct pspec *p = default_terminal_rules; p->target != nullptr; ++p)
    install_pattern_rule(p, 1);
}

void define_default_variables()
{
  if (no_builtin_variables_flag)
    return;

  // The 1 makes the variable recursive, unlike SUFFIXES above, which has nothing to expand. CPP,
  // for instance, follows a CC that a makefile sets later.
  for (const char *const *s = default_variables; *s != nullptr; s += 2)
    define_variable_global(s[0], strlen(s[0]), s[1], o_default, 1, NILF);
}

// Walks the same table as the definition, so a variable added there is covered here too. SUFFIXES
// is not in the table and stays defined.
void undefine_default_variables()
{
  for (const char *const *s = default_variables; *s != nullptr; s += 2)
    undefine_variable_global(s[0], strlen(s[0]), o_default);
}
