// The action history of stateful predictions, its summaries, and stuck-loop detection.
#include "vision/action_history.h"

#include <algorithm>

#include "shared/text/render.h"
#include "shared/text/unicode.h"
#include "vision/server.h"

namespace vision {

// Keeps the latest parsed actions in one shared vector, oldest first, and derives from it the
// stuck state, the repeat count and the summary lines for the next prompt. record_action appends
// and trims; the stuck check and the repeat count take the newest entry as reference and compare
// others with it through same_action. The vector is shared state without a lock here, so calls
// that touch it must not overlap.
std::vector<ParsedAction> _last_parsed_actions;

namespace {

// The returned pointer refers into the action's own parameters and holds only while they are
// unchanged. The first match wins.
const std::string* _find_param(const ParsedAction& action, std::string_view key) {
  for (const auto& [name, value] : action.action_params) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string _point_text(const std::pair<double, double>& point) {
  std::string text = "(";
  text += sidecar::render_fixed(point.first, 3);
  text += ", ";
  text += sidecar::render_fixed(point.second, 3);
  text += ')';
  return text;
}

std::string _action_text(const ParsedAction& action) {
  const std::string& type = action.action_type;
  // A click at (0.5, 0.3) becomes "click(0.500, 0.300)"; without a point it falls through to the
  // generic form below.
  if ((type == "click" || type == "double_click") && action.coordinates) {
    return type + _point_text(*action.coordinates);
  }
  if (type == "type") {
    const std::string* text = _find_param(action, "text");
    // The cut at 50 characters keeps long typed text from filling the prompt; a missing parameter
    // gives type("").
    return "type(\"" + std::string(text ? sidecar::first_chars(*text, 50) : "") + "\")";
  }
  if (type == "swipe") {
    const std::string* direction = _find_param(action, "direction");
    return "swipe(" + (direction ? *direction : std::string("down")) + ")";
  }
  if (type == "wait") return "wait";
  std::string text = type;
  if (action.coordinates) {
    text += ' ';
    text += _point_text(*action.coordinates);
  }
  for (const auto& [key, value] : action.action_params) {
    text += ' ';
    text += key;
    text += "=\"";
    text += value;
    text += '"';
  }
  return text;
}
}  // namespace

void record_action(ParsedAction action) {
  _last_parsed_actions.push_back(std::move(action));
  if (_last_parsed_actions.size() > static_cast<size_t>(MAX_HISTORY)) {
    // Counts from the end, so the newest MAX_HISTORY entries survive and stay in order.
    _last_parsed_actions.erase(_last_parsed_actions.begin(), _last_parsed_actions.end() - MAX_HISTORY);
  }
}

void clear_history() { _last_parsed_actions.clear(); }

bool same_action(const ParsedAction& a, const ParsedAction& b) {
  if (a.action_type != b.action_type) return false;
  if (a.coordinates.has_value() != b.coordinates.has_value()) return false;
  // The points must match exactly, so a click one raw unit away is a different action. The thought
  // and the raw response are not compared.
  if (a.coordinates &&
      (a.coordinates->first != b.coordinates->first || a.coordinates->second != b.coordinates->second)) {
    return false;
  }
  // Parameter maps compare as sets of pairs; their order does not matter.
  if (a.action_params.size() != b.action_params.size()) return false;
  // With equal sizes a lookup in one direction is enough, as long as the keys within an action are
  // unique.
  for (const auto& [key, value] : a.action_params) {
    const std::string* other = _find_param(b, key);
    if (other == nullptr || *other != value) return false;
  }
  return true;
}

StuckState _detect_stuck() {
  const auto& history = _last_parsed_actions;
  if (history.size() < 2) return {};
  const ParsedAction& newest = history.back();
  int run = 1;
  // Counts equal entries back from the newest and stops at the first different one: A B B B gives
  // 3, B A B gives 1.
  for (auto it = history.rbegin() + 1; it != history.rend() && same_action(*it, newest); ++it) ++run;
  if (run < 2) return {};

  std::string description = newest.action_type;
  if (newest.coordinates) description += " at " + _point_text(*newest.coordinates);

  if (run >= 3) {
    return {true, "CRITICAL: You have repeated \"" + description + "\" " + std::to_string(run) +
                      " times. STOP clicking this element. The action has ALREADY taken effect. If this is a "
                      "file upload button, the file was ALREADY uploaded automatically \u2014 you do NOT need to "
                      "select a file. You MUST now do something DIFFERENT: scroll down to see more fields, or "
                      "click the next field, or click submit. Do NOT repeat the same action."};
  }
  return {true, "Important: You have already performed \"" + description +
                    "\" multiple times with no visible change. The element is already activated/selected. If "
                    "this is a file upload, the file was already uploaded automatically. Please try a DIFFERENT "
                    "action to make progress \u2014 scroll down, click the next field, or type text."};
}

int total_repeat_count() {
  const auto& history = _last_parsed_actions;
  if (history.empty()) return 0;
  const ParsedAction& newest = history.back();
  // Counts over the whole history, the newest entry included, not just the unbroken run: A B A A
  // gives 3, where the run is 2.
  return static_cast<int>(std::count_if(history.begin(), history.end(),
                                        [&](const ParsedAction& entry) { return same_action(entry, newest); }));
}

// Two repeats give 0.3, three 0.45, five 0.75; six would give 0.9 and are capped at 0.8.
double stuck_temperature(int total_repeats) { return std::min((total_repeats - 2) * 0.15 + 0.3, 0.8); }

std::string _format_action_summary(const ParsedAction& action) {
  std::string summary = _action_text(action);
  if (!action.thought.empty()) {
    summary += " \u2014 ";
    summary += sidecar::first_chars(action.thought, 80);
  }
  return summary;
}

}  // namespace vision
