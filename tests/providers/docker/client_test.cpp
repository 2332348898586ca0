// The Engine client against a fake Engine on a Unix socket: version
// negotiation, the exact request targets, error replies, bounds, the pool,
// cancellation, pulls and upgraded connections.
#include "providers/docker/client.h"

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/eof.h"
#include "core/line_splitter.h"
#include "platform/fd.h"
#include "providers/docker/fake_engine.h"
#include "providers/docker/provider.h"
#include "runtime/errors.h"
#include "support/matchers.h"
#include "support/parked_log.h"

namespace halvo::docker {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EngineReply;
using testing::EngineRequest;
using testing::FakeEngine;
using ::testing::HasSubstr;
using testing::HttpReply;
using ::testing::StartsWith;

// The version reply used wherever the version itself is not under test; it is the reason the
// expected targets below start with /v1.47/.
const char* k_version147 = R"({"Version":"27.1.0","ApiVersion":"1.47"})";

// Answers /version with version and every other request with 200 and body.
FakeEngine::Handler EngineWith(std::string version, std::string body = "{}") {
  // Captured by copy, because the handler lives on in the FakeEngine after this function and its
  // parameters are gone.
  return [=](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, version)};
    return {HttpReply(200, body)};
  };
}

TEST(ClientVersion, PrefixIsTheEngineAPIVersionOrTheFallback) {
  // The first reply has no ApiVersion, so the client falls back to 1.44; the second names 1.47 and
  // is followed.
  struct Case {
    const char* version_reply;
    const char* prefix;
  } cases[] = {
      {R"({"Version":"24.0.7"})", "/v1.44/"},
      {k_version147, "/v1.47/"},
  };
  for (const auto& c : cases) {
    FakeEngine engine(EngineWith(c.version_reply, "[]"));
    Client client(engine.Path());
    ASSERT_THAT(client.ListContainers(Context::Background(), false), IsOk());
    ASSERT_THAT(client.ListContainers(Context::Background(), false), IsOk());
    // Negotiated once; the version endpoint itself carries no prefix.
    auto targets = engine.Targets();
    // One version query and two lists. A fourth target would mean that the second list negotiated
    // again. The check is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(targets.size(), 3u) << c.version_reply;
    EXPECT_EQ(targets[0], "/version");
    EXPECT_THAT(targets[1], StartsWith(c.prefix));
    EXPECT_THAT(targets[2], StartsWith(c.prefix));
  }
}

TEST(ClientVersion, PingAsksAgainAndLaterRequestsUseTheNewVersion) {
  FakeEngine engine(EngineWith(R"({"Version":"24.0.7","ApiVersion":"1.43"})", "[]"));
  Client client(engine.Path());
  auto v = client.Ping(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(*v, "24.0.7");
  // The Engine is upgraded under the agent.
  engine.SetHandler(EngineWith(k_version147, "[]"));
  ASSERT_THAT(client.ListContainers(Context::Background(), true), IsOk());
  EXPECT_THAT(engine.Targets().back(), StartsWith("/v1.43/"));
  v = client.Ping(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(*v, "27.1.0");
  ASSERT_THAT(client.ListContainers(Context::Background(), true), IsOk());
  EXPECT_EQ(engine.Targets().back(), "/v1.47/containers/json?all=1");
  // A ping that fails leaves no version behind: the next request asks.
  engine.SetHandler([](const EngineRequest&) { return EngineReply{HttpReply(500, "{}")}; });
  EXPECT_THAT(client.Ping(Context::Background()), IsError(::testing::_));
  engine.SetHandler(EngineWith(R"({"Version":"28.0.0","ApiVersion":"1.48"})", "[]"));
  ASSERT_THAT(client.ListContainers(Context::Background(), true), IsOk());
  const auto targets = engine.Targets();
  EXPECT_THAT(std::vector<std::string>(targets.end() - 2, targets.end()),
              ElementsAre("/version", "/v1.48/containers/json?all=1"));
}

TEST(ClientVersion, VersionFailures) {
  struct Case {
    EngineReply reply;
    const char* message;
  } cases[] = {
      {{HttpReply(500, R"({"message":"boom"})")}, "docker api 500: version query failed"},
      {{HttpReply(200, "not json")}, "docker: parse version: "},
  };
  for (const auto& c : cases) {
    // The same bad reply answers every request, whatever its target, so the version query is the
    // first thing to fail.
    FakeEngine engine([&](const EngineRequest&) { return c.reply; });
    Client client(engine.Path());
    EXPECT_THAT(client.ListContainers(Context::Background(), true), IsError(StartsWith(c.message)));
    // A failed negotiation is not cached: the next request asks again.
    (void)client.ListContainers(Context::Background(), true);
    // No container request appears: when negotiation fails, the call ends there and the list is
    // never sent.
    EXPECT_EQ(engine.Targets(), (std::vector<std::string>{"/version", "/version"}));
  }
}

TEST(ClientRequests, TargetsAndQueries) {
  using Op = std::function<Result<void>(Client&)>;
  const Context ctx = Context::Background();
  // Drops the value of a result and keeps its error, so that operations with different return
  // types fit the one Op signature.
  auto void_of = [](auto r) -> Result<void> {
    if (!r) return Fail(r.error());
    return Ok();
  };
  // Timeouts are cut to whole seconds, so 1500ms gives t=1 and 500ms gives t=0, while a duration
  // of zero leaves t out. A log tail of 0 is left out in the same way.
  struct Case {
    const char* name;
    // For pulls, only a colon after the last slash starts a tag: registry.local:5000/app keeps its
    // port in the name and gets tag=latest, while app: ends in an empty tag and sends none.
    Op op;
    const char* method;
    // Compared exactly, so the order and escaping of the query matter. Keys are sorted, whatever
    // the order of the arguments: a resize to 120 by 40 sends h=40&w=120. A space becomes %20 in
    // the path but a plus sign in the query.
    const char* target;
  } cases[] = {
      {"stop 1.5 s", [&](Client& c) { return c.StopContainer(ctx, "web", 1500ms); }, "POST",
       "/v1.47/containers/web/stop?t=1"},
      {"stop 0.5 s", [&](Client& c) { return c.StopContainer(ctx, "web", 500ms); }, "POST",
       "/v1.47/containers/web/stop?t=0"},
      {"stop without timeout", [&](Client& c) { return c.StopContainer(ctx, "web", 0s); }, "POST",
       "/v1.47/containers/web/stop"},
      {"restart 10 s", [&](Client& c) { return c.RestartContainer(ctx, "web", 10s); }, "POST",
       "/v1.47/containers/web/restart?t=10"},
      {"kill with signal", [&](Client& c) { return c.KillContainer(ctx, "web", "SIGHUP"); }, "POST",
       "/v1.47/containers/web/kill?signal=SIGHUP"},
      {"kill without signal", [&](Client& c) { return c.KillContainer(ctx, "web", ""); }, "POST",
       "/v1.47/containers/web/kill"},
      {"remove forced with volumes", [&](Client& c) { return c.RemoveContainer(ctx, "web", true, true); }, "DELETE",
       "/v1.47/containers/web?force=1&v=1"},
      {"name with a slash", [&](Client& c) { return void_of(c.InspectContainer(ctx, "a/b c")); }, "GET",
       "/v1.47/containers/a%2Fb%20c/json"},
      {"logs, all options", [&](Client& c) { return void_of(c.Logs(ctx, "web", true, 100, true)); }, "GET",
       "/v1.47/containers/web/logs?follow=1&stderr=1&stdout=1&tail=100&timestamps=1"},
      {"logs, tail 0", [&](Client& c) { return void_of(c.Logs(ctx, "web", false, 0, false)); }, "GET",
       "/v1.47/containers/web/logs?stderr=1&stdout=1"},
      {"stats", [&](Client& c) { return void_of(c.Stats(ctx, "web")); }, "GET", "/v1.47/containers/web/stats?stream=0"},
      {"create with a name", [&](Client& c) { return void_of(c.CreateContainer(ctx, "my app", "{}")); }, "POST",
       "/v1.47/containers/create?name=my+app"},
      {"resize", [&](Client& c) { return c.ResizeExec(ctx, "e1", 120, 40); }, "POST",
       "/v1.47/exec/e1/resize?h=40&w=120"},
      {"pull with a registry port", [&](Client& c) { return c.PullImage(ctx, "registry.local:5000/app:2"); }, "POST",
       "/v1.47/images/create?fromImage=registry.local%3A5000%2Fapp&tag=2"},
      {"pull without a tag", [&](Client& c) { return c.PullImage(ctx, "registry.local:5000/app"); }, "POST",
       "/v1.47/images/create?fromImage=registry.local%3A5000%2Fapp&tag=latest"},
      {"pull ending in a colon", [&](Client& c) { return c.PullImage(ctx, "app:"); }, "POST",
       "/v1.47/images/create?fromImage=app"},
      {"image list", [&](Client& c) { return void_of(c.ListImages(ctx)); }, "GET", "/v1.47/images/json?all=0"},
      {"image remove", [&](Client& c) { return c.RemoveImage(ctx, "busybox:1", true); }, "DELETE",
       "/v1.47/images/busybox%3A1?force=1"},
      {"volume remove", [&](Client& c) { return c.RemoveVolume(ctx, "data", false); }, "DELETE", "/v1.47/volumes/data"},
      {"network prune", [&](Client& c) { return void_of(c.PruneNetworks(ctx)); }, "POST", "/v1.47/networks/prune"},
  };
  for (const auto& c : cases) {
    // Replies that every operation above can read: an empty object or list.
    FakeEngine engine([](const EngineRequest& r) -> EngineReply {
      if (r.target == "/version") return {HttpReply(200, k_version147)};
      if (r.target.find("/images/json") != std::string::npos) return {HttpReply(200, "[]")};
      // Both parts are tested because a pull also goes to a target with /create in it,
      // /images/create. That one must get the plain empty object below, which a pull reads as
      // progress without an error.
      if (r.target.find("/create") != std::string::npos && r.target.find("/containers/") != std::string::npos) {
        return {HttpReply(201, R"({"Id":"abc"})")};
      }
      return {HttpReply(200, "{}")};
    });
    Client client(engine.Path());
    EXPECT_THAT(c.op(client), IsOk()) << c.name;
    auto reqs = engine.Requests();
    // A new client is made for each case, so request 0 is the version query and request 1 is the
    // operation.
    ASSERT_EQ(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].method, c.method) << c.name;
    EXPECT_EQ(reqs[1].target, c.target) << c.name;
  }
}

TEST(ClientRequests, BodiesAndContentType) {
  FakeEngine engine(EngineWith(k_version147));
  Client client(engine.Path());
  const Context ctx = Context::Background();
  // The empty driver is replaced before sending: volumes get local and the network below gets
  // bridge, as the expected bodies show.
  ASSERT_THAT(client.CreateVolume(ctx, "data", "", {{"tier", "db"}}), IsOk());
  ASSERT_THAT(client.CreateNetwork(ctx, "net", "", true), IsOk());
  ASSERT_THAT(client.StartContainer(ctx, "web"), IsOk());
  auto reqs = engine.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, R"({"Name":"data","Driver":"local","Labels":{"tier":"db"}})");
  EXPECT_THAT(reqs[1].head, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(reqs[2].body, R"({"Name":"net","Driver":"bridge","Internal":true})");
  // Without a body there is no content type either.
  EXPECT_EQ(reqs[3].body, "");
  EXPECT_THAT(reqs[3].head, ::testing::Not(HasSubstr("Content-Type")));
}

TEST(ClientErrors, EngineRefusalsAndTheirRuntimeMeaning) {
  // A null text means that the call succeeds. Otherwise text is the client's own message, and
  // sentinel and wrapped_text are what Wrap turns the error into. With no sentinel, as for 500,
  // the message stays the same.
  struct Case {
    int status;
    const char* body;
    const char* text;
    std::optional<Error> sentinel;
    const char* wrapped_text;
  } cases[] = {
      {404, R"({"message":"No such container: web"})", "docker api 404: No such container: web", runtime::kErrNotFound,
       "runtime: not found: No such container: web"},
      {409, R"({"message":"name in use"})", "docker api 409: name in use", runtime::kErrAlreadyExists,
       "runtime: already exists: name in use"},
      {500, "oops, not json", "docker api 500: ", std::nullopt, "docker api 500: "},
      {304, "", nullptr, std::nullopt, nullptr},  // not modified: already running
  };
  for (const auto& c : cases) {
    FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
      if (r.target == "/version") return {HttpReply(200, k_version147)};
      return {HttpReply(c.status, c.body)};
    });
    Client client(engine.Path());
    auto r = client.StartContainer(Context::Background(), "web");
    if (!c.text) {
      EXPECT_THAT(r, IsOk()) << c.status;
      continue;
    }
    ASSERT_THAT(r, IsError(std::string(c.text))) << c.status;
    // The status can be taken from the error itself, so a caller need not parse the message for
    // it.
    auto info = FindApiError(r.error());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, static_cast<unsigned>(c.status));
    Error wrapped = Wrap(r.error());
    EXPECT_EQ(wrapped.Message(), c.wrapped_text);
    if (c.sentinel) {
      EXPECT_THAT(wrapped, ErrorIs(*c.sentinel));
    }
  }
  // Errors that are not Engine refusals pass Wrap unchanged.
  Error plain("docker: dial: refused");
  EXPECT_TRUE(Wrap(plain).SameAs(plain));
}

TEST(ClientErrors, ErrorBodyIsReadToABound) {
  // A refusal with a huge body: only the first 4096 bytes are looked at,
  // and the message key beyond them is never seen.
  std::string body = R"({"pad":")" + std::string(8192, 'x') + R"(","message":"late"})";
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    return {HttpReply(400, body)};
  });
  Client client(engine.Path());
  // The cut falls inside the pad string, since the message key starts only after more than 8200
  // bytes. What is left is not complete JSON, so the text after the status is empty, as with any
  // body that does not parse here.
  EXPECT_THAT(client.StartContainer(Context::Background(), "web"), IsError("docker api 400: "));
}

TEST(ClientBounds, InspectRawIsCutAt2MiB) {
  // 3 MiB of content, well over the limit, so the reply has to be cut.
  std::string big = R"({"Id":")" + std::string(3 << 20, 'a') + R"("})";
  FakeEngine engine(EngineWith(k_version147, big));
  Client client(engine.Path());
  auto raw = client.InspectRaw(Context::Background(), "web");
  ASSERT_THAT(raw, IsOk());
  // Going over the limit is not an error: the call succeeds with the first part of the body.
  // Callers must expect that a result of exactly this size may be JSON that stops in the middle.
  EXPECT_EQ(raw->size(), kMaxInspectBytes);
  EXPECT_EQ(raw->substr(0, 7), R"({"Id":")");
}

TEST(ClientPool, ConnectionsAreReusedAndAtMostFourKeptIdle) {
  FakeEngine engine(EngineWith(k_version147, "[]"));
  Client client(engine.Path());
  const Context ctx = Context::Background();
  // The version query and all twenty lists run one after the other, so a single connection serves
  // them all.
  for (int i = 0; i < 20; ++i) ASSERT_THAT(client.ListContainers(ctx, true), IsOk());
  EXPECT_EQ(engine.Accepted(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);

  // Six replies held open at once need six connections; four stay idle.
  std::vector<std::unique_ptr<ReplyBody>> open;
  for (int i = 0; i < 6; ++i) {
    auto body = client.Logs(ctx, "web", false, 0, false);
    ASSERT_THAT(body, IsOk());
    open.push_back(std::move(*body));
  }
  // Each body is read to its end before it is dropped, so its connection has no unread bytes left
  // and can serve another request. Of the six, four are kept and two are let go.
  for (auto& b : open) ASSERT_THAT(ReadAll(ctx, *b, 1 << 20), IsOk());
  open.clear();
  EXPECT_EQ(engine.Accepted(), 6);
  EXPECT_EQ(client.IdleConnections(), 4u);
}

TEST(ClientPool, ConnectionDroppedByTheEngineIsReplacedOnce) {
  // The Engine closes every connection after its reply (a restart between
  // two requests looks the same): the next request dials afresh.
  FakeEngine engine([](const EngineRequest& r) -> EngineReply {
    // The version reply leaves its connection open; only the list replies below close theirs. Each
    // later list therefore starts after the connection used before it has gone.
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    return {HttpReply(200, "[]"), true};
  });
  Client client(engine.Path());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(client.ListContainers(Context::Background(), true), IsOk()) << i;
}

TEST(ClientCancel, ContextEndInterruptsACallWaitingForItsReply) {
  FakeEngine engine([](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    // No bytes are sent back, so the call can only return because its context ends.
    return {"", false, true};
  });
  Client client(engine.Path());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = Clock::now();
  auto r = client.InspectContainer(ctx, "web");
  cancel();
  // The timeout is 200ms. The much wider bound keeps the test steady on a slow machine and still
  // catches a call that ignores its context.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_THAT(r, ErrorIs(kErrDeadlineExceeded));
  // The message names the request without the version prefix, so it reads the same whatever
  // version was negotiated.
  EXPECT_THAT(r, IsError(StartsWith("docker: GET /containers/web/json: ")));
}

TEST(ClientUnavailable, NoEngineOnTheSocket) {
  Client client("/nonexistent/docker.sock");
  auto r = client.Ping(Context::Background());
  EXPECT_THAT(r, ErrorIs(runtime::kErrUnavailable));
  // Ping dials for its version query, so a missing socket is reported under that step, with the
  // socket path in the text.
  EXPECT_THAT(r, IsError(StartsWith("docker: version: dial unix /nonexistent/docker.sock: ")));
}

TEST(ClientPull, ProgressErrorsAndBrokenStreams) {
  // The HTTP status is 200 in every case, so a failed pull can be recognised only from the stream.
  // The progress field is the number of objects the callback must have received by the end.
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // null: success
    int progress;
  } cases[] = {
      {"clean",
       R"({"status":"Pulling"} {"status":"Done"})"
       "\n",
       nullptr, 2},
      {"error object", "{\"status\":\"Pulling\"}\r\n{\"error\":\"manifest unknown\"}\r\n",
       "docker: pull app:1: manifest unknown", 1},
      {"cut inside an object", R"({"status":"Pulling"} {"status":"Do)", "docker: pull app:1: ", 1},
      {"not json", R"({"status":"Pulling"} <html>)", "docker: pull app:1: ", 1},
  };
  // The clean body holds two objects on one line, so the stream has to be split by object and not
  // by line. An object with an error key ends the pull and is not passed on as progress. In the
  // broken bodies the first object is still delivered before the failure.
  for (const auto& c : cases) {
    FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
      if (r.target == "/version") return {HttpReply(200, k_version147)};
      return {HttpReply(200, c.body)};
    });
    Client client(engine.Path());
    int progress = 0;
    auto r = client.PullImage(Context::Background(), "app:1", [&](const json::RawJson&) { progress++; });
    if (c.error) {
      EXPECT_THAT(r, IsError(StartsWith(c.error))) << c.name;
    } else {
      EXPECT_THAT(r, IsOk()) << c.name;
    }
    EXPECT_EQ(progress, c.progress) << c.name;
  }
}

TEST(ClientHijack, RequestLinesAndBytesThatCameWithTheReply) {
  // The stream's first frame arrives in the same write as the upgrade
  // reply; it must not be lost.
  const std::string frame = std::string("\x01\0\0\0\0\0\0\x05hello", 13);
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    // The closing flag ends the stream after the frame, which is what lets the read loop below
    // reach end-of-file.
    return {"HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n" + frame, true};
  });
  Client client(engine.Path());
  auto conn = client.StartExec(Context::Background(), "e1", false);
  ASSERT_THAT(conn, IsOk());
  std::string got;
  char buf[64];
  while (true) {
    auto n = (*conn)->Read(Context::Background(), buf);
    if (!n) {
      EXPECT_THAT(n, ErrorIs(kErrEof));
      break;
    }
    got.append(buf, *n);
  }
  // The connection hands over the raw bytes, header included; splitting frames is not its job.
  EXPECT_EQ(got, frame);
  auto reqs = engine.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The whole head is compared, so header order counts too. The length of 28 is that of the JSON
  // body checked below.
  EXPECT_EQ(reqs[1].head,
            "POST /v1.47/exec/e1/start HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n"
            "Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 28");
  EXPECT_EQ(reqs[1].body, R"({"Detach":false,"Tty":false})");
}

TEST(ClientHijack, RefusedUpgradeIsAnEngineError) {
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    // The body is plain text, not JSON. Here it is used as the message as it stands, whereas
    // StartContainer leaves the message empty for such a body.
    return {HttpReply(404, "No such exec instance: e1"), true};
  });
  Client client(engine.Path());
  auto conn = client.StartExec(Context::Background(), "e1", true);
  EXPECT_THAT(conn, IsError("docker api 404: No such exec instance: e1"));
  EXPECT_THAT(Wrap(conn.error()), ErrorIs(runtime::kErrNotFound));
}

// Builds one frame of the Engine's multiplexed log format: the stream number, three zero bytes,
// the payload length as four bytes with the highest first, then the payload.
std::string Frame(char stream, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = stream;
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Each cast keeps the low 8 bits. A payload of 1,200,005 bytes, as in the flood test below,
  // gives 00 12 4F 85 in hexadecimal.
  h[4] = static_cast<char>(n >> 24), h[5] = static_cast<char>(n >> 16), h[6] = static_cast<char>(n >> 8),
  h[7] = static_cast<char>(n);
  return h + payload;
}

// How a test reads a container log: entry by entry, in batches, or as a
// parked follow does (without waiting in the stream).
enum class LogRead { kNext, kBatch, kParked };

// The entries of a container log served as body, read as `how` says.
std::vector<runtime::LogEntry> ReadContainerLogWith(bool tty, const std::string& body, LogRead how) {
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    if (r.target.ends_with("/json")) {
      return {HttpReply(200, std::string(R"({"Id":"c1","Config":{"Tty":)") + (tty ? "true" : "false") + "}}")};
    }
    return {HttpReply(200, body)};
  });
  auto provider = NewProvider(std::make_shared<Client>(engine.Path()));
  auto rt = provider->Get(Context::Background(), runtime::ID("c1"));
  EXPECT_THAT(rt, IsOk());
  if (!rt) return {};
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(Context::Background(), {});
  EXPECT_THAT(logs, IsOk());
  if (!logs) return {};
  std::vector<runtime::LogEntry> entries;
  if (how == LogRead::kParked) {
    EXPECT_TRUE((*logs)->CanPark());
    testsupport::ParkedLogReader reader(**logs);
    EXPECT_TRUE(reader.ReadToEnd(30s));
    EXPECT_THAT(Result<void>(Fail(reader.End().value_or(Error("no end")))), ErrorIs(kErrEof));
    return reader.Entries();
  }
  for (;;) {
    if (how == LogRead::kBatch) {
      auto r = (*logs)->NextBatch(Context::Background(), entries);
      if (!r) {
        EXPECT_THAT(r, ErrorIs(kErrEof));
        return entries;
      }
      continue;
    }
    auto e = (*logs)->Next(Context::Background());
    if (!e) {
      EXPECT_THAT(e, ErrorIs(kErrEof));
      return entries;
    }
    entries.push_back(std::move(*e));
  }
}

// Every way must give the same entries: a batch goes on splitting what one
// read brought, and must never take a frame header for text doing so; a
// parked read does the same without waiting for the connection.
std::vector<runtime::LogEntry> ReadContainerLog(bool tty, const std::string& body) {
  auto one_by_one = ReadContainerLogWith(tty, body, LogRead::kNext);
  for (LogRead how : {LogRead::kBatch, LogRead::kParked}) {
    auto other = ReadContainerLogWith(tty, body, how);
    EXPECT_EQ(other.size(), one_by_one.size()) << int(how);
    for (std::size_t i = 0; i < std::min(other.size(), one_by_one.size()); ++i) {
      EXPECT_EQ(other[i].source.str() + ":" + other[i].line.data,
                one_by_one[i].source.str() + ":" + one_by_one[i].line.data)
          << int(how) << " " << i;
    }
  }
  return one_by_one;
}

TEST(ContainerLogs, MultiplexedEntriesKeepTheirSourceAndFrameBounds) {
  // A line the Engine split over two frames (no newline at the first
  // frame's end) must not swallow the second frame's header.
  const std::string body = Frame(1, "2024-05-01T10:00:00.123456789Z hello\r\n") + Frame(2, "oops\n") +
                           Frame(1, "long-") + Frame(1, "tail\n") + Frame(1, "");
  const auto entries = ReadContainerLog(false, body);
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.source.str() + ":" + e.line.data);
  // The timestamp and the CRLF are taken off the first line. The end of a frame also ends an
  // entry, so long- and tail stay apart, and the empty last frame yields nothing.
  EXPECT_THAT(got, ElementsAre("stdout:hello", "stderr:oops", "stdout:long-", "stdout:tail"));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(FormatRFC3339Nano(entries[0].timestamp), "2024-05-01T10:00:00.123456789Z");
}

TEST(ContainerLogs, ALineWithoutEndIsDeliveredInPiecesOfTheOutputLimit) {
  // 1.2 MiB without a line feed, then a short line: with a terminal (no
  // frames) and without one (a single frame), nothing is held whole.
  const std::string flood(1'200'000, 'x');
  const std::string text = flood + "\nend\n";
  for (bool tty : {true, false}) {
    const auto entries = ReadContainerLog(tty, tty ? text : Frame(1, text));
    std::vector<std::size_t> sizes;
    for (const auto& e : entries) sizes.push_back(e.line.data.size());
    // Two full pieces, the rest up to the line feed, then the 3 bytes of end. This layout holds
    // only while the flood is longer than two output limits and no longer than three, so changing
    // the limit may require a new flood size.
    EXPECT_THAT(sizes,
                ElementsAre(halvo::kMaxOutputLine, halvo::kMaxOutputLine, flood.size() - 2 * halvo::kMaxOutputLine, 3u))
        << tty;
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().line.data, "end") << tty;
    }
  }
}

// The Engine of a container c1 whose followed log says "first" and then
// nothing: the reply is chunked and never finished.
EngineReply EndlessLog(const EngineRequest& r) {
  if (r.target == "/version") return {HttpReply(200, k_version147)};
  if (r.target.ends_with("/json")) return {HttpReply(200, R"({"Id":"c1","Config":{"Tty":true}})")};
  return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n"};
}

TEST(ContainerLogs, EndingTheContextGivenToLogsEndsAWaitingNext) {
  FakeEngine engine(EndlessLog);
  auto provider = NewProvider(std::make_shared<Client>(engine.Path()));
  auto rt = provider->Get(Context::Background(), runtime::ID("c1"));
  ASSERT_THAT(rt, IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(ctx, {.follow = true});
  ASSERT_THAT(logs, IsOk());
  auto first = (*logs)->Next(Context::Background());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->line.data, "first");
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto next = (*logs)->Next(Context::Background());
  canceller.join();
  EXPECT_THAT(next, ErrorIs(kErrEof));
}

TEST(ContainerLogs, OneBatchTakesEveryLineAlreadyReceived) {
  // The Engine sends each line of a followed log as a chunk of its own. All
  // that arrived together is one step of the follower, not one step a line;
  // the reply stays open, so a batch that waited for more would hang here.
  std::string chunks;
  for (int i = 0; i < 20; ++i) {
    const std::string frame = Frame(1, "line " + std::to_string(i) + "\n");
    chunks += fmt::format("{:x}\r\n{}\r\n", frame.size(), frame);
  }
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    if (r.target.ends_with("/json")) return {HttpReply(200, R"({"Id":"c1","Config":{"Tty":false}})")};
    return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks};
  });
  auto provider = NewProvider(std::make_shared<Client>(engine.Path()));
  auto rt = provider->Get(Context::Background(), runtime::ID("c1"));
  ASSERT_THAT(rt, IsOk());
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(Context::Background(), {.follow = true});
  ASSERT_THAT(logs, IsOk());
  std::vector<runtime::LogEntry> entries;
  ASSERT_THAT((*logs)->NextBatch(Context::Background(), entries), IsOk());
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front().line.data, "line 0");
  EXPECT_EQ(entries.back().line.data, "line 19");
  (void)(*logs)->Close();
}

TEST(ContainerLogs, AParkedFollowResumesAFrameHeaderCutBetweenChunks) {
  // The Engine's chunks come a moment apart and one ends inside a frame
  // header: the follow parks with half a header and must take up the rest
  // once woken, not read it as text. Then the reply's end ends the log.
  const std::string second = Frame(2, "two\n");
  auto chunk = [](const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  FakeEngine engine([&](const EngineRequest& r) -> EngineReply {
    if (r.target == "/version") return {HttpReply(200, k_version147)};
    if (r.target.ends_with("/json")) return {HttpReply(200, R"({"Id":"c1","Config":{"Tty":false}})")};
    return {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(Frame(1, "one\n")),
            .later = {chunk(second.substr(0, 3)), chunk(second.substr(3)), "0\r\n\r\n"}};
  });
  auto provider = NewProvider(std::make_shared<Client>(engine.Path()));
  auto rt = provider->Get(Context::Background(), runtime::ID("c1"));
  ASSERT_THAT(rt, IsOk());
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(Context::Background(), {.follow = true});
  ASSERT_THAT(logs, IsOk());
  ASSERT_TRUE((*logs)->CanPark());
  testsupport::ParkedLogReader reader(**logs);
  ASSERT_TRUE(reader.ReadToEnd(30s));
  EXPECT_THAT(reader.Lines(), ElementsAre("stdout:one", "stderr:two"));
  EXPECT_THAT(Result<void>(Fail(*reader.End())), ErrorIs(kErrEof));
  EXPECT_GE(reader.Parks(), 1) << "the follow waited for the later chunks without a thread";
}

TEST(ContainerLogs, EndingTheContextGivenToLogsEndsAParkedFollow) {
  FakeEngine engine(EndlessLog);
  auto provider = NewProvider(std::make_shared<Client>(engine.Path()));
  auto rt = provider->Get(Context::Background(), runtime::ID("c1"));
  ASSERT_THAT(rt, IsOk());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto logs = runtime::As<runtime::LogStreamer>(*rt)->Logs(ctx, {.follow = true});
  ASSERT_THAT(logs, IsOk());
  testsupport::ParkedLogReader reader(**logs);
  ASSERT_TRUE(reader.ReadUntil([](const auto& lines) { return !lines.empty(); }, 30s));
  ASSERT_EQ(reader.Step(), "parked");
  cancel();
  EXPECT_EQ(reader.Step(), kErrEof.Message()) << "a closed follow looks again and meets its end";
  EXPECT_THAT(reader.Lines(), ElementsAre("stdout:first"));
}

}  // namespace
}  // namespace halvo::docker
