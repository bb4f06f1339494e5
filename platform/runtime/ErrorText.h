#pragma once

#include <exception>
#include <string>

namespace tarn {

// The name of an error's dynamic type without its namespaces, e.g. "TimeoutError".
std::string errorTypeName(const std::exception& error);

// What an error says, for a log line. A Boost system error's what() ends in its category,
// code and source location ("Address already in use [system:98 at file:161:33 in function
// 'bind']"): of that part only the message is kept, after the prefix it was thrown with, if
// any. Any other error says its what().
std::string errorMessage(const std::exception& error);

}  // namespace tarn
