// Envelope codec throughput: the bulk path (stream data frames as a console,
// a download or an upload moves them) and the small request/response pair
// every call makes.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/envelope.h"
#include "protocol/fs_records.h"
#include "protocol/methods.h"
#include "protocol/runtime_records.h"

namespace halvo::protocol {
namespace {

constexpr std::size_t kFrameBytes = 256 * 1024;

Envelope DataFrame() {
  Envelope env;
  env.type = kTypeStream;
  env.id = "7f3c2a9e-5b1d-4c8e-9a6f-2d4b8e1c3a57";
  env.op = kOpData;
  env.data.data.resize(kFrameBytes);
  unsigned x = 2463534242u;
  for (auto& c : env.data.data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return env;
}

void BmEncodeDataFrame(benchmark::State& state) {
  const Envelope env = DataFrame();
  for (auto _ : state) {
    std::string text = EncodeEnvelope(env);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BmEncodeDataFrame);

void BmDecodeDataFrame(benchmark::State& state) {
  const std::string text = EncodeEnvelope(DataFrame());
  for (auto _ : state) {
    auto env = DecodeEnvelope(text);
    if (!env || env->data.data.size() != kFrameBytes) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BmDecodeDataFrame);

Envelope SmallRequest() {
  Envelope req;
  req.type = kTypeReq;
  req.id = "req-000123";
  req.method = std::string(kMethodFSList);
  req.payload = *json::EncodeRaw(FSListParams{.path = "/srv/app/data", .show_hidden = true});
  req.roots = {FileRoot{.ref = "app", .label = "App", .path = "/srv/app", .protect = {}}};
  return req;
}

FSListResult SmallResult() {
  FSListResult result{.path = "/srv/app/data", .entries = {}};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "file" + std::to_string(i);
    result.entries.push_back(FSEntry{.name = name,
                                     .path = "/srv/app/data/" + name,
                                     .size = 1024 * i,
                                     .mode = "-rw-r--r--",
                                     .mod_time = Time::FromUnix(1700000000 + i, 0),
                                     .is_dir = false,
                                     .is_symlink = false});
  }
  return result;
}

// The envelopes alone: a request and its response, each encoded by one side
// and decoded by the other. Items are envelopes.
void BmRequestResponseEnvelopes(benchmark::State& state) {
  const Envelope req = SmallRequest();
  Envelope resp;
  resp.type = kTypeResp;
  resp.id = req.id;
  resp.payload = *json::EncodeRaw(SmallResult());
  for (auto _ : state) {
    auto in = DecodeEnvelope(EncodeEnvelope(req));
    auto out = DecodeEnvelope(EncodeEnvelope(resp));
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BmRequestResponseEnvelopes);

// A whole call through the codec as the agent makes it: decode the request
// and its params, encode the result and the response (and the control
// plane's halves of the same pair). Items are calls.
void BmCallThroughCodec(benchmark::State& state) {
  const Envelope req = SmallRequest();
  const FSListResult result = SmallResult();
  for (auto _ : state) {
    auto in = DecodeEnvelope(EncodeEnvelope(req));
    auto params = Decode<FSListParams>(in->payload);
    benchmark::DoNotOptimize(params);
    auto resp = Marshal(kTypeResp, in->id, result);
    auto out = DecodeEnvelope(EncodeEnvelope(*resp));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmCallThroughCodec);

}  // namespace
}  // namespace halvo::protocol

BENCHMARK_MAIN();
