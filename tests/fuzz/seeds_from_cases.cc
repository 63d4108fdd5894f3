// Writes the seed corpus of the makefile fuzzer: every makefile that a
// scenario case creates (its `=== file` and `=== file-nonl` sections named
// like a makefile) becomes one seed file, named after the case.
//
// usage: seeds_from_cases OUTDIR SCENARIO_DIR

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Only the last path component counts, compared in lower case: "sub/GNUmakefile.in" qualifies,
// "makefile.d/x.txt" does not.
static bool makefile_name(const std::string &path)
{
  std::string base = fs::path(path).filename().string();
  std::string lower;
  for (char c : base)
    lower += (char)tolower((unsigned char)c);
  if (lower.find("makefile") != std::string::npos)
    return true;
  auto ends = [&](const char *suffix) {
    std::string s = suffix;
    // The strict comparison keeps out a file named just ".mk", which has nothing before the
    // suffix.
    return lower.size() > s.size() &&
           lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".mk") || ends(".mak") || ends(".make");
}

// Appends the seeds of one case file; returns how many it had.
static int write_seeds(const fs::path &file, const std::string &stem,
                       const fs::path &outdir)
{
  std::ifstream in(file);
  std::string line;
  std::string content;
  bool collecting = false, newline_at_end = true;
  int n = 0;
  // Ends the section being collected, if there is one, so it can be called at every header.
  auto flush = [&] {
    if (!collecting)
      return;
    // Each collected line was given a newline, so a file-nonl section drops exactly the last one.
    if (!newline_at_end && !content.empty())
      content.pop_back();
    // Incrementing first numbers the seeds from 1 and leaves n as the count to return.
    std::ofstream out(outdir / (stem + "-" + std::to_string(++n)),
                      std::ios::binary);
    out << content;
    collecting = false;
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      flush();
      // "=== file sub/a.mk" splits into kind "file" and arg "sub/a.mk"; with no second space arg
      // stays empty and nothing is collected.
      std::string kind = line.substr(4), arg;
      size_t sp = kind.find(' ');
      if (sp != std::string::npos) {
        arg = kind.substr(sp + 1);
        kind.resize(sp);
      }
      if ((kind == "file" || kind == "file-nonl") && makefile_name(arg)) {
        collecting = true;
        newline_at_end = kind == "file";
        content.clear();
      }
      continue;
    }
    if (collecting)
      content += line + "\n";
  }
  // No header follows the last section, so it is written here.
  flush();
  return n;
}

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::cerr << "usage: seeds_from_cases OUTDIR SCENARIO_DIR\n";
    return 2;
  }
  fs::path outdir = argv[1], cases = argv[2];
  // Everything already in OUTDIR is deleted, so seeds of removed or renamed cases do not linger.
  fs::remove_all(outdir);
  fs::create_directories(outdir);
  std::vector<fs::path> files;
  for (const auto &e : fs::recursive_directory_iterator(cases))
    if (e.is_regular_file() && e.path().extension() == ".case")
      files.push_back(e.path());
  int total = 0;
  for (const fs::path &f : files) {
    // The relative path keeps equally named cases in different directories apart, and the dashes
    // keep the corpus flat: "a/b.case" gives "a-b-1", "a-b-2".
    std::string stem = fs::relative(f, cases).replace_extension().string();
    for (char &c : stem)
      if (c == '/')
        c = '-';
    total += write_seeds(f, stem, outdir);
  }
  if (total == 0) {
    std::cerr << "seeds_from_cases: no makefile found under " << cases << "\n";
    return 1;
  }
  std::cout << total << " seeds from " << files.size() << " cases\n";
  return 0;
}
