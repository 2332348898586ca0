/*
 * Checks that the Docker tests have what they need, names their resources and removes them
 * afterwards. The two Require functions report a gap as a fatal test failure that carries the
 * setup hint. A test takes a prefix from UniqueDockerPrefix, marks what it creates with it, and
 * passes the same prefix to CleanUpDocker.
 */
#include "e2e/docker_engine.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "providers/docker/client.h"

namespace halvo::e2e {

namespace {

constexpr const char* kInstall =
    "install docker.io, busybox-static and docker-registry (scripts/setup) and start the Engine with "
    "scripts/docker-up";

std::pair<Context, CancelFunc> Shortly() { return WithTimeout(Context::Background(), std::chrono::seconds(10)); }

}  // namespace

// ASSERT_TRUE returns only from this function, so a caller that must stop has to check for the
// fatal failure itself.
void RequireDockerEngine() {
  docker::Client client;
  auto [ctx, cancel] = Shortly();
  auto v = client.Ping(ctx);
  ASSERT_TRUE(v) << "no Docker Engine answers on /var/run/docker.sock (" << v.error().Message() << "): " << kInstall;
  auto images = client.ListImages(ctx);
  ASSERT_TRUE(images) << images.error().Message();
  bool found = false;
  for (const auto& i : *images)
    for (const auto& t : i.repo_tags) found = found || t == "halvo-test/busybox:latest";
  ASSERT_TRUE(found) << "the image halvo-test/busybox:latest is missing: " << kInstall;
}

void RequireTestRegistry() {
  // The registry's API root answers 200 to anyone; asked through the
  // Engine's pull so that no HTTP client is needed here.
  docker::Client client;
  auto [ctx, cancel] = Shortly();
  auto r = client.PullImage(ctx, "127.0.0.1:5000/halvo-test/busybox:latest");
  ASSERT_TRUE(r) << "the test registry on 127.0.0.1:5000 does not serve halvo-test/busybox:latest ("
                 << r.error().Message() << "): " << kInstall;
  (void)client.RemoveImage(ctx, "127.0.0.1:5000/halvo-test/busybox:latest", false);
}

std::string UniqueDockerPrefix() {
  // The process id separates test processes running at once, the counter the calls within one:
  // process 4321 gets halvo-e2e-4321-0, then halvo-e2e-4321-1.
  static std::atomic<int> n{0};
  return fmt::format("halvo-e2e-{}-{}", ::getpid(), n++);
}

// Containers are matched by a halvo.test label equal to prefix, volumes and networks by the start
// of their name. Containers go first because Docker refuses to remove a volume or network still in
// use. Results are dropped, so one failed removal does not stop the rest.
void CleanUpDocker(const std::string& prefix) {
  docker::Client client;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  if (auto list = client.ListContainers(ctx, true)) {
    for (const auto& c : *list) {
      auto it = c.labels.find("halvo.test");
      if (it != c.labels.end() && it->second == prefix) (void)client.RemoveContainer(ctx, c.id, true, true);
    }
  }
  if (auto vols = client.ListVolumes(ctx)) {
    for (const auto& v : *vols)
      if (v.name.starts_with(prefix)) (void)client.RemoveVolume(ctx, v.name, true);
  }
  if (auto nets = client.ListNetworks(ctx)) {
    for (const auto& n : *nets)
      if (n.name.starts_with(prefix)) (void)client.RemoveNetwork(ctx, n.id);
  }
}

}  // namespace halvo::e2e
