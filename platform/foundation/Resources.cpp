#include "Resources.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarn {

namespace fs = std::filesystem;

fs::path resourcesDirectory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return executable.parent_path().parent_path() / "share" / "tarn-manager";
}

std::optional<fs::path> findResource(const fs::path& root, std::string_view folder, std::string_view name,
                                     std::string_view extension) {
  if (name.find('\0') != std::string_view::npos || extension.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(root / folder, ec);
  if (ec) return std::nullopt;
  const fs::path candidate = fs::canonical(base / (std::string(name) + "." + std::string(extension)), ec);
  if (ec) return std::nullopt;  // missing, or a link that leads nowhere
  // Inside the folder: every component of `base` starts the candidate, and something follows.
  auto [baseEnd, candidateAt] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  if (baseEnd != base.end() || candidateAt == candidate.end()) return std::nullopt;
  return candidate;
}

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

}  // namespace tarn
