// Unit tests of the switch handling: the option string, decoding of the
// command line and of MAKEFLAGS, debug letters, goals, quoting, the
// MAKEFLAGS/MFLAGS values handed to child makes, and the argument vector of
// a re-executed run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug.h"
#include "dep.h"
#include "filedef.h"
#include "makeint.h"
#include "switches.h"
#include "output.h"
#include "variable.h"

#include "test_support.h"

namespace {

// Feeds words to the switch decoder, from an argument vector or from the text of MAKEFLAGS, and
// checks the state it leaves, then the way back: the MAKEFLAGS and MFLAGS values and the arguments
// of a re-executed run built from that state. The decoder stores its results in globals such as
// db_level, goals, include_dirs and command_variables, which value_of, list_of and goal_names copy
// into standard types for comparison. SetUp resets everything before a test; inside a test, state
// carries over from one decode to the next until switches_reset is called, and several tests
// depend on that. Expected fatal errors run inside EXPECT_EXIT, whose child process takes the
// exit.
struct SwitchTest : ::testing::Test {
  void SetUp() override { zeb_test_reset(); }

  // Decode words as if they followed the program name on the command line.
  static void decode(std::vector<const char *> words, int origin = o_command)
  {
    // The decoder wants a program name first and a null pointer last, with the count leaving out
    // the null: decode({"-j", "4"}) passes 3 and {"make", "-j", "4", nullptr}. The vector dies on
    // return, but the texts are the caller's, so callers hand in literals or cached strings.
    words.insert(words.begin(), "make");
    words.push_back(nullptr);
    decode_switches((int)words.size() - 1, words.data(), origin);
  }

  // Decode text as the value of MAKEFLAGS.
  static void decode_makeflags(const char *text, int origin)
  {
    // The variable is defined as recursive and with origin o_env whatever the caller passes; the
    // origin argument goes to the decoder alone, where it decides how strongly the switches count.
    // The 9 is the length of the name.
    define_variable_cname("MAKEFLAGS", text, o_env, 1);
    decode_env_switches("MAKEFLAGS", 9, origin);
  }

  static std::string value_of(const char *name)
  {
    struct variable *v = lookup_variable(name, strlen(name));
    // The marker keeps a missing variable apart from one whose value is empty.
    return v ? v->value : "<undefined>";
  }

  static std::vector<std::string> list_of(const struct stringlist *sl)
  {
    std::vector<std::string> r;
    // A list that was never made gives an empty vector, so tests that must tell null from empty
    // compare the pointer itself.
    if (sl != nullptr) {
      for (unsigned int i = 0; i < sl->idx; ++i)
        r.push_back(sl->list[i]);
      // The slot after the last entry has to hold a null, so a list always needs room for one more
      // pointer than idx.
      EXPECT_EQ(nullptr, sl->list[sl->idx]);
    }
    return r;
  }

  static std::vector<std::string> goal_names()
  {
    std::vector<std::string> r;
    for (struct goaldep *g = goals; g != nullptr; g = g->next)
      r.push_back(g->file->name);
    return r;
  }
};

TEST_F(SwitchTest, ShortOptionString)
{
  // This is a getopt string: the leading '-' hands over plain words in the order they come, one
  // colon requires an argument and two colons make it optional, in which case getopt accepts it
  // only when attached.
  EXPECT_STREQ("-bBdeE:hikLmnpqrRsStvwC:f:I:j::l::o:O::W:", switch_short_options());
}

TEST_F(SwitchTest, QuoteForEnv)
{
  struct case_ {
    const char *in, *want;
  };
  static const case_ cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"x y", "x\\ y"},
      {"a\tb", "a\\\tb"},
      {"back\\slash", "back\\\\slash"},
      {"$(X) $$", "$$(X)\\ $$$$"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    // The filler makes the check for the final null meaningful: it passes only if quote_for_env
    // wrote one.
    memset(buf, 'Z', sizeof buf);
    char *end = quote_for_env(buf, c.in);
    // The returned pointer is at the terminating null, not past it, so further text can be
    // appended right there.
    EXPECT_EQ(std::string(c.want), std::string(buf, end));
    EXPECT_EQ('\0', *end);
  }
}

TEST_F(SwitchTest, DebugLetters)
{
  struct case_ {
    std::vector<const char *> args;
    int want;
  };
  // Words are split at commas and blanks, empty ones are skipped, and their effects add up from
  // left to right. "none" clears what came before it: "-d" sets all bits, "none" takes them to 0
  // and "j" leaves db_jobs alone. "V" and "I" show that case does not matter and that both bring
  // db_basic along.
  const case_ cases[] = {
      {{"--debug=basic,jobs"}, db_basic | db_jobs},
      {{"--debug=b,n"}, 0},
      {{"--debug"}, db_basic},
      {{"--debug=V,I"}, db_basic | db_verbose | db_implicit},
      {{"--debug=m p,,w"}, db_basic | db_makefiles | db_print | db_why},
      {{"--debug=all"}, db_all},
      {{"-d"}, db_all},
      {{"-d", "--debug=none,j"}, db_jobs},
      {{"--trace"}, db_print | db_why},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.args[0]);
    switches_reset();
    decode(c.args);
    EXPECT_EQ(c.want, db_level);
    // The second row expects verify_flag to be 0 after the first row has set it, so this also
    // relies on switches_reset clearing it.
    EXPECT_EQ(c.want != 0, verify_flag != 0);
  }
  // A level that ends up 0 also drops -d, so it is not passed on.
  switches_reset();
  decode({"-d", "--debug=n"});
  EXPECT_EQ(0, db_level);
  EXPECT_EQ(0, debug_flag);
}

TEST_F(SwitchTest, UnknownDebugLetterIsFatal)
{
  // The message quotes the option from the first unknown word to its end, "xyz,j", not just the
  // bad word.
  EXPECT_EXIT(decode({"--debug=b,xyz,j"}), ::testing::ExitedWithCode(2),
              "make: \\*\\*\\* unknown debug level specification 'xyz,j'\\.  Stop\\.");
}

TEST_F(SwitchTest, OutputSyncValues)
{
  struct case_ {
    const char *arg;
    int want;
  };
  static const case_ cases[] = {
      {"-O", output_sync_target},       {"-Oline", output_sync_line},
      {"-Onone", output_sync_none},     {"--output-sync=recurse", output_sync_recurse},
      {"--output-sync", output_sync_target},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.arg);
    switches_reset();
    // Overwrites what the reset left, so that a row passes because decoding stored the value.
    output_sync = -1;
    decode({c.arg});
    EXPECT_EQ(c.want, output_sync);
  }
  EXPECT_EXIT(decode({"--output-sync=foo"}), ::testing::ExitedWithCode(2),
              "unknown output-sync type 'foo'");
}

TEST_F(SwitchTest, JobsAndLoadTakeTheNextWordOnlyWhenItFits)
{
  // The option string allows only an attached argument here, so the decoder looks at the next word
  // itself. When it takes "4" as the count, that word must not turn up as a goal as well.
  decode({"-j", "4"});
  EXPECT_EQ(4, arg_job_slots);
  EXPECT_TRUE(goal_names().empty());

  switches_reset();
  // "foo" is no number, so -j stores 0 and the word stays a goal, while ".5" fits -l although it
  // starts with a point.
  decode({"-j", "foo", "-l", ".5"});
  EXPECT_EQ(0, arg_job_slots);
  EXPECT_DOUBLE_EQ(0.5, max_load_average);
  EXPECT_EQ(std::vector<std::string>{"foo"}, goal_names());

  switches_reset();
  // The whole word has to be a number: "4x" is not cut down to 4. The -l at the end has no next
  // word to look at and stores -1.0, for which nothing is passed on in MAKEFLAGS (see
  // MakeflagsValues).
  decode({"-j", "4x", "-l"});
  EXPECT_EQ(0, arg_job_slots);
  EXPECT_DOUBLE_EQ(-1.0, max_load_average);
  EXPECT_EQ(std::vector<std::string>{"4x"}, goal_names());

  switches_reset();
  decode({"--jobs=12", "--max-load=2.5"});
  EXPECT_EQ(12, arg_job_slots);
  EXPECT_DOUBLE_EQ(2.5, max_load_average);
}

TEST_F(SwitchTest, BadJobCountShowsUsage)
{
  EXPECT_EXIT(decode({"-j0"}), ::testing::ExitedWithCode(2),
              "make: the '-j' option requires a positive integer argument\nUsage: make");
  // The same in a variable's value is ignored.
  decode_makeflags("-jfoo", o_env);
  // The count keeps its unset mark. The decode before this runs in the test process, so an exit
  // there would end the whole run.
  EXPECT_EQ(invalid_job_slots, arg_job_slots);
}

TEST_F(SwitchTest, ListSwitchesDropDuplicatesExceptMakefiles)
{
  // Short and long spellings feed the same list, so "-E x=1" and "--eval=x=1" count as duplicates.
  // Makefiles keep theirs, as naming one twice asks for it to be read twice.
  decode({"-I", "inc", "-Iinc", "-f", "m.mk", "--file=m.mk", "-E", "x=1", "--eval=x=1"});
  EXPECT_EQ(std::vector<std::string>{"inc"}, list_of(include_dirs));
  EXPECT_EQ((std::vector<std::string>{"m.mk", "m.mk"}), list_of(makefiles));
  EXPECT_EQ(std::vector<std::string>{"x=1"}, list_of(eval_strings));

  // The list grows past its first allocation and stays terminated.
  std::vector<std::string> names;
  std::vector<const char *> args;
  for (int i = 0; i < 12; ++i)
    names.push_back("d" + std::to_string(i));
  // The joined string is a temporary that dies at the end of the statement; the cached copy keeps
  // the text in place for decode.
  for (const std::string &n : names)
    args.push_back(strcache_add(("-I" + n).c_str()));
  switches_reset();
  decode(args);
  EXPECT_EQ(names, list_of(include_dirs));
  // Twelve names and the null take 13 slots, and the capacity is expected to be 15. A change to
  // how the list grows has to be matched here.
  EXPECT_EQ(15u, include_dirs->max);
}

TEST_F(SwitchTest, CommandLineFileNames)
{
  struct case_ {
    const char *in, *want;
  };
  // Only leading "./" parts go, with the slashes behind them, again and again: ".//./b/c" becomes
  // "./b/c" and then "b/c". If nothing would be left the result is "./", and a "./" further inside
  // the name stays.
  static const case_ cases[] = {
      {"a", "a"},         {"./a", "a"},       {".//./b/c", "b/c"}, {"./", "./"},
      {"././/", "./"},    {"a/./b", "a/./b"}, {"../x", "../x"},    {".x", ".x"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.in);
    const char *got = expand_command_line_file(c.in);
    EXPECT_STREQ(c.want, got);
    // Compares addresses, not text: the result has to be the string cache's own copy.
    EXPECT_EQ(strcache_add(c.want), got);
  }
  EXPECT_EXIT(expand_command_line_file(""), ::testing::ExitedWithCode(2),
              "empty string invalid as file name");
}

TEST_F(SwitchTest, GoalsAndDefinitions)
{
  // A lone "-" is dropped, "./b" loses its prefix, and "--" ends the switches but not the
  // definitions. "W:=$$" is expanded at once, so W holds a single dollar sign.
  decode({"a", "-", "./b", "V=1 2", "--", "c", "W:=$$"});
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), goal_names());
  EXPECT_EQ("a b c", value_of("MAKECMDGOALS"));
  for (struct goaldep *g = goals; g != nullptr; g = g->next)
    EXPECT_TRUE(g->file->cmd_target);
  EXPECT_EQ(lastgoal->file->name, std::string("c"));

  // Newest definition first.
  ASSERT_NE(nullptr, command_variables);
  EXPECT_STREQ("W", command_variables->variable->name);
  EXPECT_STREQ("$", command_variables->variable->value);
  ASSERT_NE(nullptr, command_variables->next);
  EXPECT_STREQ("V", command_variables->next->variable->name);
  EXPECT_EQ(o_command, command_variables->next->variable->origin);
  EXPECT_EQ(nullptr, command_variables->next->next);

  // Redefining a variable does not list it twice.
  decode_makeflags("-- V=3", o_command);
  EXPECT_EQ("3", value_of("V"));
  // Still W followed by V and nothing more: the new value went into the record already listed.
  EXPECT_EQ(nullptr, command_variables->next->next);

  // Words from a variable decoded with a lower origin are never goals.
  decode_makeflags("-k notagoal", o_env);
  // The switch in the same text still counts; only the plain word is dropped.
  EXPECT_EQ(1, keep_going_flag);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), goal_names());
}

TEST_F(SwitchTest, MakeflagsWordSplitting)
{
  decode_makeflags("\n\t ks -Ia\\ b -I c\\\\d --eval=e\\ f\\", o_env);
  EXPECT_EQ(1, keep_going_flag);
  EXPECT_EQ(1, silent_flag);
  EXPECT_EQ(1, run_silent);
  EXPECT_EQ((std::vector<std::string>{"a b", "c\\d"}), list_of(include_dirs));
  EXPECT_EQ(std::vector<std::string>{"e f\\"}, list_of(eval_strings));

  // A first word with '=' is a definition, not switch letters.
  switches_reset();
  // Only the first word may be letters without a dash, so the "k" after the definition sets
  // nothing.
  decode_makeflags("FOO=bar k", o_env);
  EXPECT_EQ("bar", value_of("FOO"));
  EXPECT_EQ(0, keep_going_flag);

  // References in the value are expanded once before splitting.
  switches_reset();
  // One expansion turns the text into "-k -- Q=$x". Q is then stored unexpanded, which is why
  // value_of shows "$x".
  define_variable_cname("SW", "-k", o_file, 0);
  decode_makeflags("$(SW) -- Q=$$x", o_env);
  EXPECT_EQ(1, keep_going_flag);
  EXPECT_EQ("$x", value_of("Q"));

  // An empty or blank value changes nothing.
  switches_reset();
  decode_makeflags(" \t", o_env);
  EXPECT_EQ(nullptr, command_variables);
}

TEST_F(SwitchTest, SwitchOriginsDecideWhoWins)
{
  decode({"-k"});
  decode_makeflags("-S", o_file);
  EXPECT_EQ(1, keep_going_flag);

  switches_reset();
  // A weaker origin (o_env) cannot undo what o_file set, but an equal one can.
  decode_makeflags("-k", o_file);
  EXPECT_EQ(1, keep_going_flag);
  decode_makeflags("-S", o_env);
  EXPECT_EQ(1, keep_going_flag);
  decode_makeflags("-S", o_file);
  EXPECT_EQ(0, keep_going_flag);

  // Switches that may not come from a variable are ignored there.
  switches_reset();
  decode_makeflags("-h -f x.mk -o old", o_env);
  EXPECT_EQ(0, print_usage_flag);
  EXPECT_EQ(nullptr, makefiles);
  EXPECT_EQ(nullptr, old_files);
}

TEST_F(SwitchTest, MakeflagsValues)
{
  struct case_ {
    std::vector<const char *> args;
    int makefile;
    const char *mflags, *makeflags;
  };
  // Letters come in a fixed order, not as typed: -n -q -t -i gives "inqt". MAKEFLAGS drops the
  // dash before the letters; with no letters it starts with a blank, so " -j" is not taken for a
  // letter group. With makefile set to 1, n, q and t are left out. Eval strings appear in
  // MAKEFLAGS as a reference and not at all in MFLAGS.
  const case_ cases[] = {
      {{}, 0, "", ""},
      {{"-k", "-s", "-l", "2.5", "--debug=v"}, 0, "-ks -l2.5 --debug=v", "ks -l2.5 --debug=v"},
      {{"-j"}, 0, "-j", " -j"},
      {{"-j", "4", "-k"}, 0, "-k -j4", "k -j4"},
      {{"-S"}, 0, "-S", "S"},
      {{"-k", "-S"}, 0, "-S", "S"},
      {{"-s", "--no-silent"}, 0, "--no-silent", " --no-silent"},
      {{"-w"}, 0, "-w", "w"},
      {{"--no-print-directory"}, 0, "--no-print-directory", " --no-print-directory"},
      {{"-n", "-q", "-t", "-i"}, 0, "-inqt", "inqt"},
      {{"-n", "-q", "-t", "-i"}, 1, "-i", "i"},
      {{"-l"}, 0, "", ""},
      {{"-I", "a b", "-I", "$d"}, 0, "-Ia\\ b -I$$d", " -Ia\\ b -I$$d"},
      {{"-O"}, 0, "-Otarget", " -Otarget"},
      {{"--trace", "-B", "--warn-undefined-variables"}, 0,
       "-B --trace --warn-undefined-variables", "B --trace --warn-undefined-variables"},
      {{"--shuffle=reverse", "--jobserver-style=pipe", "--jobserver-fds=3,4"}, 0,
       "--jobserver-auth=3,4 --shuffle=reverse", " --jobserver-auth=3,4 --shuffle=reverse"},
      {{"-v", "-h", "-b", "-m", "-C", "d", "-f", "m", "-o", "o", "-W", "w"}, 0, "", ""},
      {{"-E", "X = 1"}, 0, "", " $(-*-eval-flags-*-)"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.makeflags);
    switches_reset();
    decode(c.args);
    struct variable *v = define_makeflags(c.makefile);
    EXPECT_EQ(c.mflags, value_of("MFLAGS"));
    EXPECT_EQ(c.makeflags, value_of("MAKEFLAGS"));
    EXPECT_EQ(v, lookup_variable("MAKEFLAGS", 9));
    EXPECT_TRUE(v->special);
    EXPECT_TRUE(v->recursive);
    EXPECT_EQ(o_file, v->origin);
  }
}

TEST_F(SwitchTest, MakeflagsOriginAndOverrides)
{
  decode({"-e", "A=x y"});
  define_variable_cname("MAKEOVERRIDES", "${-*-command-variables-*-}", o_default, 1);
  struct variable *v = define_makeflags(0);
  // With -e the origin is o_env_override instead of the o_file seen in the test before.
  EXPECT_EQ(o_env_override, v->origin);
  // The definitions go in as a reference after "--", not as text, and MFLAGS leaves them out
  // altogether.
  EXPECT_EQ("e -- $(MAKEOVERRIDES)", value_of("MAKEFLAGS"));
  EXPECT_EQ("-e", value_of("MFLAGS"));

  // In POSIX mode the definitions are named directly.
  posix_pedantic = 1;
  define_variable_cname("-*-command-variables-*-", "A=x\\ y", o_automatic, 0);
  define_makeflags(0);
  EXPECT_EQ("e -- $(-*-command-variables-*-)", value_of("MAKEFLAGS"));
  // Put back by hand, so later tests do not depend on a reset covering it.
  posix_pedantic = 0;
}

TEST_F(SwitchTest, ResetMakeflagsRedecodesAndRedefines)
{
  define_makeflags(0);
  // Stands for a makefile assigning MAKEFLAGS. The reset must first decode this text and then
  // write the value anew from the decoded state, which is why "-k -I inc" comes back as "k -Iinc".
  define_variable_cname("MAKEFLAGS", "-k -I inc", o_file, 1);
  reset_makeflags(o_file);
  EXPECT_EQ(1, keep_going_flag);
  EXPECT_EQ(std::vector<std::string>{"inc"}, list_of(include_dirs));
  EXPECT_EQ("k -Iinc", value_of("MAKEFLAGS"));
}

// The arguments of a re-executed run name the makefiles as they were
// entered, the standard-input copy through --temp-stdin, and leave every
// word that is not a -f form (option arguments included) as it was.
TEST_F(SwitchTest, ReexecArgumentsRenameMakefiles)
{
  // names has one entry for each makefile switch, in order, and stdin_at is the index in names of
  // the standard-input copy, or -1 if there is none.
  struct case_ {
    std::vector<const char *> args;
    std::vector<const char *> names; // the makefiles as read
    int stdin_at;
    std::vector<const char *> want;
  };
  // In a group such as "-kf -" the "f" is taken out and the "k" kept as its own word. "-fdir"
  // after -C, "-fx" after --eval and "-fgoal" after "--" look like makefile switches but are not,
  // so they must pass unchanged. The short "--mak" has to be recognised as --makefile.
  const std::vector<case_> cases = {
      {{"-f", "a.mk", "all"}, {"A"}, -1, {"-f", "A", "all"}},
      {{"-fa.mk"}, {"A"}, -1, {"-fA"}},
      {{"-kfa.mk"}, {"A"}, -1, {"-kfA"}},
      {{"--file", "a.mk"}, {"A"}, -1, {"-fA"}},
      {{"--file=a.mk", "-k"}, {"A"}, -1, {"-fA", "-k"}},
      {{"--makefile=a.mk"}, {"A"}, -1, {"-fA"}},
      {{"--mak=a.mk"}, {"A"}, -1, {"-fA"}},
      {{"-f", "-"}, {"T"}, 0, {"--temp-stdin=T"}},
      {{"-f-"}, {"T"}, 0, {"--temp-stdin=T"}},
      {{"-kf", "-", "x"}, {"T"}, 0, {"-k", "--temp-stdin=T", "x"}},
      {{"-kf-"}, {"T"}, 0, {"-k", "--temp-stdin=T"}},
      {{"--file=-"}, {"T"}, 0, {"--temp-stdin=T"}},
      {{"-f", "a.mk", "-f", "-"}, {"A", "T"}, 1, {"-f", "A", "--temp-stdin=T"}},
      {{"--temp-stdin=T", "-f", "a.mk"}, {"T", "A"}, 0, {"--temp-stdin=T", "-f", "A"}},
      {{"-Ifoo", "-f", "a.mk"}, {"A"}, -1, {"-Ifoo", "-f", "A"}},
      {{"-C", "-fdir", "-f", "a.mk"}, {"A"}, -1, {"-C", "-fdir", "-f", "A"}},
      {{"--eval", "-fx", "-fa.mk"}, {"A"}, -1, {"--eval", "-fx", "-fA"}},
      {{"-fa.mk", "--", "-fgoal"}, {"A"}, -1, {"-fA", "--", "-fgoal"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    switches_reset();
    decode(c.args);
    ASSERT_NE(nullptr, makefiles);
    ASSERT_EQ(c.names.size(), makefiles->idx);
    // Plays the part of reading the makefiles, which leaves the names as read in the list. Since
    // "A" differs from "a.mk", a right result must have come from this list and not from argv.
    for (size_t i = 0; i < c.names.size(); ++i)
      makefiles->list[i] = strcache_add(c.names[i]);
    stdin_offset = c.stdin_at;

    std::vector<char *> argv;
    argv.push_back((char *)"make");
    for (const char *a : c.args)
      argv.push_back((char *)a);
    argv.push_back(nullptr);
    char **got = reexec_arguments((int)argv.size() - 1, argv.data());

    std::vector<std::string> have;
    for (char **p = got + 1; *p != nullptr; ++p)
      have.push_back(*p);
    EXPECT_STREQ("make", got[0]);
    EXPECT_EQ(std::vector<std::string>(c.want.begin(), c.want.end()), have);
    // Frees the vector alone, not the words it points to.
    free(got);
  }
}

} // namespace
