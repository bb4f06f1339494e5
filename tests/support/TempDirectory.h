#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarn::test {

// A new, empty folder under the temporary directory, named `prefix` and a random suffix.
// Not the process id: inside a PID namespace every run has the same one, and runs of
// the same test in different namespaces share /tmp.
inline std::filesystem::path makeTempDirectory(const std::string& prefix) {
  std::string path = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(path.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + path);
  return path;
}

}  // namespace tarn::test
