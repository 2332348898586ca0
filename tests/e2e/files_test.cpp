// Files through the real agent as a person moves them: halvo-devplane's
// upload and download routes, raw bytes over HTTP, the agent's transfer
// streams behind them.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/devplane.h"
#include "e2e/harness.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;

HttpReply Upload(const std::string& api, const std::string& query, std::string_view content) {
  return ApiRequest(api,
                    "POST /agents/any/upload?path=" + query + " HTTP/1.1\r\nHost: " + api +
                        "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n",
                    content);
}

HttpReply Download(const std::string& api, const std::string& query) {
  return ApiRequest(api, "GET /agents/any/download?path=" + query + " HTTP/1.1\r\nHost: " + api + "\r\n\r\n");
}

bool HasUploadLeftovers(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".halvo-upload-")) return true;
  }
  return false;
}

class DevplaneFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Devplane::Start();
    ASSERT_TRUE(started) << started.error().Message();
    plane_.emplace(std::move(*started));
    auto agent = AgentProcess::Start(dir_.Path(), plane_->agents_url, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    // The devplane lists the agent once its hello has arrived.
    ASSERT_TRUE(Eventually(
        [&] {
          return ApiRequest(plane_->api, "GET /agents HTTP/1.1\r\nHost: " + plane_->api + "\r\n\r\n")
                     .body.find(R"("id")") != std::string::npos;
        },
        10s))
        << agent_->Dump();
  }

  TempDir dir_;
  std::optional<Devplane> plane_;
  std::optional<AgentProcess> agent_;
};

TEST_F(DevplaneFilesTest, UploadThenDownloadTheSameBytes) {
  // Over a megabyte (what an HTTP parser accepts by default), several
  // 256 KiB frames and a short last one, every byte value.
  std::string content(20 * 256 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  const auto target = dir_.Path() / "new dir" / "blob.bin";
  const std::string query = (dir_.Path() / "new%20dir/blob.bin").string();

  auto up = Upload(plane_->api, query, content);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(ReadFile(target), content);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0644));
  EXPECT_FALSE(HasUploadLeftovers(target.parent_path()));

  auto down = Download(plane_->api, query);
  EXPECT_EQ(down.status, 200);
  EXPECT_THAT(down.headers, ::testing::HasSubstr(R"(filename="blob.bin")"));
  EXPECT_TRUE(down.body == content) << "downloaded " << down.body.size() << " of " << content.size() << " bytes";

  // A directory comes as a .tar.gz.
  auto tree = Download(plane_->api, (dir_.Path() / "new%20dir").string());
  EXPECT_EQ(tree.status, 200);
  EXPECT_THAT(tree.headers, ::testing::HasSubstr(R"(filename="new dir.tar.gz")"));
  EXPECT_TRUE(tree.body.starts_with("\x1f\x8b")) << "not gzip";
}

TEST_F(DevplaneFilesTest, FailuresComeBackAsErrors) {
  auto missing = Download(plane_->api, (dir_.Path() / "missing").string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, ::testing::HasSubstr("not_found"));

  // Onto a directory: refused, and nothing left behind.
  std::filesystem::create_directory(dir_.Path() / "d");
  auto onto_dir = Upload(plane_->api, (dir_.Path() / "d").string(), "x");
  EXPECT_EQ(onto_dir.status, 502);
  EXPECT_THAT(onto_dir.body, ::testing::HasSubstr("invalid"));
  EXPECT_FALSE(HasUploadLeftovers(dir_.Path()));
}

TEST_F(DevplaneFilesTest, AnUploadCutShortIsAbandoned) {
  std::filesystem::create_directory(dir_.Path() / "up");
  const auto target = dir_.Path() / "up" / "f";
  std::ofstream(target) << "old";
  // The client promises a megabyte, sends a quarter, and goes away.
  const int fd = DialApi(plane_->api);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /agents/any/upload?path=" + target.string() + " HTTP/1.1\r\nHost: " + plane_->api +
                              "\r\nContent-Length: 1048576\r\n\r\n"));
  ASSERT_TRUE(SendAll(fd, std::string(256 * 1024, 'n')));
  // The temporary file appears while the upload runs...
  EXPECT_TRUE(Eventually([&] { return HasUploadLeftovers(target.parent_path()); }, 10s));
  ::close(fd);
  // ...and goes once it is abandoned; the target keeps its content.
  EXPECT_TRUE(Eventually([&] { return !HasUploadLeftovers(target.parent_path()); }, 10s));
  EXPECT_EQ(ReadFile(target), "old");
}

}  // namespace
}  // namespace halvo::e2e
