#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "execx/execx.h"
#include "execx/line_stream.h"
#include "platform/small_file.h"
#include "providers/compose/project_file.h"
#include "providers/compose/provider.h"
#include "providers/docker/provider.h"
#include "runtime/errors.h"

namespace halvo::compose {
namespace {

// Runs docker with args; on failure "compose: <what> <project>: <runner's error>".
Result<std::string> RunDocker(const Context& ctx, const std::vector<std::string>& args, std::string_view what,
                              const std::string& project) {
  auto out = execx::Run(ctx, "docker", args);
  if (out.err) return Fail(Wrap(fmt::format("compose: {} {}", what, project), *out.err));
  return std::move(out.out);
}

Result<void> Run(const Context& ctx, const std::vector<std::string>& args, std::string_view what,
                 const std::string& project) {
  auto out = RunDocker(ctx, args, what, project);
  if (!out) return Fail(out.error());
  return Ok();
}

// One line of "compose logs" per entry, on stdout and without a time of its
// own: the service prefix (and a time asked for with "-t") stay part of the
// line.
class ComposeLogStream : public runtime::LogStream {
 public:
  explicit ComposeLogStream(std::unique_ptr<execx::LineStream> lines) : lines_(std::move(lines)) {}

  Result<runtime::LogEntry> Next(const Context& ctx) override {
    auto line = lines_->Next(ctx);
    if (!line) return Fail(line.error());
    runtime::LogEntry e;
    e.source = runtime::kLogSourceStdout;
    e.line.data = std::move(*line);
    return e;
  }
  bool CanPark() const override { return lines_->CanPark(); }
  Result<bool> TakeOrPark(std::vector<runtime::LogEntry>& out, std::function<void()> wake) override {
    texts_.clear();
    auto more = lines_->TakeOrPark(texts_, std::move(wake));
    if (!more) return Fail(more.error());
    for (auto& text : texts_) {
      runtime::LogEntry e;
      e.source = runtime::kLogSourceStdout;
      e.line.data = std::move(text);
      out.push_back(std::move(e));
    }
    return *more;
  }
  Result<void> Close() override {
    lines_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<execx::LineStream> lines_;
  // Reused from call to call.
  std::vector<std::string> texts_;
};

struct InspectDocument {
  std::string project;
  std::string compose_file;
  std::optional<std::string> content;
  // Each element is a ps line kept as JSON, so fields that ComposePsEntry does not know still
  // reach the caller.
  std::vector<json::RawJson> services;

  template <class S, class V>
  static void Fields(S& self, V& v) {
    v("project", self.project);
    v("composeFile", self.compose_file, json::kOmitempty);
    v("content", self.content, json::kOmitempty);
    v("services", self.services);
  }
};

}  // namespace

Result<runtime::Status> ProjectRuntime::Status(const Context& ctx) {
  auto projects = projects_->Get(ctx);
  if (!projects) return Fail(projects.error());
  for (const auto& p : *projects) {
    if (p.name == name_) return Describe(p).status;
  }
  return Fail(WrapSuffix(runtime::kErrNotFound, "compose project " + name_));
}

Result<void> ProjectRuntime::Start(const Context& ctx) {
  auto args = Prefix();
  args.insert(args.end(), {"up", "-d"});
  return Run(ctx, args, "up", name_);
}

Result<void> ProjectRuntime::Stop(const Context& ctx, const runtime::StopOptions& opts) {
  return Run(ctx, StopArgs(Prefix(), "stop", opts.timeout), "stop", name_);
}

Result<void> ProjectRuntime::Restart(const Context& ctx, const runtime::StopOptions& opts) {
  return Run(ctx, StopArgs(Prefix(), "restart", opts.timeout), "restart", name_);
}

Result<void> ProjectRuntime::Down(const Context& ctx, bool purge) {
  return Run(ctx, DownArgs(Prefix(), purge), "down", name_);
}

Result<void> ProjectRuntime::Update(const Context& ctx, const runtime::Spec& spec) {
  auto cfg = json::Decode<Config>(spec.config.text);
  if (!cfg) return Fail(WrapSuffix(runtime::kErrInvalidSpec, "compose config: " + cfg.error().Message()));
  // Missing and empty content are both refused before the file is touched, so such a request
  // cannot blank a working compose file.
  if (!cfg->content || cfg->content->empty()) {
    return Fail(WrapSuffix(runtime::kErrInvalidSpec, "compose content is required"));
  }
  if (config_files_.empty()) {
    return Fail(WrapSuffix(runtime::kErrInvalidSpec, fmt::format("project {} has no known compose file", name_)));
  }
  // With several files only the first is replaced, yet the start below still passes all of them
  // with "-f".
  const std::string& file = config_files_.front();
  if (auto r = WriteFileAtomic(file, *cfg->content); !r) return Fail(Wrap("compose: write " + file, r.error()));
  // Runs after the write, so a failed start leaves the new content on disk.
  return Start(ctx);
}

Result<std::vector<runtime::FileRoot>> ProjectRuntime::FileRoots(const Context&) {
  std::vector<runtime::FileRoot> roots;
  std::set<std::string> seen;
  for (const auto& f : config_files_) {
    const std::string dir = std::filesystem::path(f).parent_path().string();
    // A bare "compose.yaml" has an empty parent and "./compose.yaml" has ".", neither of which
    // gives a root. "/srv/a/x.yaml" and "/srv/a/y.yaml" give the single root "/srv/a", as insert
    // reports the second one as seen.
    if (dir.empty() || dir == "." || !seen.insert(dir).second) continue;
    roots.push_back(runtime::FileRoot{.path = dir, .label = {}, .protect = {}});
  }
  return roots;
}

Result<std::string> ProjectRuntime::Ps(const Context& ctx) {
  auto args = Prefix();
  // "-a" includes stopped containers, which Inspect shows; Metrics filters them out again through
  // RunningContainerIDs.
  args.insert(args.end(), {"ps", "-a", "--format", "json"});
  return RunDocker(ctx, args, "ps", name_);
}

Result<runtime::Metrics> ProjectRuntime::Metrics(const Context& ctx) {
  if (!client_) return Fail(WrapSuffix(runtime::kErrNotSupported, "metrics"));
  auto out = Ps(ctx);
  if (!out) return Fail(out.error());
  runtime::Metrics sum;
  sum.collected_at = Time::Now();
  for (const auto& id : RunningContainerIDs(*out)) {
    auto sample = client_->Stats(ctx, id);
    if (!sample) continue;  // gone or not readable: left out of the sums
    const auto m = docker::MetricsFromStats(*sample);
    sum.cpu.usage_percent += m.cpu.usage_percent;
    sum.cpu.throttled_periods += m.cpu.throttled_periods;
    sum.memory.usage_bytes += m.memory.usage_bytes;
    // The largest limit, not a sum: a container without a limit of its own reports the host's
    // memory, which adding would count several times. Usages of 100 and 200 with limits of 512 and
    // 1024 give 300 of 1024.
    sum.memory.limit_bytes = std::max(sum.memory.limit_bytes, m.memory.limit_bytes);
    sum.network.rx_bytes += m.network.rx_bytes;
    sum.network.tx_bytes += m.network.tx_bytes;
    sum.block_io.read_bytes += m.block_io.read_bytes;
    sum.block_io.write_bytes += m.block_io.write_bytes;
    sum.pids += m.pids;
  }
  return sum;
}

Result<json::RawJson> ProjectRuntime::Inspect(const Context& ctx) {
  auto out = Ps(ctx);
  if (!out) return Fail(out.error());
  InspectDocument doc;
  doc.project = name_;
  doc.compose_file = ComposeFile();
  if (!doc.compose_file.empty()) {
    // The content is left out when the file cannot be read or is too large.
    auto text = ReadSmallFile(doc.compose_file, kMaxInspectContent - 1);
    // The bound is exclusive: 1048575 bytes are included, 1048576 are not.
    if (text && text->size() < kMaxInspectContent) doc.content = std::move(*text);
  }
  for (auto line : PsObjectLines(*out)) {
    auto raw = json::Compact(line);
    // Stricter than Metrics: a line that starts with "{" but is not valid JSON fails the whole
    // document, where RunningContainerIDs would skip it.
    if (!raw) return Fail(raw.error());
    doc.services.push_back(std::move(*raw));
  }
  return json::EncodeRaw(doc);
}

Result<std::unique_ptr<runtime::LogStream>> ProjectRuntime::Logs(const Context& ctx, const runtime::LogOptions& opts) {
  auto lines = execx::LineStream::Start(ctx, "docker", LogsArgs(Prefix(), opts));
  if (!lines) return Fail(Wrap("compose: logs " + name_, lines.error()));
  // The wrapper owns the line source from here on, and its Close closes it.
  return std::unique_ptr<runtime::LogStream>(std::make_unique<ComposeLogStream>(std::move(*lines)));
}

}  // namespace halvo::compose
