/*
 * Checks the two text helpers for exceptions. errorTypeName gives the dynamic type's name with
 * every enclosing namespace removed. errorMessage gives, for a Boost system error, its message
 * with any prefix but without the error code or the source location that Boost's what() can carry;
 * a std::system_error keeps its own what(), and any other exception gives what() unchanged. Each
 * test walks a table of cases.
 */
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

// Each object below is seen only through a std::exception reference, so a matching name shows that
// the dynamic type is read, not the static one.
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

TEST(ErrorTextTest, ASystemErrorSaysItsMessageWithoutCodeOrSourceLocation) {
  // Static, since the error code keeps only a pointer to this location.
  static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
  const boost::system::error_code inUse(boost::asio::error::address_in_use, &here);
  const boost::system::error_code refused = boost::asio::error::connection_refused;
  // Without a location in what(), the first case could not show that errorMessage leaves it out.
  ASSERT_NE(std::string(boost::system::system_error(inUse).what()).find(here.file_name()), std::string::npos)
      << "no source location to leave out";
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string message;
  };
  const Case cases[] = {
      {"with a location", std::make_exception_ptr(boost::system::system_error(inUse)), "Address already in use"},
      {"with a prefix", std::make_exception_ptr(boost::system::system_error(inUse, "bind")),
       "bind: Address already in use"},
      {"without a location", std::make_exception_ptr(boost::system::system_error(refused)), "Connection refused"},
      {"a standard system error",
       std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category(), "connect")),
       std::system_error(ECONNREFUSED, std::generic_category(), "connect").what()},
      {"any other error", std::make_exception_ptr(std::runtime_error("No available ports")), "No available ports"},
  };
  for (const auto& c : cases) {
    try {
      // Rethrown so that errorMessage sees the error as a catch handler would.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(errorMessage(e), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarn
