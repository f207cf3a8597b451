// The answer a file chooser gives the page.
#include <gtest/gtest.h>

#include "platform/dialogs.h"

namespace vellora::platform::dialogs {
namespace {

TEST(Dialogs, ChosenAnswer) {
  using Paths = std::optional<std::vector<std::string>>;
  const struct {
    Paths paths;
    bool multiple;
    std::string want;
  } cases[] = {
      {std::nullopt, false, "null"},
      {std::nullopt, true, "null"},
      {std::vector<std::string>{}, false, "null"},
      {std::vector<std::string>{}, true, "[]"},
      {std::vector<std::string>{"/a \"b\"", "/c"}, false, R"("/a \"b\"")"},
      {std::vector<std::string>{"/a", "/c"}, true, R"(["/a","/c"])"},
      // A file name need not be UTF-8; the answer must still be JSON.
      {std::vector<std::string>{"/bad\xff"}, true, "[\"/bad\xEF\xBF\xBD\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_answer(c.paths, c.multiple), c.want) << c.want;
}

}  // namespace
}  // namespace vellora::platform::dialogs
