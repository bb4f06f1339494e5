#pragma once

#include <exception>
#include <string>

namespace tarn {

// The name of an error's dynamic type without its namespaces, e.g. "TimeoutError".
std::string errorTypeName(const std::exception& error);

}  // namespace tarn
