// Timing of the expansion engine: a deep chain of recursive variables, many
// short references in one text, and a substitution reference over a long
// word list.
#include <chrono>
#include <cstdio>
#include <string>

#include "makeint.h"
#include "main.h"
#include "variable.h"

// Measures three kinds of variable expansion and prints the time per unit of work. The tables are
// set up once; then each phase defines its variables, expands one text repeatedly between two
// clock readings and divides the elapsed time by the known amount of work. Definitions stay
// outside the timed loops, and the result lengths all flow into one running sum.
static double seconds_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void define(const std::string &name, const std::string &value, int recursive)
{
  define_variable_global(name.c_str(), name.size(), value.c_str(), o_file, recursive, NILF);
}

int main()
{
  initialize_variable_output();
  initialize_stopchar_map();
  initialize_global_hash_tables();

  // A chain v50 -> v49 -> ... -> v0 of recursive variables.
  const int depth = 50;
  // v0 is plain text and ends the chain; each later variable refers only to the one numbered below
  // it, so i = 1 stores $(v0) and no cycle can arise.
  define("v0", "end", 1);
  for (int i = 1; i <= depth; ++i) {
    char name[32], value[32];
    snprintf(name, sizeof name, "v%d", i);
    snprintf(value, sizeof value, "$(v%d)", i - 1);
    define(name, value, 1);
  }
  const int chain_reps = 200000;
  auto t0 = std::chrono::steady_clock::now();
  size_t check = 0;
  for (int i = 0; i < chain_reps; ++i)
    check += strlen(variable_expand("$(v50)"));
  double chain = seconds_since(t0);
  // v0 is a level too, hence depth + 1: 200,000 expansions through 51 variables make 10,200,000
  // levels.
  printf("recursive chain, %d levels: %d expansions in %.3f s, %.1f ns per level\n", depth,
         chain_reps, chain, chain * 1e9 / ((double)chain_reps * (depth + 1)));

  // Many references to one simple variable in one text.
  define("s", "value", 0);
  std::string many;
  for (int i = 0; i < 1000; ++i)
    many += "$(s) ";
  const int many_reps = 5000;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < many_reps; ++i)
    check += strlen(variable_expand(many.c_str()));
  double refs = seconds_since(t0);
  printf("simple references: %d in %.3f s, %.1f ns per reference\n", many_reps * 1000, refs,
         refs * 1e9 / (many_reps * 1000.0));

  // $(x:%.c=%.o) over 100,000 words.
  std::string words;
  for (int i = 0; i < 100000; ++i) {
    char word[48];
    snprintf(word, sizeof word, "dir/file%d.c ", i);
    words += word;
  }
  define("x", words, 0);
  const int subst_reps = 50;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < subst_reps; ++i)
    check += strlen(variable_expand("$(x:%.c=%.o)"));
  double pct = seconds_since(t0);
  // The clock restarts so that the suffix form is timed alone, over the same x.
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < subst_reps; ++i)
    check += strlen(variable_expand("$(x:.c=.o)"));
  double suffix = seconds_since(t0);
  printf("substitution reference $(x:%%.c=%%.o), 100000 words: %.2f ms per expansion "
         "(%.1f ns per word)\n",
         pct * 1e3 / subst_reps, pct * 1e9 / (subst_reps * 100000.0));
  printf("substitution reference $(x:.c=.o), 100000 words: %.2f ms per expansion "
         "(%.1f ns per word)\n",
         suffix * 1e3 / subst_reps, suffix * 1e9 / (subst_reps * 100000.0));
  // Printing the sum keeps the expansion results in use; it adds lengths only, so equal sums do
  // not prove equal text.
  printf("(checksum %zu)\n", check);
  return 0;
}
