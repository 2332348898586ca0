// Prints what the file manager's tree walks cost on a chain of directories
// (top/d/d/.../d, a file and a link at the bottom) at several depths: wall
// time, peak resident memory above what the process held before, and the
// most descriptors open at once above the baseline, for archive, download,
// copy, recursive chmod, recursive delete, and the extraction of a tar.gz
// holding one directory entry that deep. Each runs on a thread with a 2 MiB
// stack, the size glibc gives threads.
//
// A chain's archive holds every level's whole path, so its size (and the
// time to gzip it) grows with the square of the depth; the other operations
// should grow in step with it.
//
// Usage: deep_trees [DIR, default /tmp] [LEVELS...] (default 1000 10000 20000)
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/eof.h"
#include "files/download.h"
#include "files/extract.h"
#include "files/libarchive.h"
#include "files/operations.h"
#include "files/pack.h"
#include "platform/fd.h"
#include "process_figures.h"

namespace {

using halvo::Context;
using halvo::Fd;

struct Figures {
  double seconds = 0;
  double peak_mib = 0;
  long peak_fds = 0;
  std::string outcome = "ok";
};

void Fatal(const std::string& what) {
  fmt::print(stderr, "deep_trees: {}\n", what);
  std::exit(1);
}

// top/d/d/.../d, levels deep, with a file f and a link up at the bottom.
void MakeChain(const std::string& top, int levels) {
  if (::mkdir(top.c_str(), 0755) != 0) Fatal("mkdir " + top);
  Fd dir(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels; ++i) {
    if (::mkdirat(dir.Get(), "d", 0755) != 0) Fatal("mkdirat");
    dir.Reset(::openat(dir.Get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  Fd f(::openat(dir.Get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!f || ::write(f.Get(), "bottom", 6) != 6 || ::symlinkat("..", dir.Get(), "up") != 0) Fatal("bottom");
}

// A tar.gz holding one directory entry "d/d/.../d/", levels deep.
void WriteDeepEntry(const std::string& path, int levels) {
  auto la = halvo::files::LoadLibarchive();
  if (!la) Fatal(la.error().Message());
  const halvo::files::Libarchive& lib = **la;
  std::string name;
  for (int i = 0; i < levels; ++i) name += "d/";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  struct archive* a = lib.archive_write_new();
  lib.archive_write_set_format_pax_restricted(a);
  lib.archive_write_add_filter_gzip(a);
  lib.archive_write_set_bytes_in_last_block(a, 1);
  lib.archive_write_open(
      a, f, nullptr,
      [](struct archive*, void* file, const void* buf, size_t n) -> la_ssize_t {
        return static_cast<la_ssize_t>(std::fwrite(buf, 1, n, static_cast<std::FILE*>(file)));
      },
      nullptr);
  archive_entry* e = lib.archive_entry_new();
  lib.archive_entry_copy_pathname(e, name.c_str());
  lib.archive_entry_set_filetype(e, AE_IFDIR);
  lib.archive_entry_set_perm(e, 0755);
  lib.archive_write_header(a, e);
  lib.archive_entry_free(e);
  lib.archive_write_close(a);
  lib.archive_write_free(a);
  std::fclose(f);
}

long OpenDescriptors() { return static_cast<long>(bench::CountEntries("/proc/self/fd")); }

// Runs op on a 2 MiB stack while a sampler watches the descriptors.
Figures Measure(const std::function<halvo::Result<void>()>& op) {
  // Peak resident memory starts again from what is resident now, once the
  // memory earlier operations freed is handed back (else an operation
  // reusing it would seem to cost nothing).
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double rss_before = static_cast<double>(bench::StatusField(::getpid(), "VmRSS"));
  const long fds_before = OpenDescriptors();
  std::atomic<bool> done{false};
  std::atomic<long> peak_fds{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const long n = OpenDescriptors() - fds_before;
      if (n > peak_fds.load()) peak_fds.store(n);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  struct Run {
    const std::function<halvo::Result<void>()>* op;
    Figures figures;
  } run{&op, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
  pthread_t thread;
  pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* r = static_cast<Run*>(p);
        const auto start = std::chrono::steady_clock::now();
        auto result = (*r->op)();
        r->figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) r->figures.outcome = result.error().Message();
        return nullptr;
      },
      &run);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  done.store(true);
  sampler.join();
  run.figures.peak_mib = (static_cast<double>(bench::StatusField(::getpid(), "VmHWM")) - rss_before) / 1024.0;
  // The sampler's own listing holds one descriptor.
  run.figures.peak_fds = std::max(0L, peak_fds.load() - 1);
  return run.figures;
}

halvo::Result<void> Download(const Context& ctx, const std::string& source, std::uint64_t& bytes) {
  auto d = halvo::files::Download::Prepare(ctx, {source}, false);
  if (!d) return halvo::Fail(d.error());
  auto content = d->Open(ctx);
  if (!content) return halvo::Fail(content.error());
  std::string buf(halvo::files::kDownloadPiece, '\0');
  for (;;) {
    auto n = (*content)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!halvo::Is(n.error(), halvo::kErrEof)) return halvo::Fail(n.error());
      break;
    }
    bytes += *n;
  }
  return (*content)->Finish();
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  std::vector<int> depths;
  for (int i = 2; i < argc; ++i) depths.push_back(std::atoi(argv[i]));
  if (depths.empty()) depths = {1000, 10000, 20000};

  std::string tmpl = base + "/halvo-deep-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fatal("mkdtemp in " + base);
  const std::string dir = tmpl;
  const Context ctx = Context::Background();

  fmt::print("{:>7} {:<9} {:>9} {:>11} {:>9} {:>10} {:>12}  {}\n", "levels", "operation", "seconds", "us/level",
             "peak_MiB", "peak_fds", "bytes_out", "outcome");
  for (const int levels : depths) {
    const std::string src = dir + "/src";
    const std::string copy = dir + "/copy";
    const std::string tgz = dir + "/src.tar.gz";
    const std::string deep = dir + "/deep.tar.gz";
    MakeChain(src, levels);
    WriteDeepEntry(deep, levels);
    std::uint64_t downloaded = 0;

    struct Op {
      std::string name;
      std::function<halvo::Result<void>()> run;
      std::function<std::uint64_t()> bytes;
    };
    const std::vector<Op> ops = {
        {"archive", [&] { return halvo::files::CreateArchive(ctx, {src}, tgz, ""); }, [&] { return SizeOf(tgz); }},
        {"download", [&] { return Download(ctx, src, downloaded); }, [&] { return downloaded; }},
        {"copy", [&] { return halvo::files::CopyPath(ctx, src, copy); }, [] { return std::uint64_t{0}; }},
        {"chmod", [&] { return halvo::files::ChangeMode(ctx, copy, "700", true); }, [] { return std::uint64_t{0}; }},
        {"delete", [&] { return halvo::files::DeletePath(ctx, copy, true); }, [] { return std::uint64_t{0}; }},
        {"extract", [&] { return halvo::files::ExtractArchive(ctx, deep, dir + "/out"); },
         [&] { return SizeOf(deep); }},
    };
    for (const auto& op : ops) {
      const Figures f = Measure(op.run);
      fmt::print("{:>7} {:<9} {:>9.3f} {:>11.2f} {:>9.1f} {:>10} {:>12}  {}\n", levels, op.name, f.seconds,
                 f.seconds * 1e6 / levels, f.peak_mib, f.peak_fds, op.bytes(), f.outcome);
      std::fflush(stdout);
    }
    // Not measured: what is left of this depth goes before the next.
    for (const auto& path : {src, dir + "/out"}) (void)halvo::files::DeletePath(ctx, path, true);
    std::remove(tgz.c_str());
    std::remove(deep.c_str());
  }
  ::rmdir(dir.c_str());
  return 0;
}
