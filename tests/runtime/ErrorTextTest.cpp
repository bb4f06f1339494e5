#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/ErrorText.h"

namespace tarn {

namespace outer::inner {
struct NestedError : std::runtime_error {
  NestedError() : std::runtime_error("nested") {}
};
}  // namespace outer::inner

namespace {

struct HiddenError : std::logic_error {
  HiddenError() : std::logic_error("hidden") {}
};

TEST(ErrorTextTest, TypeNameIsTheDynamicTypeWithoutNamespaces) {
  const outer::inner::NestedError nested;
  const HiddenError hidden;
  const std::runtime_error standard("standard");
  struct Case {
    const std::exception& error;
    std::string name;
  };
  const Case cases[] = {
      {nested, "NestedError"},
      {hidden, "HiddenError"},  // an anonymous namespace is a namespace too
      {standard, "runtime_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorTypeName(c.error), c.name);
}

}  // namespace
}  // namespace tarn
