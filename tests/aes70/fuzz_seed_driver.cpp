// Runs the fuzz target without libFuzzer: over fixed seeds and deterministic mutations
// of them, or over the files named on the command line (to replay a fuzzer finding).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

const std::vector<Bytes> kSeeds = {
    // GetDeviceName to object 1, handle 0x2a, response required.
    {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1a, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00,
     0x00, 0x2a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00},
    // Its response carrying "Dev".
    {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00,
     0x00, 0x2a, 0x00, 0x01, 0x00, 0x03, 0x44, 0x65, 0x76},
    // Keep-alives: 5 s and 1500 ms.
    {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0b, 0x04, 0x00, 0x01, 0x00, 0x05},
    {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0d, 0x04, 0x00, 0x01, 0x00, 0x00, 0x05, 0xdc},
    // Two notifications.
    {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x15, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0xde, 0xad,
     0xbe, 0xef, 0x00, 0x00, 0x00, 0x04},
    // Two responses, the second with a non-ASCII string.
    {0x3b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00,
     0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02,
     0xc3, 0xa4, 0xe2, 0x82, 0xac},
    // A bare OcaString "ä€".
    {0x00, 0x02, 0xc3, 0xa4, 0xe2, 0x82, 0xac},
};

Bytes readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) run(readFile(argv[i]));
    return 0;
  }
  std::size_t inputs = 0;
  const auto feed = [&](const Bytes& input) {
    run(input);
    ++inputs;
  };
  for (const Bytes& seed : kSeeds) {
    feed(seed);
    // Every truncation, and every byte set to the values that most often break length logic.
    for (std::size_t n = 0; n < seed.size(); ++n) feed(Bytes(seed.begin(), seed.begin() + std::ptrdiff_t(n)));
    for (std::size_t i = 0; i < seed.size(); ++i) {
      const std::uint8_t values[] = {0x00, 0x01, 0x3b, 0x7f, 0x80, 0xff, std::uint8_t(seed[i] ^ 1), std::uint8_t(seed[i] + 1)};
      for (const std::uint8_t value : values) {
        Bytes mutated = seed;
        mutated[i] = value;
        feed(mutated);
      }
    }
    for (const Bytes& other : kSeeds) {
      Bytes joined = seed;
      joined.insert(joined.end(), other.begin(), other.end());
      feed(joined);
    }
  }
  // Random multi-byte damage, the same every run.
  std::mt19937 random(20240611);
  for (int round = 0; round < 50000; ++round) {
    Bytes mutated = kSeeds[random() % kSeeds.size()];
    for (int edits = 1 + int(random() % 4); edits > 0; --edits) {
      switch (random() % 3) {
        case 0:
          mutated[random() % mutated.size()] = std::uint8_t(random());
          break;
        case 1:
          mutated.insert(mutated.begin() + std::ptrdiff_t(random() % (mutated.size() + 1)), std::uint8_t(random()));
          break;
        case 2:
          if (mutated.size() > 1) mutated.erase(mutated.begin() + std::ptrdiff_t(random() % mutated.size()));
          break;
      }
    }
    feed(mutated);
  }
  std::printf("fuzz seeds: %zu inputs, no failure\n", inputs);
  return 0;
}
