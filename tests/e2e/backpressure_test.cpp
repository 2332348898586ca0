// The real agent executable against a control plane that sends faster, or
// reads slower, than the agent's work goes: nothing is dropped, and replies
// do not wait behind transfers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "controlplane/controlplane.h"
#include "e2e/harness.h"

namespace halvo::e2e {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlane;

class BackpressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plane = ControlPlane::Start({});
    ASSERT_TRUE(plane) << plane.error().Message();
    plane_ = std::move(*plane);
    auto agent = AgentProcess::Start(dir_.Path(), plane_->URL());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_.emplace(std::move(*agent));
    auto conn = plane_->NextAgent(10s);
    ASSERT_TRUE(conn) << conn.error().Message();
    conn_ = *conn;
  }

  TempDir dir_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<AgentProcess> agent_;
  std::shared_ptr<controlplane::AgentConn> conn_;
};

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Bytes that differ from piece to piece, so that a lost or repeated piece
// shows in the file.
std::string Piece(int i, std::size_t size) {
  std::string p(size, static_cast<char>('a' + i % 26));
  const std::string mark = fmt::format("<{}>", i);
  p.replace(0, mark.size(), mark);
  return p;
}

TEST_F(BackpressureTest, UploadSentFasterThanItIsWrittenArrivesWhole) {
  // The control plane queues all of 96 MiB at once, far beyond the 16 MiB
  // a stream may hold: the agent reads as fast as it writes, and the file
  // holds every byte in order.
  constexpr int kPieces = 384;
  constexpr std::size_t kPiece = 256 * 1024;
  const auto target = dir_.Path() / "up" / "big.bin";
  auto id = conn_->OpenStream("fs.upload", json::RawJson{fmt::format(R"({{"path":"{}"}})", target.string())});
  ASSERT_TRUE(id) << id.error().Message();
  for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(conn_->SendData(*id, Piece(i, kPiece)));
  ASSERT_TRUE(conn_->SendCtrl(*id, json::RawJson{R"({"eof":true})"}));
  auto close = conn_->NextFrame(*id, 120s);
  ASSERT_TRUE(close) << close.error().Message();
  EXPECT_EQ(close->op, protocol::kOpClose);
  ASSERT_FALSE(close->error) << close->error->message;
  const std::string got = ReadFile(target);
  ASSERT_EQ(got.size(), kPieces * kPiece);
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(std::string_view(got).substr(i * kPiece, kPiece) == Piece(i, kPiece)) << "piece " << i;
  }
}

TEST_F(BackpressureTest, LargeReplyIsNotStarvedByADownloadToASlowReader) {
  // A download streams to a control plane that takes one message at a time,
  // about eight a second; a 1.5 MiB fs.read asked for meanwhile is
  // answered within seconds, not once the download has drained.
  const auto big = dir_.Path() / "big.bin";
  {
    std::string data;
    for (int i = 0; i < 256; ++i) data += Piece(i, 256 * 1024);
    WriteFile(big, data);
  }
  const auto small = dir_.Path() / "small.bin";
  WriteFile(small, std::string(1536 * 1024, 's'));

  std::atomic<bool> pacing{true};
  conn_->PauseReading();
  std::thread pacer([&] {
    while (pacing) {
      conn_->ResumeReading();
      conn_->PauseReading();  // once the read now in progress has taken its message
      std::this_thread::sleep_for(125ms);
    }
    conn_->ResumeReading();
  });
  auto download = conn_->OpenStream("fs.download", json::RawJson{fmt::format(R"({{"path":"{}"}})", big.string())});
  ASSERT_TRUE(download) << download.error().Message();
  std::this_thread::sleep_for(3s);  // the download fills every queue on the way

  const auto asked = Clock::now();
  auto read = conn_->Call("fs.read", json::RawJson{fmt::format(R"({{"path":"{}"}})", small.string())}, 60s);
  const auto waited = Clock::now() - asked;
  pacing = false;
  pacer.join();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_FALSE(read->error);
  EXPECT_LT(waited, 5s) << "answered after " << std::chrono::duration<double>(waited).count() << " s";
  ASSERT_TRUE(conn_->CloseStream(*download));
}

}  // namespace
}  // namespace halvo::e2e
