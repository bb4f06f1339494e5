#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::http {

// The path a request target names, as Request::path holds it, or nothing when the target
// cannot name one (bad %-escape, a NUL byte, neither "/..." nor "scheme://authority...").
//
// The query and fragment are cut off first, then the rest is percent-decoded as a whole,
// and only then split at "/" to resolve "." and "..". An encoded "/" ("%2F") therefore
// separates components like a plain one, and encoded dots ("%2e%2e") are dot segments
// too: no spelling of a target leads above "/". Empty components ("//") are dropped. A
// trailing "/" is kept, and a path ending in a dot segment ends in "/" ("/a/b/.." is "/a/").
// An absolute-form target ("http://host/p") gives the path after its authority.
std::optional<std::string> normalizeTargetPath(std::string_view target);

// The non-empty components of a "/"-separated path, in order.
std::vector<std::string_view> pathComponents(std::string_view path);

}  // namespace tarn::http
