// The action history of stateful predictions and stuck-loop detection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vision/action_parser.h"

namespace vision {

extern std::vector<ParsedAction> _last_parsed_actions;  // oldest first, at most MAX_HISTORY

void record_action(ParsedAction action);  // append, then keep the newest MAX_HISTORY
void clear_history();
bool same_action(const ParsedAction& a, const ParsedAction& b);

struct StuckState {
  bool is_stuck = false;
  std::string hint;
};
StuckState _detect_stuck();
int total_repeat_count();
double stuck_temperature(int total_repeats);
std::string _format_action_summary(const ParsedAction& action);

}  // namespace vision
