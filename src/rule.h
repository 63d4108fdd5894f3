// Pattern rules and suffix-rule conversion.
#pragma once

#include "makeint.h"

struct dep;
struct commands;

struct rule {
  struct rule *next;
  const char **targets;
  unsigned int *lens;
  const char **suffixes;
  struct dep *deps;
  struct commands *cmds;
  char *_defn;
  unsigned short num;
  char terminal;
  char in_use;
};

// A built-in rule specification.
struct pspec {
  const char *target, *dep, *commands;
};

extern struct rule *pattern_rules;
extern struct rule *last_pattern_rule;
extern unsigned int num_pattern_rules;
extern unsigned int max_pattern_targets;
extern unsigned int max_pattern_deps;
extern size_t max_pattern_dep_length;
extern size_t maxsuffix;

// rule.cc
void snap_implicit_rules();
void convert_to_pattern();
void count_implicit_rule_limits();
void install_pattern_rule(struct pspec *p, int terminal);
void create_pattern_rule(const char **targets, const char **target_percents,
                         unsigned short num, int terminal, struct dep *deps,
                         struct commands *commands, int override);
const char *get_rule_defn(struct rule *r);
void print_rule_data_base();
