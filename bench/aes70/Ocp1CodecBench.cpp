// The codec work of one name probe: encode the GetDeviceName command, decode the answer.

#include <benchmark/benchmark.h>

#include "platform/aes70/Ocp1Codec.h"

namespace {

using namespace aes70;

// Each iteration builds a command with a fresh handle and encodes it as a one-command PDU.
// DoNotOptimize keeps the encoding from being dropped.
void EncodeGetDeviceName(benchmark::State& state) {
  std::uint32_t handle = 0;
  for (auto _ : state) {
    // Preincrementing makes the first handle 1.
    const Command command{++handle, kDeviceManagerONo, kGetDeviceNameLevel, kGetDeviceNameIndex, 0, {}};
    Bytes pdu = encodeCommands({&command, 1}, true);
    benchmark::DoNotOptimize(pdu.data());
  }
}
BENCHMARK(EncodeGetDeviceName);

void DecodeDeviceNameResponse(benchmark::State& state) {
  // The response is encoded once, before the loop, so only decoding is timed.
  Response response{42, std::uint8_t(Status::OK), 1, {}};
  appendString(response.parameters, "Bühne Links ✓ — Stagebox 3");
  const Bytes pdu = encodeResponses({&response, 1});
  for (auto _ : state) {
    // The fixed-size header is decoded on its own first, and the rest of the PDU is passed as the
    // body.
    const PduHeader header = decodeHeader(std::span(pdu).first(kPduHeaderSize));
    const Pdu decoded = decodePduBody(header, std::span(pdu).subspan(kPduHeaderSize));
    // readString moves the offset forward, so it restarts at 0 each iteration because the name is
    // the only parameter.
    std::size_t offset = 0;
    std::string name = readString(decoded.responses.front().parameters, offset);
    benchmark::DoNotOptimize(name.data());
  }
}
BENCHMARK(DecodeDeviceNameResponse);

}  // namespace
