#include "update/update.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/task.h"
#include "platform/atomic_file.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "platform/version.h"
#include "update/rollback.h"

extern char** environ;

namespace halvo::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The message alone is the error's text; the sentinel marks its kind.
Error Refused(const Error& kind, std::string message) { return Error(std::move(message), kind); }
Error Invalid(std::string message) { return Refused(kErrInvalidRequest, std::move(message)); }

}  // namespace

Result<fs::path> OwnExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromErrno("readlink /proc/self/exe", ec.value()));
  // After an update without restart the running file is unlinked and the
  // kernel says so; the path is still where the agent is installed.
  std::string text = exe.string();
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  fs::path real = fs::canonical(text, ec);
  if (ec) return Fail(Error::FromErrno(fmt::format("resolve {}", text), ec.value()));
  return real;
}

Options ProductionOptions() {
  Options opts;
  opts.version = version::Get().version;
  opts.restart = [](const fs::path&) { std::_Exit(0); };
  opts.check_executable = [](const fs::path& file) -> Result<void> {
    auto v = SelfTest(file, kSelfTestLimit);
    if (!v) return Fail(v.error());
    return Ok();
  };
  return opts;
}

Result<std::string> SelfTest(const fs::path& path, Duration limit) {
  // The answer goes to a file in memory, read once the build has ended: a
  // pipe would need a reader beside the wait, and a build that fills it
  // and hangs is the limit's to end.
  Fd out(::memfd_create("halvo-agent-self-test", MFD_CLOEXEC));
  if (!out) return Fail(Error::FromErrno("new executable cannot be run: memfd_create", errno));
  process::Options opts;
  opts.program = path.string();
  opts.env = std::vector<std::string>{std::string(kSelfTestVariable) + "=1"};
  opts.group = process::Group::kNew;  // what it starts ends with it
  opts.out = process::Stdio::FromFd(out.Get());
  auto started = process::Process::Start(opts);
  if (!started) return Fail(Wrap("new executable cannot be run", started.error()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto status = started->WaitOrKill(ctx);
  if (!status) return Fail(Wrap("new executable cannot be run", status.error()));
  if (ctx.Err()) {
    return Fail(
        Error(fmt::format("new executable cannot be run: its self-test did not end within {}", FormatDuration(limit))));
  }
  if (!status->Success()) {
    return Fail(Error(fmt::format("new executable cannot be run: its self-test ended with {}", status->String())));
  }
  std::string answer(kMaxSelfTestAnswer + 1, '\0');
  const ssize_t n = ::pread(out.Get(), answer.data(), answer.size(), 0);
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (answer.ends_with('\n')) answer.pop_back();
  const bool version_like =
      !answer.empty() && answer.size() <= kMaxSelfTestAnswer &&
      std::all_of(answer.begin(), answer.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
  if (!version_like) {
    return Fail(Error("new executable cannot be run: its self-test did not answer with a version"));
  }
  return answer;
}

Error ExecInPlace(const fs::path& path, FdStore* store) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The announcement of inherited descriptors is the store's to make.
    if (entry.starts_with("LISTEN_") || entry.starts_with(service::kListenFdsAtVariable)) continue;
    env.emplace_back(entry);
  }
  // Descriptors opened without close-on-exec (the connection's socket,
  // which the networking library opens so) must not outlive the image: the
  // control plane would see the old connection stay open. The store's are
  // made inheritable after this.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (store) {
    for (auto& v : store->PrepareExec()) env.push_back(std::move(v));
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  // The signals the agent waits for through a signalfd are blocked on this
  // thread as on every other; the new image blocks them again itself, and
  // one that arrives in between waits for it.
  ::execve(program.c_str(), argv, envp.data());
  const int err = errno;
  if (store) store->UnprepareExec();
  return Error::FromErrno("exec " + program, err);
}

Error ExecAsStarted(const fs::path& path) {
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  ::execve(program.c_str(), argv, environ);
  return Error::FromErrno("exec " + program, errno);
}

Result<Installed> Update(const Context& ctx, const Request& request, logger::Logger& log, const Options& opts) {
  (void)ctx;  // the update goes on when the request's session ends
  if (request.url.empty()) return Fail(Invalid("url is required"));
  if (request.sha256.size() != 64) {
    return Fail(Invalid("a sha256 checksum (64 hex chars) is required to verify the download"));
  }
  if (!request.url.starts_with("https://") && !request.url.starts_with("http://")) {
    return Fail(Invalid("url must be http(s)"));
  }

  auto target = opts.executable();
  if (!target) return Fail(Wrap("locate own binary", target.error()));
  const fs::path dir = target->parent_path();

  auto [uctx, cancel] = WithTimeout(Context::Background(), opts.limit);
  auto dl = DownloadTo(uctx, request.url, dir, opts.max_bytes);
  if (!dl) return Fail(dl.error());
  struct RemoveTemp {
    fs::path path;
    ~RemoveTemp() { ::unlink(path.c_str()); }  // ENOENT once renamed
  } cleanup{dl->path};

  if (!EqualFold(dl->sha256, request.sha256)) {
    return Fail(Refused(kErrChecksumMismatch,
                        fmt::format("checksum mismatch: downloaded {}, expected {}", dl->sha256, request.sha256)));
  }
  if (::chmod(dl->path.c_str(), 0755) != 0) {
    return Fail(Error::FromErrno(fmt::format("chmod {}", dl->path.string()), errno));
  }
  // A build that cannot start must not take the place of one that runs:
  // the next restart would leave the host without an agent.
  if (opts.check_executable) {
    if (auto r = opts.check_executable(dl->path); !r) {
      // Worth an operator's attention on the host too: the build offered
      // would have left it without a working agent.
      log.Error("agent update refused", {{"version", request.version}, {"err", r.error()}});
      return Fail(r.error());
    }
  }
  // The build in place stays at hand, and the next start knows the new one
  // is on trial: one that does not come back connected is rolled back.
  if (auto r = PrepareInstall(*target, request.version); !r) return Fail(r.error());
  if (::rename(dl->path.c_str(), target->c_str()) != 0) {
    const int err = errno;
    AbandonInstall(*target);
    return Fail(Wrap("replace binary", Error::FromErrno(fmt::format("rename {}", target->string()), err)));
  }
  // The rename reaches the disk with the directory, so a crash cannot bring
  // the old executable back after the reply said it was replaced. A failed
  // sync changes nothing the reply could say: the rename is done.
  (void)SyncDirectory(dir);

  Installed result{
      .previous_version = opts.version,
      .installed_path = target->string(),
      .restarting = request.restart,
  };
  if (request.restart) {
    log.Info("agent updated, exiting so the supervisor starts the new binary",
             {{"path", target->string()}, {"version", request.version}});
    // A thread of its own, not a context's: the session that carried the
    // request may end in the meantime, the restart must still come.
    auto restart = opts.restart;
    const auto delay = opts.exit_delay;
    if (auto r = Go([restart, delay, installed = *target] {
          std::this_thread::sleep_for(delay);
          restart(installed);
        });
        !r) {
      // The new build is in place; without the task it starts with the
      // next restart, which the reply does not promise.
      result.restarting = false;
    }
  }
  return result;
}

}  // namespace halvo::update
