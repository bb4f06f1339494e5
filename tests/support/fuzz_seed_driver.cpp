// Runs a fuzz target without libFuzzer: over the seeds in a folder and deterministic
// mutations of them, or over the files named on the command line (to replay a fuzzer
// finding). A dictionary in libFuzzer's format adds its tokens to the mutations.
//
// usage: <target>-seeds --seeds FOLDER [--dict FILE]
//        <target>-seeds FILE...

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

void run(const Bytes& input) {
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(2);
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every file of the folder, in the order of their names so each run is the same.
std::vector<Bytes> readSeeds(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec || files.empty()) fail("no seeds in " + folder.string());
  std::sort(files.begin(), files.end());
  std::vector<Bytes> seeds;
  for (const auto& file : files) seeds.push_back(readFile(file));
  return seeds;
}

// The value of one dictionary line (`name="value"` or `"value"`, with \\, \" and \xAB
// escapes); nothing for blank lines and comments.
std::optional<Bytes> dictionaryToken(std::string_view line, std::size_t number) {
  const auto start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
  const auto open = line.find('"');
  const auto close = line.rfind('"');
  const auto bad = [&](const char* what) { fail("dictionary line " + std::to_string(number) + ": " + what); };
  if (open == std::string_view::npos || close == open) bad("no quoted value");
  Bytes token;
  for (std::size_t i = open + 1; i < close; ++i) {
    std::uint8_t byte = std::uint8_t(line[i]);
    if (line[i] == '\\') {
      if (i + 1 < close && (line[i + 1] == '\\' || line[i + 1] == '"')) {
        byte = std::uint8_t(line[++i]);
      } else if (i + 3 < close && line[i + 1] == 'x' &&
                 std::from_chars(&line[i + 2], &line[i + 4], byte, 16).ptr == &line[i + 4]) {
        i += 3;
      } else {
        bad("bad escape");
      }
    }
    token.push_back(byte);
  }
  return token;
}

std::vector<Bytes> readDictionary(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path.string());
  std::vector<Bytes> tokens;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    if (auto token = dictionaryToken(line, ++number)) tokens.push_back(std::move(*token));
  }
  return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) fail("usage: " + std::string(argv[0]) + " --seeds FOLDER [--dict FILE] | FILE...");
  if (args[0] != "--seeds") {
    for (const auto file : args) run(readFile(file));
    return 0;
  }
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--dict")) {
    fail("usage: " + std::string(argv[0]) + " --seeds FOLDER [--dict FILE]");
  }
  const std::vector<Bytes> seeds = readSeeds(args[1]);
  const std::vector<Bytes> tokens = args.size() == 4 ? readDictionary(args[3]) : std::vector<Bytes>{};

  std::size_t inputs = 0;
  const auto feed = [&](const Bytes& input) {
    run(input);
    ++inputs;
  };
  for (const Bytes& seed : seeds) {
    feed(seed);
    // Every truncation, and every byte set to the values that most often break length
    // logic, or to the seed's first byte (a format's marker, such as a sync byte or "/").
    for (std::size_t n = 0; n < seed.size(); ++n) feed(Bytes(seed.begin(), seed.begin() + std::ptrdiff_t(n)));
    for (std::size_t i = 0; i < seed.size(); ++i) {
      const std::uint8_t values[] = {
          0x00, 0x01, seed[0], 0x7f, 0x80, 0xff, std::uint8_t(seed[i] ^ 1), std::uint8_t(seed[i] + 1)};
      for (const std::uint8_t value : values) {
        Bytes mutated = seed;
        mutated[i] = value;
        feed(mutated);
      }
    }
    // Every token put in at every place, and over every byte.
    for (const Bytes& token : tokens) {
      for (std::size_t i = 0; i <= seed.size(); ++i) {
        Bytes inserted = seed;
        inserted.insert(inserted.begin() + std::ptrdiff_t(i), token.begin(), token.end());
        feed(inserted);
        if (i == seed.size()) break;
        Bytes replaced = seed;
        replaced.erase(replaced.begin() + std::ptrdiff_t(i));
        replaced.insert(replaced.begin() + std::ptrdiff_t(i), token.begin(), token.end());
        feed(replaced);
      }
    }
    for (const Bytes& other : seeds) {
      Bytes joined = seed;
      joined.insert(joined.end(), other.begin(), other.end());
      feed(joined);
    }
  }
  // Random multi-byte damage, the same every run.
  std::mt19937 random(20240611);
  for (int round = 0; round < 50000; ++round) {
    Bytes mutated = seeds[random() % seeds.size()];
    for (int edits = 1 + int(random() % 4); edits > 0; --edits) {
      switch (random() % (tokens.empty() ? 3 : 4)) {
        case 0:
          if (!mutated.empty()) mutated[random() % mutated.size()] = std::uint8_t(random());
          break;
        case 1:
          mutated.insert(mutated.begin() + std::ptrdiff_t(random() % (mutated.size() + 1)), std::uint8_t(random()));
          break;
        case 2:
          if (mutated.size() > 1) mutated.erase(mutated.begin() + std::ptrdiff_t(random() % mutated.size()));
          break;
        case 3: {
          const Bytes& token = tokens[random() % tokens.size()];
          mutated.insert(mutated.begin() + std::ptrdiff_t(random() % (mutated.size() + 1)), token.begin(), token.end());
          break;
        }
      }
    }
    feed(mutated);
  }
  std::printf("fuzz seeds: %zu inputs, no failure\n", inputs);
  return 0;
}
