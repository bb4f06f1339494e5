#include "Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tarn {

namespace fs = std::filesystem;

namespace {

// A file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Flags for opening a file to read whose kind is not yet known: a FIFO or a device must
// neither block the open nor become the controlling terminal.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The whole content of the open file when it is a regular one.
std::optional<std::string> readAll(const Descriptor& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string content;
  // The size is a hint: the file may grow or shrink while it is read.
  content.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) content.resize(content.size() * 2);
    const auto count = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  content.resize(filled);
  return content;
}

// The file at `relative` below `folder` opened to read, when no component of `relative`
// is a symbolic link, ".", ".." or empty: it then lies inside the folder as it is named.
// Nothing otherwise, or when it cannot be opened. Each component is opened without
// following links, so nothing can swap a link in between the check and the read.
Descriptor openPlainBelow(const fs::path& folder, std::string_view relative) {
  Descriptor at;
  std::string first;  // the first component is opened by its full name
  while (true) {
    const auto slash = relative.find('/');
    const auto component = relative.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return Descriptor();
    const bool last = slash == std::string_view::npos;
    const int flags = last ? readFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor next;
    if (!at) {
      first = (folder / component).native();
      next = Descriptor(::openat(AT_FDCWD, first.c_str(), flags));
    } else {
      next = Descriptor(::openat(at.get(), std::string(component).c_str(), flags));
    }
    if (!next || last) return next;
    at = std::move(next);
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

fs::path resourcesDirectory() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return executable.parent_path().parent_path() / "share" / "tarn-manager";
}

std::optional<fs::path> resolveFolder(const fs::path& root, std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(root / folder, ec);
  if (ec) return std::nullopt;
  return resolved;
}

std::optional<fs::path> findResource(const fs::path& root, std::string_view folder, std::string_view name,
                                     std::string_view extension) {
  const auto base = resolveFolder(root, folder);
  if (!base) return std::nullopt;
  return findResourceIn(*base, name, extension);
}

std::optional<fs::path> findResourceIn(const fs::path& base, std::string_view name, std::string_view extension) {
  if (name.find('\0') != std::string_view::npos || extension.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const fs::path candidate = fs::canonical(base / (std::string(name) + "." + std::string(extension)), ec);
  if (ec) return std::nullopt;  // missing, or a link that leads nowhere
  // Inside the folder: every component of `base` starts the candidate, and something follows.
  auto [baseEnd, candidateAt] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  if (baseEnd != base.end() || candidateAt == candidate.end()) return std::nullopt;
  return candidate;
}

ResourceContent readResource(const fs::path& folder, std::string_view name, std::string_view extension) {
  if (name.find('\0') != std::string_view::npos || extension.find('\0') != std::string_view::npos) return {};
  // Most names lead to a file without a link on the way, which needs no resolving: a name
  // without links, "." or ".." below a resolved folder is its own resolved path.
  const std::string relative = std::string(name) + "." + std::string(extension);
  if (const auto file = openPlainBelow(folder, relative)) return {true, readAll(file)};
  // A link on the way (or something missing or unreadable): resolved in full.
  const auto path = findResourceIn(folder, name, extension);
  if (!path) return {};
  return {true, readWholeFile(*path)};
}

std::optional<std::string> readWholeFile(const fs::path& path) {
  const Descriptor file(::open(path.c_str(), readFlags));
  if (!file) return std::nullopt;
  return readAll(file);
}

}  // namespace tarn
