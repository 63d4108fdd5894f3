// Pattern rules and the conversion of suffix rules.
#include "makeint.h"
#include "filedef.h"
#include "dep.h"
#include "rule.h"

struct rule *pattern_rules;
struct rule *last_pattern_rule;
unsigned int num_pattern_rules;
unsigned int max_pattern_targets;
unsigned int max_pattern_deps;
size_t max_pattern_dep_length;
size_t maxsuffix;

void snap_implicit_rules() {}
void convert_to_pattern() {}
void count_implicit_rule_limits() {}
void install_pattern_rule(struct pspec *, int) {}

void create_pattern_rule(const char **, const char **, unsigned short, int,
                         struct dep *, struct commands *, int)
{
}

const char *get_rule_defn(struct rule *) { return ""; }
void print_rule_data_base() {}
