/*
 * Turns exceptions into short text for logs. The type name is demangled through the C++ ABI and
 * cut after its last "::". A Boost system_error's message loses the code details that what()
 * appends.
 */
#include "ErrorText.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>
#include <typeinfo>

#include <boost/system/system_error.hpp>

namespace tarn {

std::string errorTypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // When demangling fails, the mangled name is kept; free() accepts the null result.
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

std::string errorMessage(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  if (system == nullptr) return error.what();
  const boost::system::error_code code = system->code();
  const std::string_view text = error.what();
  const std::string detailed = code.what();
  std::string message;
  // The prefix is kept only if what() ends with code.what(). For example, "bind: " followed by the
  // bracketed text gives "bind: " plus the code's message.
  if (text.size() >= detailed.size() && text.substr(text.size() - detailed.size()) == detailed) {
    message = text.substr(0, text.size() - detailed.size());
  }
  return message + code.message();
}

}  // namespace tarn
