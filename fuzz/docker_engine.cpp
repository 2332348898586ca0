// The Engine client on everything an Engine can answer: the HTTP reply
// (status line, headers, chunked or sized body) and the JSON records of
// each call, and a hijacked connection's first bytes. A fake Engine on a
// Unix socket answers the version query properly and then sends the input
// as the reply to the call the first byte chooses, and hangs up.
#include "core/json.h"
#include "providers/docker/client.h"
#include "providers/docker/provider.h"
#include "reply_server.h"
#include "support.h"

namespace {

using halvo::fuzz::AsText;
namespace docker = halvo::docker;

constexpr std::string_view kVersionReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
    R"({"Version":"24.0.7","ApiVersion":"1.43"})";

template <class T>
void CheckEncodes(const T& record) {
  auto text = halvo::json::Encode(record);
  FUZZ_CHECK(text.has_value());
  auto back = halvo::json::Decode<T>(*text);
  FUZZ_CHECK(back.has_value());
  auto again = halvo::json::Encode(*back);
  FUZZ_CHECK(again && *again == *text);
}

void Drain(docker::Hijacked& h, const halvo::Context& ctx) {
  char buf[4096];
  while (h.Read(ctx, buf)) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static halvo::fuzz::ReplyServer engine(/*unix_socket=*/true);
  if (size < 1) return 0;
  const int call = data[0] % 14;
  engine.SetHandler([reply = std::string(AsText(data + 1, size - 1)), call](const std::string& request) {
    // The version query that every client starts with gets a proper
    // answer, unless it is the call under test.
    if (call != 0 && request.starts_with("GET /version ")) {
      return halvo::fuzz::Answer{std::string(kVersionReply), true};
    }
    return halvo::fuzz::Answer{reply, false};
  });

  const halvo::Context ctx = halvo::Context::Background();
  docker::Client client(engine.Path());
  switch (call) {
    case 0: (void)client.Ping(ctx); break;
    case 1:
      if (auto r = client.ListContainers(ctx, true)) {
        for (const auto& c : *r) CheckEncodes(c);
      }
      break;
    case 2:
      if (auto r = client.InspectContainer(ctx, "c1")) {
        CheckEncodes(*r);
        (void)docker::StatusFromDetail(*r);
        (void)docker::FileRootsFromMounts(r->mounts);
      }
      break;
    case 3:
      if (auto r = client.Stats(ctx, "c1")) {
        CheckEncodes(*r);
        (void)docker::MetricsFromStats(*r);
      }
      break;
    case 4:
      if (auto r = client.ListImages(ctx)) {
        for (const auto& i : *r) CheckEncodes(i);
      }
      break;
    case 5:
      if (auto r = client.ListVolumes(ctx)) {
        for (const auto& v : *r) CheckEncodes(v);
      }
      break;
    case 6:
      if (auto r = client.ListNetworks(ctx)) {
        for (const auto& n : *r) CheckEncodes(n);
      }
      break;
    case 7:
      if (auto r = client.GetDiskUsage(ctx)) CheckEncodes(*r);
      break;
    case 8:
      (void)client.PullImage(ctx, "busybox:latest", [](const halvo::json::RawJson& progress) {
        FUZZ_CHECK(halvo::json::Compact(progress.text).has_value());
      });
      break;
    case 9:
      if (auto r = client.PruneImages(ctx)) CheckEncodes(*r);
      break;
    case 10: (void)client.CreateExec(ctx, "c1", docker::ExecCreate{.cmd = {"true"}}); break;
    case 11:
      if (auto h = client.StartExec(ctx, "e1", false)) Drain(**h, ctx);
      break;
    case 12:
      if (auto h = client.Attach(ctx, "c1")) Drain(**h, ctx);
      break;
    case 13: (void)client.ExecExitCode(ctx, "e1"); break;
  }
  return 0;
}
