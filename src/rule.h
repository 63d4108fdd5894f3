// Pattern rules, the conversion of suffix rules, and the records of the
// implicit-rule search.
#pragma once

#include "makeint.h"

struct dep;
struct commands;

struct rule {
  struct rule *next;
  const char **targets;  // target patterns, each with one '%' (interned)
  unsigned int *lens;    // length of each target pattern
  const char **suffixes; // position just after each target's '%'
  struct dep *deps;      // prerequisite patterns
  struct commands *cmds; // shared recipe, never freed with the rule
  char *_defn;           // cached printable definition
  unsigned int key_hash; // hash of targets[0], to pass over non-duplicates
  struct rule *key_next; // next listed rule of the same key_hash bucket
  // The arrays of a rule made with a single target, kept in the record.
  const char *one_target;
  const char *one_suffix;
  unsigned int one_len;
  unsigned short num;    // number of targets
  char terminal;         // written with "::"
  char in_use;           // part of the chain being tried
};

// A built-in rule: target pattern, prerequisites and recipe texts.
struct pspec {
  const char *target, *dep, *commands;
};

// One candidate of an implicit-rule search: a rule and its matching target.
struct tryrule {
  struct rule *rule;      // null once rejected
  size_t stemlen;         // stem length, directory part included when checked
  unsigned int matches;   // index of the matching target
  unsigned int order;     // position in which it was found
  char checked_lastslash; // the pattern was matched against the file part
  signed char first_absent; // its first prerequisite surely absent: -1 not known yet
};

// Head and tail of the ordered list of implicit rules, and its measures.
extern struct rule *pattern_rules;
extern struct rule *last_pattern_rule;
extern unsigned int num_pattern_rules;
extern unsigned int max_pattern_targets;
extern unsigned int max_pattern_deps;
extern size_t max_pattern_dep_length;
extern size_t maxsuffix;
// Counts every change of the list, so that views derived from it can tell
// when they are stale.
extern unsigned long pattern_rule_changes;

// rule.cc
// Count the rules, note the directory state of prerequisite patterns and
// append the global .EXTRA_PREREQS to every rule.  Runs once, after reading.
void snap_implicit_rules();
// Turn the suffix rules of the suffixes in .SUFFIXES into pattern rules.
void convert_to_pattern();
// Make a one-target rule from a built-in table entry; an identical rule
// already in the list wins.
void install_pattern_rule(struct pspec *p, int terminal);
// Make a rule from n target patterns (each with a pointer to its '%'), a
// prerequisite chain and a recipe, and insert it.  The rule owns the arrays
// and the chain.  With override, an identical earlier rule is replaced and
// the new one goes to the end; without, the earlier one stays.
void create_pattern_rule(const char **targets, const char **target_percents,
                         unsigned short num, int terminal, struct dep *deps,
                         struct commands *commands, int override);
// The printable definition, "targets: prerequisites" (cached in the rule).
const char *get_rule_defn(struct rule *r);
// The "# Implicit Rules" section of the -p dump.
void print_rule_data_base();
// No pattern rules and no counts of them (start-up and tests).
void rules_reset();

// implicit.cc
// Order of tryrule records: shorter stems first, then earlier found.
int stemlen_compare(const void *v1, const void *v2);
