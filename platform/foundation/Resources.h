#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The program's resources live in share/tarn-manager/ beside the folder of its executable
// (bin/), in the build tree as in an installed tree.
std::filesystem::path resourcesDirectory();

// The folder `root`/`folder` with every symbolic link resolved, as findResourceIn and
// readResource take it; nothing when it does not exist.
std::optional<std::filesystem::path> resolveFolder(const std::filesystem::path& root, std::string_view folder);

// The file `name`.`extension` inside `root`/`folder`, where `name` may hold "/" for
// sub-folders. Found only when it exists and lies inside that folder once every symbolic
// link is resolved; a folder counts as found (reading it fails).
std::optional<std::filesystem::path> findResource(const std::filesystem::path& root, std::string_view folder,
                                                  std::string_view name, std::string_view extension);

// findResource in a folder that resolveFolder gave.
std::optional<std::filesystem::path> findResourceIn(const std::filesystem::path& folder, std::string_view name,
                                                    std::string_view extension);

// What readResource found.
struct ResourceContent {
  bool found = false;                  // findResourceIn finds the file
  std::optional<std::string> content;  // all of it, when found and readable as a regular file
};

// Looks `name`.`extension` up in a folder that resolveFolder gave, exactly as
// findResourceIn does, and reads it whole.
ResourceContent readResource(const std::filesystem::path& folder, std::string_view name, std::string_view extension);

// The whole content of a regular file; nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace tarn
