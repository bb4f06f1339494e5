// Fuzz target for the path of a request target (the bytes between method and version of
// the request line): whatever a client sends, the path handlers get stays inside the web
// root, the static files it finds and reads lie inside the assets folder, and routing
// takes it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/foundation/Resources.h"
#include "platform/http/HTTPServer.h"
#include "platform/http/RequestPath.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn;

void require(bool ok) {
  if (!ok) std::abort();
}

// `path` is `folder` or lies below it, component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// A web root whose assets folder has neighbours to leak: a file beside it, and links
// inside it that lead out of it. Removed when the process ends normally.
class WebRoot {
 public:
  WebRoot() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-request-path-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    const fs::path assets = root_ / "assets";
    for (const char* folder : {"static", "control-ui/static", "sub"}) fs::create_directories(assets / folder);
    for (const char* file : {"index.html", "app.js", "static/style.css", "control-ui/static/app.js", "sub/page.html"}) {
      std::ofstream(assets / file) << "inside";
    }
    std::ofstream(root_ / "secret.txt") << "outside";
    std::ofstream(root_ / "assets.html") << "outside";
    fs::create_symlink("../secret.txt", assets / "leak.txt");
    fs::create_symlink("..", assets / "up");
    assets_ = fs::canonical(assets);
  }
  ~WebRoot() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  const fs::path& assets() const { return assets_; }

 private:
  fs::path root_;
  fs::path assets_;
};

const WebRoot& webRoot() {
  static const WebRoot instance;
  return instance;
}

// The path as handlers get it: rooted, without empty, "." or ".." components; and
// normalising it again changes nothing (when it holds nothing that decodes or cuts).
void checkPath(const std::string& path) {
  require(!path.empty() && path.front() == '/');
  require(path.find('\0') == std::string::npos);
  require(path.find("//") == std::string::npos);
  for (std::string_view rest = std::string_view(path).substr(1); !rest.empty();) {
    const auto component = rest.substr(0, rest.find('/'));
    require(component != "." && component != "..");
    rest.remove_prefix(std::min(rest.size(), component.size() + 1));
  }
  if (path.find_first_of("%?#") == std::string::npos) require(http::normalizeTargetPath(path) == path);
}

// The static-file lookup as the local server's catch-all route does it: the path without
// its outer slashes, below the assets folder (and below its control-ui folder, where
// "static/..." files are looked for too), split at its last dot. Neither the text nor
// the file found leaves the assets folder.
void checkStaticFile(const std::string& path) {
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return;
  const std::string relative = path.substr(first, path.find_last_not_of('/') - first + 1);
  const fs::path& assets = webRoot().assets();
  require(inside((assets / relative).lexically_normal(), assets));

  const auto dot = relative.rfind('.');
  if (dot == std::string::npos) return;
  const std::string name = relative.substr(0, dot), extension = relative.substr(dot + 1);
  for (const std::string& candidate : {name, "control-ui/" + name}) {
    const auto file = findResource(webRoot().root(), "assets", candidate, extension);
    if (file) require(inside(*file, assets) && *file != assets);
    // Reading finds the same, and only what lies inside.
    const auto read = readResource(assets, candidate, extension);
    require(read.found == file.has_value());
    if (read.content) require(*read.content == "inside");
  }
}

void checkRouting(const std::string& path) {
  // Routes like the local server's, and one with a wildcard inside; its catch-all takes
  // every path.
  for (const char* route : {"/api/hello", "/api/devices", "/api/*/status"}) http::Route(route).matches("GET", path);
  require(http::Route("*").matches("GET", path));
  // A path without wildcards is a route that matches itself.
  if (path.find('*') == std::string::npos) require(http::Route(path).matches("GET", path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto path = http::normalizeTargetPath(target);
  if (!path) return 0;  // answered with 404
  checkPath(*path);
  checkStaticFile(*path);
  checkRouting(*path);
  return 0;
}
