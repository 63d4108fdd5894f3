// Times $(filter ...) and $(filter-out ...) on lists of literal words, where
// the words are indexed in a hash table so the cost grows with the sum of
// the list lengths, not their product.  Prints the time per size and the
// ratio to the smallest size; linear time shows as ratios near 2 and 4.
#include <chrono>
#include <cstdio>
#include <string>

#include "filedef.h"
#include "makeint.h"
#include "main.h"
#include "variable.h"

static void setup()
{
  program = "make";
  initialize_stopchar_map();
  initialize_global_hash_tables();
  initialize_variable_output();
}

// Seconds for the best of a few expansions of text.
static double best_time(const char *text, size_t *result_len)
{
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    char *r = variable_expand(text);
    auto t1 = std::chrono::steady_clock::now();
    *result_len = strlen(r);
    double s = std::chrono::duration<double>(t1 - t0).count();
    if (s < best)
      best = s;
  }
  return best;
}

int main()
{
  setup();
  static const int sizes[] = {25000, 50000, 100000};
  double base[2] = {0, 0};
  printf("%-10s %8s %12s %12s %8s\n", "function", "words", "ms", "ns/word",
         "ratio");
  for (int n : sizes) {
    // The text: words w0..w(n-1); the patterns: n literals, every other
    // one present in the text.
    std::string words, pats;
    for (int i = 0; i < n; ++i) {
      (words += 'w') += std::to_string(i) + ' ';
      (pats += 'w') += std::to_string(2 * i) + ' ';
    }
    define_variable_in_set("W", 1, words.c_str(), o_file, 0, nullptr, nullptr);
    define_variable_in_set("P", 1, pats.c_str(), o_file, 0, nullptr, nullptr);

    const char *calls[2] = {"$(filter $(P),$(W))", "$(filter-out $(P),$(W))"};
    for (int k = 0; k < 2; ++k) {
      size_t len = 0;
      double s = best_time(calls[k], &len);
      if (base[k] == 0)
        base[k] = s;
      printf("%-10s %8d %12.2f %12.1f %8.2f\n", k ? "filter-out" : "filter", n,
             s * 1e3, s * 1e9 / (2.0 * n), s / base[k]);
      if (len == 0) {
        fprintf(stderr, "unexpected empty result\n");
        return 1;
      }
    }
  }
  return 0;
}
