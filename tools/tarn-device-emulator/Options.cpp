/*
 * Turns the emulator's arguments into one DeviceConfig per `--device`, where every later option
 * adds to or changes the device named most recently. Every option takes exactly one value, read in
 * pairs from argv. Numbers go through a bounds-checked parser, and behaviour names become enum
 * values, with `status:` and `slow:` also carrying a number. Any bad input throws UsageError with
 * a message naming the offending text.
 */
#include "tools/tarn-device-emulator/Options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "platform/foundation/UTF8.h"

namespace emulator {

const char* const kUsage =
    "usage: tarn-device-emulator --device NAME [options] [--device NAME [options]]...\n"
    "options apply to the device named before them:\n"
    "  --port N          TCP port (default 0: any free port)\n"
    "  --address A       listening address (default 127.0.0.1)\n"
    "  --behaviour B     normal | empty-name | status:N | silent | close | garbage | slow:MS\n"
    "  --publish TYPE    announce through Avahi as _oca._tcp or _oca._udp (repeatable)\n"
    "  --txt KEY=VALUE   TXT record entry for published types (repeatable)\n"
    "stdin commands: txt INDEX KEY=VALUE... | withdraw INDEX | publish INDEX | quit\n";

namespace {

template <typename T>
T parseNumber(std::string_view text, T max, const std::string& what) {
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars into an unsigned type rejects "-1" and "+8080", the end check rejects "80x", and
  // the max check rejects values such as "70000" for a port; the cast happens only after these
  // checks, so it never truncates.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    throw UsageError("bad " + what + ": '" + std::string(text) + "'");
  }
  return static_cast<T>(value);
}

void parseBehaviour(std::string_view text, DeviceConfig& device) {
  // substr clamps when the text is shorter than the prefix, so "slow" does not match "slow:";
  // "status:" with nothing after it yields an empty view, which parseNumber rejects.
  const auto argument = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    return text.substr(prefix.size());
  };
  if (text == "normal") {
    device.behaviour = Behaviour::Normal;
  } else if (text == "empty-name") {
    device.behaviour = Behaviour::EmptyName;
  } else if (text == "silent") {
    device.behaviour = Behaviour::Silent;
  } else if (text == "close") {
    device.behaviour = Behaviour::Close;
  } else if (text == "garbage") {
    device.behaviour = Behaviour::Garbage;
  } else if (auto status = argument("status:")) {
    device.behaviour = Behaviour::Status;
    device.status = parseNumber<std::uint8_t>(*status, 255, "status");
  } else if (auto ms = argument("slow:")) {
    device.behaviour = Behaviour::Slow;
    // The cap of 3,600,000 ms is one hour.
    device.delay = std::chrono::milliseconds(parseNumber<std::uint32_t>(*ms, 3'600'000, "delay"));
  } else {
    throw UsageError("unknown behaviour '" + std::string(text) + "'");
  }
}

}  // namespace

std::vector<DeviceConfig> parseCommandLine(int argc, char** argv) {
  std::vector<DeviceConfig> devices;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // The check runs before the value is read, so an option left last with no value throws, even
    // when it is `--device`.
    if (i + 1 >= argc) throw UsageError("missing value after " + std::string(option));
    const std::string_view value = argv[++i];
    if (option == "--device") {
      // The name goes on the wire as an OcaString and into DNS-SD as a service name.
      if (value.empty() || !tarn::isValidUTF8(value)) throw UsageError("device name must be non-empty UTF-8");
      // It is also a field of our tab-separated output lines.
      if (value.find_first_of("\t\r\n") != std::string_view::npos) {
        throw UsageError("device name must not contain tabs or line breaks");
      }
      // The other fields keep the defaults DeviceConfig gives them until later options change
      // them.
      devices.emplace_back().name = value;
      continue;
    }
    // There is no device yet for this option to apply to.
    if (devices.empty()) throw UsageError(std::string(option) + " before the first --device");
    DeviceConfig& device = devices.back();
    if (option == "--port") {
      device.port = parseNumber<std::uint16_t>(value, 65535, "port");
    } else if (option == "--address") {
      device.address = value;
    } else if (option == "--behaviour") {
      parseBehaviour(value, device);
    } else if (option == "--publish") {
      if (value != "_oca._tcp" && value != "_oca._udp")
        throw UsageError("unknown service type '" + std::string(value) + "'");
      device.publishTypes.emplace_back(value);
    } else if (option == "--txt") {
      // Only a non-empty key is required: "KEY" with no '=' is accepted, while "" and "=v" are
      // rejected.
      if (value.empty() || value.front() == '=')
        throw UsageError("TXT entry needs a key: '" + std::string(value) + "'");
      device.txt.emplace_back(value);
    } else {
      throw UsageError("unknown option " + std::string(option));
    }
  }
  // An empty argument list, or one made only of rejected options, never reaches this point with
  // devices; at least one device is required.
  if (devices.empty()) throw UsageError("no --device given");
  return devices;
}

}  // namespace emulator
