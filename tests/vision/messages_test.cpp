// The messages of a prediction: parts in order, the history text, the hint, host values.
#include "vision/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/channel/failure.h"
#include "vision/action_history.h"

namespace vision {
namespace {

// Builds an action with empty params and a fixed raw response, so a test varies just the type,
// point and thought. The point is already normalized to fractions of the screen; std::nullopt
// stands for an action without coordinates.
ParsedAction make(std::string type, std::optional<std::pair<double, double>> point, std::string thought) {
  return ParsedAction{std::move(thought), std::move(type), point, {}, "raw"};
}

// record_action and _build_messages share one action history that is not passed as an argument, so
// it is cleared on both sides of a test: an action left over would add lines to the next test's
// instruction text.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_history(); }
  void TearDown() override { clear_history(); }
};

// The user message's parts as (type, text or url).
std::vector<std::pair<std::string, sidecar::JsonValue>> user_parts(const std::vector<sidecar::ChatMessage>& messages) {
  std::vector<std::pair<std::string, sidecar::JsonValue>> parts;
  for (const sidecar::JsonValue& part : messages.at(1).content.as_array()) {
    const std::string& type = part.get("type")->as_string();
    const sidecar::JsonObject& obj = part.as_object();
    // Exactly the type and its payload: an extra key would be lost in the returned pairs, so it
    // has to fail here.
    EXPECT_EQ(obj.size(), 2u);
    if (type == "text") {
      parts.emplace_back(type, *part.get("text"));
    } else {
      // A part that is not text must be an image_url object whose sole key is url.
      EXPECT_EQ(part.get("image_url")->as_object().size(), 1u);
      parts.emplace_back(type, *part.get("image_url")->get("url"));
    }
  }
  return parts;
}

TEST_F(MessagesTest, BuildMessagesWithoutHistory) {
  const auto messages = _build_messages("Click Apply", "QUJD", "You are a GUI agent.");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, sidecar::JsonValue("You are a GUI agent."));
  EXPECT_EQ(messages[1].role, "user");
  const auto parts = user_parts(messages);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::make_pair(std::string("text"), sidecar::JsonValue("Click Apply")));
  EXPECT_EQ(parts[1], std::make_pair(std::string("image_url"), sidecar::JsonValue("data:image/jpeg;base64,QUJD")));
  // The keys of the parts stand in the documented order.
  const auto& text_part = messages[1].content.as_array()[0].as_object().members();
  EXPECT_EQ(text_part[0].first, "type");
  EXPECT_EQ(text_part[1].first, "text");
  const auto& image_part = messages[1].content.as_array()[1].as_object().members();
  EXPECT_EQ(image_part[0].first, "type");
  EXPECT_EQ(image_part[1].first, "image_url");
}

TEST_F(MessagesTest, BuildMessagesWithHistoryAndHint) {
  record_action(make("click", std::make_pair(500.0 / 999, 300.0 / 999), "The form is open."));
  auto parts = user_parts(_build_messages("Do it", "AAAA", "sys", std::string("Be careful.")));
  ASSERT_EQ(parts.size(), 3u);
  // The history is appended to the instruction's own text part, so the third part is the hint,
  // after the image. 500/999 = 0.5005... prints as 0.501 and 300/999 = 0.3003... as 0.300.
  EXPECT_EQ(parts[0].second, sidecar::JsonValue("Do it\nYour previous actions:\n"
                                                "  1. click(0.501, 0.300) \u2014 The form is open.\n"));
  EXPECT_EQ(parts[2], std::make_pair(std::string("text"), sidecar::JsonValue("Be careful.")));

  // An empty hint adds no part.
  EXPECT_EQ(user_parts(_build_messages("Do it", "AAAA", "sys", std::string())).size(), 2u);
}

TEST_F(MessagesTest, BuildMessagesNumbersAFullWindowFromOne) {
  // Ten actions go in and the last eight remain: s1 and s2 drop out, and numbering restarts, from
  // "1. wait — s3" to "8. wait — s10". Without a point, no parentheses follow the type.
  for (int i = 1; i <= 10; ++i) record_action(make("wait", std::nullopt, std::string("s").append(std::to_string(i))));
  const auto parts = user_parts(_build_messages("go", "x", "sys"));
  std::string expected = "go\nYour previous actions:\n";
  for (int i = 3; i <= 10; ++i) expected += "  " + std::to_string(i - 2) + ". wait \u2014 s" + std::to_string(i) + "\n";
  EXPECT_EQ(parts[0].second, sidecar::JsonValue(expected));
}

TEST_F(MessagesTest, BuildMessagesPassesHostValuesThrough) {
  // A system prompt and a screenshot of another JSON type reach the model layer as they are.
  const auto messages = _build_messages("go", sidecar::JsonValue(123), sidecar::JsonValue(sidecar::JsonArray{1}));
  EXPECT_EQ(messages[0].content, sidecar::JsonValue(sidecar::JsonArray{1}));
  EXPECT_EQ(user_parts(messages)[1].second, sidecar::JsonValue("data:image/jpeg;base64,123"));
  // The instruction must be a text.
  EXPECT_THROW(_build_messages(sidecar::JsonValue(5), "x", "sys"), sidecar::InternalError);
  EXPECT_THROW(_build_messages(sidecar::JsonValue(true), "x", "sys"), sidecar::InternalError);
}

}  // namespace
}  // namespace vision
