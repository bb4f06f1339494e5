/*
 * Turns a request target into the normalized path that routing compares, and splits paths into
 * components for both normalization and route matching. normalizeTargetPath strips an
 * absolute-form prefix through afterAuthority, cuts the query and fragment, decodes percent
 * escapes, and then rebuilds the path from pathComponents with dot segments resolved.
 */
#include "RequestPath.h"

#include <vector>

namespace tarn::http {

namespace {

// -1 marks a non-hex character so that the caller rejects the escape; both letter cases are
// accepted.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The part of an absolute-form target from the end of its authority on ("" when nothing
// follows the authority), or nothing when `target` is not "scheme://...".
std::optional<std::string_view> afterAuthority(std::string_view target) {
  const auto separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0 || !isAlpha(target[0])) return std::nullopt;
  for (char c : target.substr(0, separator)) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  const auto rest = target.substr(separator + 3);
  const auto end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

}  // namespace

std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto component = path.substr(0, slash);
    if (!component.empty()) components.push_back(component);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

std::optional<std::string> normalizeTargetPath(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    auto rest = afterAuthority(target);
    if (!rest) return std::nullopt;
    target = *rest;
  }
  target = target.substr(0, target.find_first_of("?#"));

  std::string decoded;
  decoded.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // An escape needs two more characters, so a lone "%" or a trailing "%4" fails.
      if (i + 2 >= target.size()) return std::nullopt;
      const int high = hexValue(target[i + 1]), low = hexValue(target[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // For example, "%41" gives 4*16+1 = 65, 'A', and i then skips both digits.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // A NUL, whether plain or written as "%00", rejects the whole target.
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }

  const auto given = pathComponents(decoded);
  std::vector<std::string_view> components;
  for (auto component : given) {
    if (component == "..") {
      // A ".." at the root is dropped, so "/../x" gives "/x".
      if (!components.empty()) components.pop_back();
    } else if (component != ".") {
      components.push_back(component);
    }
  }
  // Ending in "/" (so in an empty component) or in a dot segment.
  const bool trailingSlash = decoded.empty() || decoded.ends_with('/') || given.back() == "." || given.back() == "..";

  std::string path;
  path.reserve(decoded.size() + 1);
  for (auto component : components) {
    path.push_back('/');
    path.append(component);
  }
  // For example, "/a/b/.." resolves to [a] and, because it ends in a dot segment, gives "/a/";
  // "/.." leaves no components and gives "/".
  if (path.empty() || trailingSlash) path.push_back('/');
  return path;
}

}  // namespace tarn::http
