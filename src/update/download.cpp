#include "update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/byte_io.h"
#include "net/http_client.h"
#include "platform/fd.h"

namespace halvo::update {
namespace {

// What HashingFile fails with once it holds all it may: the body is cut
// there, and the rest is never read.
const Error kErrFull{"the download's size limit is reached"};

// Writes to the temporary file, at most max_bytes, and feeds the digest with
// the same bytes.
class HashingFile : public ByteSink {
 public:
  HashingFile(int fd, std::uint64_t max_bytes) : fd_(fd), room_(max_bytes), md_(EVP_MD_CTX_new()) {
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) md_.reset();
  }

  bool Ok() const { return md_ != nullptr; }

  Result<std::size_t> Write(std::string_view data) override {
    const bool cut = data.size() > room_;
    if (cut) data = data.substr(0, room_);
    if (auto r = WriteAll(data); !r) return Fail(r.error());
    room_ -= data.size();
    if (cut) return Fail(kErrFull);
    return data.size();
  }

  Result<std::string> Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md_.get(), sum, &len) != 1) return Fail(Error("sha256 final failed"));
    std::string out;
    for (unsigned i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", sum[i]);
    return out;
  }

 private:
  Result<void> WriteAll(std::string_view data) {
    if (EVP_DigestUpdate(md_.get(), data.data(), data.size()) != 1) return Fail(Error("sha256 update failed"));
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("write", errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return halvo::Ok();
  }

  struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  int fd_;
  std::uint64_t room_;
  std::unique_ptr<EVP_MD_CTX, MdFree> md_;
};

// Removes the file on every way out unless kept.
struct RemoveUnlessKept {
  std::filesystem::path path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep) ::unlink(path.c_str());
  }
};

}  // namespace

Result<Download> DownloadTo(const Context& ctx, std::string_view url, const std::filesystem::path& dir,
                            std::uint64_t max_bytes) {
  auto resp = net::HttpGet(ctx, url);
  if (!resp) return Fail(Wrap("download", resp.error()));
  if ((*resp)->Status() != 200) {
    return Fail(Error(fmt::format("download: unexpected status {}", (*resp)->StatusText())));
  }

  std::string name = (dir / (std::string(kTempPrefix) + "XXXXXX")).string();
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return Fail(Error::FromErrno(fmt::format("create temporary file in {}", dir.string()), errno));
  RemoveUnlessKept cleanup{name};

  HashingFile sink(fd.Get(), max_bytes);
  if (!sink.Ok()) return Fail(Error("download: sha256 unavailable"));
  // A longer body is cut at max_bytes rather than refused, announced length
  // or not: what was read is then judged by its checksum, which tells the
  // control plane what happened in the terms it asked for.
  auto n = (*resp)->ReadBody(sink, std::numeric_limits<std::uint64_t>::max());
  if (!n && !Is(n.error(), kErrFull)) return Fail(Wrap("download", n.error()));
  if (n && *n == 0) return Fail(Error("download: empty response"));
  auto sum = sink.Hex();
  if (!sum) return Fail(Wrap("download", sum.error()));
  // On disk before it can replace anything: a crash after the rename must
  // not leave an empty executable in the old one's place.
  if (::fsync(fd.Get()) != 0) return Fail(Wrap("download", Error::FromErrno("fsync", errno)));
  cleanup.keep = true;
  return Download{.path = name, .sha256 = std::move(*sum)};
}

}  // namespace halvo::update
