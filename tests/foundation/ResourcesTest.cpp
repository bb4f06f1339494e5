// Looking up and reading files of a resource folder: what lies inside it once every link
// is resolved is read, nothing outside it is, whichever way it is named or linked.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Resources.h"
#include "tests/support/TempDirectory.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test::makeTempDirectory("tarn-resources-");
    const fs::path assets = root / "assets";
    write(assets / "index.html", "home");
    write(assets / "sub/page.html", "page");
    write(root / "secret.txt", "secret");
    write(root / "outside/page.html", "outside");
    fs::create_directories(assets / "folder.css");
    ASSERT_EQ(::mkfifo((assets / "pipe.txt").c_str(), 0600), 0);
    fs::create_symlink("index.html", assets / "alias.html");
    fs::create_symlink(assets / "index.html", assets / "absolute.html");
    fs::create_symlink("sub", assets / "linked");
    fs::create_symlink("../secret.txt", assets / "leak.txt");
    fs::create_symlink(root / "secret.txt", assets / "absolute-leak.txt");
    fs::create_symlink("..", assets / "up");
    fs::create_symlink("../outside", assets / "away");
    fs::create_symlink("missing.html", assets / "dangling.html");
    // The folder itself may be reached through a link.
    fs::create_symlink("assets", root / "web");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path root;
};

TEST_F(ResourcesTest, ReadsWhatLiesInsideTheFolderOnceLinksAreResolved) {
  struct Case {
    std::string name, extension;
    bool found;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"index", "html", true, "home"},
      {"sub/page", "html", true, "page"},
      {"sub//page", "html", true, "page"},
      {"sub/../index", "html", true, "home"},
      {"./index", "html", true, "home"},
      // Links that stay inside, relative or absolute, to a file or a folder.
      {"alias", "html", true, "home"},
      {"absolute", "html", true, "home"},
      {"linked/page", "html", true, "page"},
      // A folder or a FIFO is found but cannot be read (and reading does not wait on the FIFO).
      {"folder", "css", true, std::nullopt},
      {"pipe", "txt", true, std::nullopt},
      // Nothing outside, and nothing missing.
      {"leak", "txt", false, std::nullopt},
      {"absolute-leak", "txt", false, std::nullopt},
      {"up/secret", "txt", false, std::nullopt},
      {"away/page", "html", false, std::nullopt},
      {"../secret", "txt", false, std::nullopt},
      {"sub/../../secret", "txt", false, std::nullopt},
      {"/secret", "txt", false, std::nullopt},
      {"dangling", "html", false, std::nullopt},
      {"none", "html", false, std::nullopt},
      {"index", "html/", false, std::nullopt},
      {std::string("index\0x", 7), "html", false, std::nullopt},
      {"index", std::string("html\0", 5), false, std::nullopt},
  };
  for (const std::string folder : {"assets", "web"}) {
    const auto resolved = resolveFolder(root, folder);
    ASSERT_TRUE(resolved) << folder;
    EXPECT_EQ(*resolved, fs::canonical(root / "assets"));
    for (const auto& c : cases) {
      const auto where = folder + ": " + c.name + "." + c.extension;
      const auto read = readResource(*resolved, c.name, c.extension);
      EXPECT_EQ(read.found, c.found) << where;
      EXPECT_EQ(read.content, c.content) << where;
      // The same answer as the lookup alone.
      EXPECT_EQ(findResource(root, folder, c.name, c.extension).has_value(), c.found) << where;
    }
  }
  EXPECT_FALSE(resolveFolder(root, "none"));
}

TEST_F(ResourcesTest, ReadsTheFileAsItIsNow) {
  const auto folder = resolveFolder(root, "assets");
  ASSERT_TRUE(folder);
  // Larger than any first guess, and changed between reads.
  const std::string large(300000, 'x');
  write(root / "assets/index.html", large);
  EXPECT_EQ(readResource(*folder, "index", "html").content, large);
  write(root / "assets/index.html", "");
  EXPECT_EQ(readResource(*folder, "index", "html").content, "");
  EXPECT_EQ(readWholeFile(root / "assets/sub/page.html"), "page");
  EXPECT_EQ(readWholeFile(root / "assets/folder.css"), std::nullopt);
  EXPECT_EQ(readWholeFile(root / "assets/none.html"), std::nullopt);
}

}  // namespace
}  // namespace tarn
