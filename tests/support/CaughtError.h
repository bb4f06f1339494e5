#pragma once

#include <exception>
#include <string>

namespace tarn::test {

// What a caught error says: its what(), or nothing when there is no error or it is no
// standard exception.
inline std::string whatOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return {};
}

// Whether a caught error is of type E (or derived from it).
template <class E>
bool holds(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace tarn::test
