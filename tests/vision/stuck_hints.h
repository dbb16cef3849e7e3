// The two hints of the stuck-loop detection, written once for the vision tests: the warning
// after a repeated action, and the critical hint from the third repeat on. `action` is the
// repeated action as the hint describes it, e.g. "click at (0.501, 0.300)".
#pragma once

#include <string>

namespace vision_test {

inline std::string warning_hint(const std::string& action) {
  return "Important: You have already performed \"" + action +
         "\" multiple times with no visible change. The element is already activated/selected. If this is a file "
         "upload, the file was already uploaded automatically. Please try a DIFFERENT action to make progress "
         "\u2014 scroll down, click the next field, or type text.";
}

inline std::string critical_hint(const std::string& action, int repeats) {
  return "CRITICAL: You have repeated \"" + action + "\" " + std::to_string(repeats) +
         " times. STOP clicking this element. The action has ALREADY taken effect. If this is a file upload "
         "button, the file was ALREADY uploaded automatically \u2014 you do NOT need to select a file. You MUST "
         "now do something DIFFERENT: scroll down to see more fields, or click the next field, or click "
         "submit. Do NOT repeat the same action.";
}

}  // namespace vision_test
