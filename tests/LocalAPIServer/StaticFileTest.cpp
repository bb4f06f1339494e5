// The static-file route: which file a path names, its content type, and the log lines.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TarnManager/LocalAPIServer/LocalAPIServer.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/TempDirectory.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so a nested asset path can be written in one call; the
// stream is a temporary, so the file is flushed and closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class StaticFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary root, which TearDown removes again; the server is given the
    // root, and the cases expect it to look in the root's assets folder.
    root = test::makeTempDirectory("tarn-static-");
    const fs::path assets = root / "assets";
    // 17 bytes of content, the size that the log lines for "/", "/index.html" and "/index.html/"
    // all expect.
    writeFile(assets / "index.html", "<html>home</html>");
    writeFile(assets / "manage.html", "manage");
    writeFile(assets / "static/js/app.js", "app");
    // This file is not under assets/static, so the case "/static/js/ui.js" expects this copy under
    // control-ui to be served.
    writeFile(assets / "control-ui/static/js/ui.js", "ui");
    writeFile(assets / "a.b.css", "css");
    // An upper-case extension; the expected image/png shows that the extension is matched
    // regardless of case.
    writeFile(assets / "LOGO.PNG", "png");
    writeFile(assets / "font.woff2", "woff");
    // A folder whose name has an extension: the case expects it to pass the name checks and then
    // fail with 500 when read.
    fs::create_directories(assets / "folder.css");
    writeFile(root / "secret.txt", "secret");
    // A link inside assets to a file outside it; the case expects 404 for it, as for the ".."
    // paths.
    fs::create_symlink(root / "secret.txt", assets / "leak.txt");
    server = LocalAPIServer::create(io.get_executor(), {}, root);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs one request to completion on the test's io_context and hands back its response.
  http::Response get(const std::string& path) {
    http::Response response;
    asio::co_spawn(io, server->serveStaticFile(http::Request{"GET", path, path, {}, {}}),
                   [&](std::exception_ptr error, http::Response r) {
                     // A failing ASSERT only leaves this handler, so the response stays
                     // default-constructed and the expectations below still report the case.
                     ASSERT_FALSE(error);
                     response = std::move(r);
                   });
    io.run();
    // run leaves the context stopped once its work is done; restart lets the next get run it
    // again.
    io.restart();
    return response;
  }

  fs::path root;
  asio::io_context io;
  // Declared after io, so it is destroyed before the context whose executor it was given.
  std::shared_ptr<LocalAPIServer> server;
};

TEST_F(StaticFileTest, PathsMapToFilesOrFailures) {
  struct Case {
    std::string path;
    unsigned status;
    std::string body, contentType, logLine;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"/", 200, "<html>home</html>", html, "✅ Serving: assets/index.html (17 bytes)"},
      {"/index.html", 200, "<html>home</html>", html, "✅ Serving: assets/index.html (17 bytes)"},
      {"/index.html/", 200, "<html>home</html>", html, "✅ Serving: assets/index.html (17 bytes)"},
      {"/manage.html", 200, "manage", html, "✅ Serving: assets/manage.html (6 bytes)"},
      {"/static/js/app.js", 200, "app", "application/javascript; charset=utf-8",
       "✅ Serving: assets/static/js/app.js (3 bytes)"},
      {"/static/js/ui.js", 200, "ui", "application/javascript; charset=utf-8",
       "✅ Serving: assets/control-ui/static/js/ui.js (2 bytes)"},
      {"/static/js/none.js", 404, "", "", "❌ File not found in assets/: static/js/none.js"},
      {"/Static/js/ui.js", 404, "", "", "❌ File not found in assets/: Static/js/ui.js"},
      {"/a.b.css", 200, "css", "text/css; charset=utf-8", "✅ Serving: assets/a.b.css (3 bytes)"},
      {"/LOGO.PNG", 200, "png", "image/png", "✅ Serving: assets/LOGO.PNG (3 bytes)"},
      {"/font.woff2", 200, "woff", "application/octet-stream", "✅ Serving: assets/font.woff2 (4 bytes)"},
      {"/README", 404, "", "", "❌ Invalid filename (no extension): README"},
      {"/archive.", 404, "", "", "❌ Invalid filename (empty extension): archive."},
      {"/folder.css", 500, "", "", "❌ Could not read file: folder.css"},
      // Nothing outside the folder, whichever way it is named.
      {"/leak.txt", 404, "", "", "❌ File not found in assets/: leak.txt"},
      {"/../secret.txt", 404, "", "", "❌ File not found in assets/: ../secret.txt"},
      {"/static/../../secret.txt", 404, "", "", "❌ File not found in assets/: static/../../secret.txt"},
      // A client cannot write lines of its own into the log.
      {"/x\n✅ Serving: forged.html", 404, "", "", "❌ File not found in assets/: x\\x0A✅ Serving: forged.html"},
  };
  for (const auto& c : cases) {
    // Made before the request, one per case, so the log expectation covers only this request's
    // lines.
    CapturedLog log;
    const auto response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    // An empty expected type marks the failure cases, which must carry no headers at all.
    if (c.contentType.empty()) {
      EXPECT_TRUE(response.headers.empty()) << c.path;
    } else {
      EXPECT_EQ(response.headers, (decltype(response.headers){{"Content-Type", c.contentType}})) << c.path;
    }
    // Each case expects exactly one log line; in the newline case the newline must appear as \x0A,
    // so the client's text stays on that same line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logLine}) << c.path;
  }
}

TEST(MimeTypeTest, ExtensionsMapCaseInsensitivelyWithAFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"html", "text/html; charset=utf-8"},
      {"HTM", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"JPG", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"map", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Extensions are passed without a dot; an empty or unknown one, such as "map", falls back to
  // application/octet-stream.
  for (const auto& [extension, type] : cases) EXPECT_EQ(mimeType(extension), type) << extension;
}

}  // namespace
}  // namespace tarn::test
