/*
 * Table-driven checks of route matching, request-target normalisation, the timeout message and
 * header lookup by name. Each table pairs an input with the expected outcome, and every failed
 * expectation is tagged with that input so the failing row can be found.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/http/HTTPServer.h"
#include "platform/http/RequestPath.h"

namespace tarn::http {
namespace {

// The rows expect path components to compare without regard to case and empty components to count
// for nothing, so "/API/hello/" matches "/api//hello/". A trailing "*" takes zero or more
// components, one in the middle takes exactly one, and "b*" is no wildcard. With "*", only the
// nine standard methods in upper case match.
TEST(HTTPRouteTest, MatchesMethodAndPathComponents) {
  struct Case {
    const char* route;
    const char* method;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/api/hello", "GET", "/api/hello", true},
      {"/api/hello", "GET", "/API/Hello", true},
      {"/API/hello/", "GET", "/api//hello/", true},
      {"/api/hello", "GET", "/api", false},
      {"/api/hello", "GET", "/api/hello/more", false},
      {"/api/hello", "GET", "/api/hell", false},
      {"/", "GET", "/", true},
      {"/", "GET", "/x", false},
      {"*", "GET", "/", true},
      {"*", "GET", "/a/b/c", true},
      {"/api/*", "GET", "/api", true},
      {"/api/*", "GET", "/api/x/y", true},
      {"/api/*", "GET", "/apix", false},
      {"/a/*/c", "GET", "/a/anything/C", true},
      {"/a/*/c", "GET", "/a/c", false},
      {"/a/*/c", "GET", "/a/b/c/d", false},
      {"/a/b*", "GET", "/a/bc", false},
      {"*", "POST", "/", true},
      {"*", "PUT", "/", true},
      {"*", "DELETE", "/", true},
      {"*", "PATCH", "/", true},
      {"*", "HEAD", "/", true},
      {"*", "OPTIONS", "/", true},
      {"*", "CONNECT", "/", true},
      {"*", "TRACE", "/", true},
      {"*", "PROPFIND", "/", false},
      {"*", "get", "/", false},
      {"*", "", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Route(c.route).matches(c.method, c.path), c.matches) << c.route << " " << c.method << " " << c.path;
  }
}

// Query and fragment are cut before decoding, so "%zz" after them is harmless. Escapes are then
// decoded once: "%2e" and "%2F" take part in resolving dots and slashes, while "%252e" stays
// "%2e". ".." never climbs above the root, and a trailing "." or ".." leaves a trailing slash.
// Absolute URLs lose scheme and authority, and an empty remainder becomes "/". A nullopt row means
// the target is refused.
TEST(HTTPRequestPathTest, DecodesResolvesAndRejects) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/manage.html?id=x%20y", "/manage.html"},
      {"/a?q=%zz", "/a"},
      {"/a#frag%zz", "/a"},
      {"/dir/", "/dir/"},
      {"/a%20b/%C3%A9", "/a b/\xC3\xA9"},
      {"/a+b", "/a+b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../etc", "/etc"},
      {"/a/../../../etc/passwd", "/etc/passwd"},
      {"/%2e%2e/%2E%2E/etc", "/etc"},
      {"/a/%2e/b", "/a/b"},
      {"/a%2Fb", "/a/b"},
      {"/a/b%2F..%2F..%2F..%2Fetc", "/etc"},
      {"/..%2f..%2fetc", "/etc"},
      {"/a/..b/c..", "/a/..b/c.."},
      {"/%25", "/%"},
      {"/%252e%252e/x", "/%2e%2e/x"},
      {"http://example.com/p/q?x", "/p/q"},
      {"HTTP://example.com:8080", "/"},
      {"https://example.com?x", "/"},
      {"http://example.com/../../x", "/x"},
      {"/bad%zz", std::nullopt},
      {"/bad%4", std::nullopt},
      {"/bad%", std::nullopt},
      {"/nul%00byte", std::nullopt},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"example.com:443", std::nullopt},
      {"relative/path", std::nullopt},
      {"://host/p", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTargetPath(c.target), c.path) << c.target;
}

// The rows expect at least one decimal for whole numbers (120 gives "120.0") and exponent notation
// for very small values (1e-05 stays "1e-05").
TEST(HTTPTimeoutErrorTest, ShowsTheSecondsWithAtLeastOneDecimal) {
  struct Case {
    double seconds;
    const char* shown;
  };
  const Case cases[] = {
      {5.0, "5.0"}, {0.25, "0.25"}, {0.1, "0.1"}, {120, "120.0"}, {1.5, "1.5"}, {0, "0.0"}, {1e-05, "1e-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(TimeoutError(c.seconds).what()),
              std::string("Task timed out before completion. Timeout: ") + c.shown + " seconds.");
  }
}

// Lookup ignores case, and with two entries that differ only in case it returns the earlier one.
TEST(HTTPRequestTest, HeaderIsTheFirstOfThatNameInAnyCase) {
  Request request;
  request.headers = {{"Accept", "a"}, {"X-Token", "first"}, {"x-token", "second"}};
  EXPECT_EQ(request.header("x-TOKEN"), "first");
  EXPECT_EQ(request.header("accept"), "a");
  EXPECT_EQ(request.header("Missing"), std::nullopt);
}

// A name that is a view to the very end of its buffer, differing from the stored name in
// case: the comparison reads no byte past either (AddressSanitizer checks that).
TEST(HTTPRequestTest, HeaderLookupReadsOnlyTheNamesBytes) {
  Request request;
  request.headers = {{"Connection", "close"}};
  const std::string_view wanted = "connection";
  // The buffer holds exactly the ten letters and no terminating NUL, so any read past the name's
  // size leaves the allocation.
  const auto name = std::make_unique<char[]>(wanted.size());
  std::copy(wanted.begin(), wanted.end(), name.get());
  EXPECT_EQ(request.header(std::string_view(name.get(), wanted.size())), "close");
}

}  // namespace
}  // namespace tarn::http
