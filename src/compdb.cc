// The compilation database.  Commands are recognised from their words: a
// compiler (looking through wrappers such as ccache) and an existing source
// file.  Shell text is split into simple commands, and the directory each
// one runs in follows the plain "cd DIR" commands before it.
#include "makeint.h"
#include "compdb.h"
#include "buildlog.h"
#include "job.h"
#include "json.h"

#include <algorithm>
#include <unordered_map>

bool recording_compile_commands = false;
char *compile_commands_file = nullptr;
struct build_log compdb_log;

// ---------------------------------------------------------------------------
// Recognising compile commands.

static const char *base_name(const char *word)
{
  const char *slash = strrchr(word, '/');
  return slash != nullptr ? slash + 1 : word;
}

// Whether s is a version such as "12" or "14.0.1".
static bool is_version(const char *s, size_t len)
{
  if (len == 0 || !isdigit((unsigned char)s[0]))
    return false;
  for (size_t i = 0; i < len; ++i)
    if (!isdigit((unsigned char)s[i]) && s[i] != '.')
      return false;
  return true;
}

bool compdb_is_compiler(const char *word)
{
  static const char *const names[] = {"gcc", "g++", "cc", "c++", "clang", "clang++"};
  const char *base = base_name(word);
  size_t len = strlen(base);
  const char *dash = (const char *)memrchr(base, '-', len);
  if (dash != nullptr && is_version(dash + 1, len - (dash + 1 - base)))
    len = dash - base;
  for (const char *n : names) {
    size_t nl = strlen(n);
    if (len == nl && memcmp(base, n, nl) == 0)
      return true;
    if (len > nl + 1 && memcmp(base + len - nl, n, nl) == 0 && base[len - nl - 1] == '-')
      return true;
  }
  return false;
}

static bool is_wrapper(const char *word)
{
  static const char *const names[] = {"ccache", "distcc", "sccache", "icecc"};
  const char *base = base_name(word);
  for (const char *n : names)
    if (strcmp(base, n) == 0)
      return true;
  return false;
}

bool compdb_is_source_name(const char *name)
{
  static const char *const suffixes[] = {"c", "cc", "cp", "cpp", "cxx", "c++", "C",
                                         "CPP", "s", "S", "sx"};
  const char *dot = strrchr(base_name(name), '.');
  if (dot == nullptr || dot == base_name(name))
    return false;
  for (const char *s : suffixes)
    if (strcmp(dot + 1, s) == 0)
      return true;
  return false;
}

// Options whose value is the next word, so that word is no source.
static bool takes_separate_value(const char *opt)
{
  static const char *const opts[] = {"-MF", "-MT", "-MQ", "-include", "-imacros", "-x",
                                     "-isystem", "-iquote", "-idirafter", "-I", "-D", "-U",
                                     "-L", "-Xlinker", "-Xassembler", "-Xpreprocessor"};
  for (const char *o : opts)
    if (strcmp(opt, o) == 0)
      return true;
  return false;
}

static std::string path_in(const std::string &dir, const std::string &name)
{
  return join_path(dir.c_str(), name.c_str());
}

static bool is_existing_file(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A word of a command; a word whose value depends on the shell (an
// expansion, a pattern) is never a source.
struct word {
  std::string text;
  bool dynamic;
};

// Record an entry per source among words (words[0] is the compiler).  With
// command set, the entries hold that text; else the words as arguments,
// without the command's other sources.
static void note_compile(const std::vector<word> &words, const std::string &dir,
                         const std::string *command)
{
  std::vector<size_t> sources;
  const std::string *output = nullptr;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &w = words[i].text;
    if (words[i].dynamic || w.empty())
      continue;
    if (w == "-o" && i + 1 < words.size()) {
      output = &words[++i].text;
    } else if (w[0] == '-') {
      if (w.size() > 2 && w[1] == 'o')
        output = &w;
      else if (takes_separate_value(w.c_str()))
        ++i;
    } else if (compdb_is_source_name(w.c_str()) && is_existing_file(path_in(dir, w))) {
      sources.push_back(i);
    }
  }

  for (size_t s : sources) {
    std::string e = "{\"directory\":";
    json_append_string(e, dir.c_str());
    if (command != nullptr) {
      e += ",\"command\":";
      json_append_string(e, command->data(), command->size());
    } else {
      e += ",\"arguments\":[";
      bool first = true;
      for (size_t i = 0; i < words.size(); ++i) {
        if (i != s && std::find(sources.begin(), sources.end(), i) != sources.end())
          continue;
        if (!first)
          e += ',';
        json_append_string(e, words[i].text.data(), words[i].text.size());
        first = false;
      }
      e += ']';
    }
    e += ",\"file\":";
    json_append_string(e, words[s].text.data(), words[s].text.size());
    if (output != nullptr) {
      e += ",\"output\":";
      const std::string &o = *output;
      if (o != "-o" && o.compare(0, 2, "-o") == 0)
        json_append_string(e, o.data() + 2, o.size() - 2);
      else
        json_append_string(e, o.data(), o.size());
    }
    e += '}';
    build_log_add(&compdb_log, log_clock(), e);
  }
}

// The directory the make runs its commands in, settled at the first one.
static std::string command_directory;

static const std::string &make_directory()
{
  if (command_directory.empty()) {
    char buf[4096];
    command_directory = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
  }
  return command_directory;
}

void compdb_reset()
{
  command_directory.clear();
  compdb_log.pending.clear();
}

// ---------------------------------------------------------------------------
// Shell text.

namespace {

enum token_kind { tk_word, tk_separator, tk_open, tk_close, tk_redirect };

struct token {
  token_kind kind;
  struct word w;
  size_t begin, end; // the token's text in the command
};

// Read the word at text[i]; i ends past it.
struct word read_word(const std::string &text, size_t &i)
{
  struct word w{std::string(), false};
  if (text[i] == '~')
    w.dynamic = true;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || strchr(";&|()<>", c) != nullptr)
      break;
    ++i;
    if (c == '\'') {
      while (i < text.size() && text[i] != '\'')
        w.text += text[i++];
      ++i;
    } else if (c == '"') {
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size() && strchr("\"\\$`", text[i + 1]))
          ++i;
        else if (text[i] == '$' || text[i] == '`')
          w.dynamic = true;
        w.text += text[i++];
      }
      ++i;
    } else if (c == '\\') {
      if (i < text.size() && text[i] != '\n')
        w.text += text[i];
      ++i;
    } else {
      if (strchr("$`*?[", c) != nullptr)
        w.dynamic = true;
      w.text += c;
    }
  }
  return w;
}

std::vector<token> tokenize(const std::string &text)
{
  std::vector<token> out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    size_t begin = i;
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '#' && (i == 0 || strchr(" \t\n;&|()", text[i - 1]) != nullptr)) {
      while (i < text.size() && text[i] != '\n')
        ++i;
    } else if (c == '\n' || c == ';' || c == '&' || c == '|') {
      i += (c == '&' || c == '|') && i + 1 < text.size() && text[i + 1] == c ? 2 : 1;
      out.push_back({tk_separator, {}, begin, i});
    } else if (c == '(' || c == ')') {
      ++i;
      out.push_back({c == '(' ? tk_open : tk_close, {}, begin, i});
    } else if (c == '<' || c == '>') {
      while (i < text.size() && strchr("<>&", text[i]) != nullptr)
        ++i;
      out.push_back({tk_redirect, {}, begin, i});
    } else {
      struct word w = read_word(text, i);
      out.push_back({tk_word, w, begin, i});
    }
  }
  return out;
}

bool is_assignment(const struct word &w)
{
  size_t eq = w.text.find('=');
  if (eq == std::string::npos || eq == 0)
    return false;
  for (size_t i = 0; i < eq; ++i)
    if (!isalnum((unsigned char)w.text[i]) && w.text[i] != '_')
      return false;
  return !isdigit((unsigned char)w.text[0]);
}

// Where a shell's commands run: a directory, or not known.
struct place {
  std::string dir;
  bool known;
};

// One simple command of the text: toks[from, to).
void note_simple(const std::string &text, const std::vector<token> &toks, size_t from,
                 size_t to, struct place &here)
{
  std::vector<const token *> words;
  for (size_t i = from; i < to; ++i) {
    if (toks[i].kind == tk_redirect) {
      ++i; // the file it names
      continue;
    }
    words.push_back(&toks[i]);
  }
  size_t k = 0;
  while (k < words.size() && is_assignment(words[k]->w))
    ++k;
  if (k < words.size() && words[k]->w.text == "exec")
    ++k;
  if (k == words.size())
    return;

  if (words[k]->w.text == "cd") {
    size_t t = k + 1;
    while (t < words.size() && words[t]->w.text.size() > 1 && words[t]->w.text[0] == '-')
      ++t;
    if (t == words.size() || words[t]->w.dynamic || words[t]->w.text == "-")
      here.known = false;
    else
      here.dir = path_in(here.dir, words[t]->w.text);
    return;
  }

  while (k < words.size() && !words[k]->w.dynamic && is_wrapper(words[k]->w.text.c_str()))
    ++k;
  if (k == words.size() || words[k]->w.dynamic || !here.known ||
      !compdb_is_compiler(words[k]->w.text.c_str()))
    return;
  std::vector<struct word> args;
  for (size_t i = k; i < words.size(); ++i)
    args.push_back(words[i]->w);
  // The command runs to the end of its last token, redirections included.
  std::string command = text.substr(words[k]->begin, toks[to - 1].end - words[k]->begin);
  note_compile(args, here.dir, &command);
}

void note_shell_text(const std::string &text)
{
  std::vector<token> toks = tokenize(text);
  std::vector<struct place> outer;
  struct place here{make_directory(), true};
  size_t start = 0;
  for (size_t i = 0; i <= toks.size(); ++i) {
    if (i < toks.size() && (toks[i].kind == tk_word || toks[i].kind == tk_redirect))
      continue;
    note_simple(text, toks, start, i, here);
    start = i + 1;
    if (i == toks.size())
      break;
    // A subshell's cd does not outlive it.
    if (toks[i].kind == tk_open) {
      outer.push_back(here);
    } else if (toks[i].kind == tk_close && !outer.empty()) {
      here = outer.back();
      outer.pop_back();
    }
  }
}

// The text a shell is asked to run by argv, or null when argv runs a
// program directly.
const char *shell_text(char *const *argv)
{
  size_t n = 0;
  while (argv[n] != nullptr)
    ++n;
  if (n < 3 || !is_bourne_compatible_shell(argv[0]))
    return nullptr;
  for (size_t i = 1; i + 1 < n; ++i)
    if (argv[i][0] != '-')
      return nullptr;
  return strchr(argv[n - 2], 'c') != nullptr ? argv[n - 1] : nullptr;
}

} // namespace

void compdb_note(char *const *argv)
{
  if (const char *text = shell_text(argv)) {
    note_shell_text(text);
    return;
  }
  size_t k = 0;
  while (argv[k] != nullptr && is_wrapper(argv[k]))
    ++k;
  if (argv[k] == nullptr || !compdb_is_compiler(argv[k]))
    return;
  std::vector<struct word> words;
  for (size_t i = k; argv[i] != nullptr; ++i)
    words.push_back({argv[i], false});
  note_compile(words, make_directory(), nullptr);
}

// ---------------------------------------------------------------------------
// The database file.

// Whether v is an entry: an object with the directory and the file.
static bool is_entry(const json_value &v)
{
  return json_string_member(v, "directory") != nullptr &&
         json_string_member(v, "file") != nullptr;
}

void compdb_seed()
{
  std::string text;
  if (!read_whole_file(compdb_log.path, &text))
    return;

  json_value db;
  if (!json_parse(text.data(), text.size(), &db) || db.kind != json_value::array) {
    OS(error, NILF, _("warning: '%s' is not a compilation database; starting a new one"),
       compdb_log.name);
    return;
  }
  // Stamped before anything this build records, so that its entries win.
  for (const json_value &v : db.items) {
    if (!is_entry(v))
      continue;
    std::string e;
    json_append_value(e, v);
    build_log_add(&compdb_log, 0, e);
  }
}

std::string compdb_merge(std::vector<log_record> &records)
{
  std::vector<std::string> entries;
  std::unordered_map<std::string, size_t> index;
  for (log_record &r : records) {
    json_value v;
    if (!json_parse(r.text.data(), r.text.size(), &v) || !is_entry(v))
      continue;
    std::string key = *json_string_member(v, "directory") + '\0' + *json_string_member(v, "file");
    auto [it, added] = index.emplace(key, entries.size());
    if (added)
      entries.push_back(std::move(r.text));
    else
      entries[it->second] = std::move(r.text);
  }
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += entries[i];
  }
  out += "\n]\n";
  return out;
}
