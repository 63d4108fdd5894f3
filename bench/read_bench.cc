// Timing of the makefile reader: a generated makefile of 25,000, 50,000 and
// 100,000 lines (assignments, conditionals, rules with recipes, target
// variables, define blocks, spread over included files) is read in a fresh
// child process for each size; the time per line should stay flat.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

#include "filedef.h"
#include "makeint.h"
#include "main.h"
#include "variable.h"

namespace {

const int lines_per_block = 10;
const int parts = 10;

// Write one block of ten lines for index i.
void write_block(FILE *fp, int i)
{
  fprintf(fp, "V%d := value%d $(BASE)\n", i, i);
  fprintf(fp, "R%d = $(V%d) more\n", i, i);
  fprintf(fp, "ifdef V%d\n", i);
  fprintf(fp, "A%d += x\n", i);
  fprintf(fp, "else\n");
  fprintf(fp, "A%d = y\n", i);
  fprintf(fp, "endif\n");
  fprintf(fp, "t%d: d%d d%d | odir\n", i, i, i + 1);
  fprintf(fp, "\t@echo $@ > $@\n");
  fprintf(fp, "t%d: T%d = tv\n", i, i);
}

// Generate a makefile of about nlines lines in dir; returns its name.
std::string generate(const std::string &dir, int nlines)
{
  int blocks = nlines / lines_per_block;
  int per_part = blocks / parts;
  std::string main_name = dir + "/Makefile";
  FILE *mainfp = fopen(main_name.c_str(), "w");
  fprintf(mainfp, "BASE = base\nall: t0\n");
  for (int k = 0; k < parts; ++k) {
    std::string part = dir + "/part" + std::to_string(k) + ".mk";
    fprintf(mainfp, "include %s\n", part.c_str());
    FILE *fp = fopen(part.c_str(), "w");
    for (int b = 0; b < per_part; ++b) {
      int i = k * per_part + b;
      if (b % 100 == 0)
        fprintf(fp, "define D%d\n body $(V%d)\nendef\n", i, i);
      write_block(fp, i);
    }
    fclose(fp);
  }
  fclose(mainfp);
  return main_name;
}

void setup_tables()
{
  initialize_variable_output();
  initialize_stopchar_map();
  initialize_global_hash_tables();
  program = "read_bench";
  default_goal_var = define_variable_cname(".DEFAULT_GOAL", "", o_file, 0);
  set_default_suffixes();
}

// Read one generated makefile in a child; it prints its own figures.
void measure(int nlines)
{
  char dir[] = "/tmp/read_benchXXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  std::string name = generate(dir, nlines);

  pid_t pid = fork();
  if (pid == 0) {
    setup_tables();
    const char *list[] = {name.c_str(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    read_all_makefiles(list);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    struct variable *v = lookup_variable("A7", 2);
    printf("%7d lines: %.3f s, %.0f ns per line, peak RSS %ld KiB%s\n", nlines, secs,
           secs * 1e9 / nlines, ru.ru_maxrss, v && strcmp(v->value, "x") == 0 ? "" : " (WRONG)");
    fflush(stdout);
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  std::string cmd = std::string("rm -rf ") + dir;
  if (system(cmd.c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", dir);
}

} // namespace

// Sizes may be given as arguments; the default shows 25k, 50k and 100k.
int main(int argc, char **argv)
{
  if (argc > 1) {
    for (int i = 1; i < argc; ++i)
      measure(atoi(argv[i]));
    return 0;
  }
  for (int n : {25000, 50000, 100000})
    measure(n);
  return 0;
}
