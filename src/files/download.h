// Whole files and trees leaving the host: a file as it is, or a tar.gz of
// one or more paths packed while it is being sent.
//
// A download is prepared first (paths checked, facts taken, nothing read
// yet), so that its name and size can be announced before the content is
// opened. Failures come back as the operations' do (operations.h). A
// Download and its content belong to one sender at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_io.h"
#include "core/context.h"
#include "core/error.h"
#include "files/confinement.h"
#include "files/place.h"

namespace halvo::files {

// The most a download's content is read in one piece; a packing task's pipe
// is made to hold one.
inline constexpr std::size_t kDownloadPiece = 256 * 1024;

// The bytes of a download as they are produced. Read ends with kErrEof.
class DownloadContent : public ByteSource {
 public:
  // Stops whatever still produces bytes (the packing task of a tar.gz) and
  // waits for it; returns that production's failure, if it had one (Read
  // reports only failures of reading). The destructor does the same.
  virtual Result<void> Finish() = 0;
};

// What one download sends: checked and looked at, not yet opened.
class Download {
 public:
  // Checks every path for reading and takes the facts of the first. The
  // content is packed into a tar.gz when pack is set, when there is more
  // than one path, or when the first is a directory. Refuses an empty list
  // ("no path given").
  static Result<Download> Prepare(const Context& ctx, std::vector<std::string> paths, bool pack);

  // What the receiver should call it: the file's name, "<name>.tar.gz" for
  // one packed path, "download.tar.gz" for several.
  const std::string& Name() const { return name_; }
  // The file's size; -1 when packed (not known in advance).
  std::int64_t size() const { return size_; }

  // The content from its first byte. A file is reopened relative to the
  // directory its facts came from, so that it is the file looked at, not
  // whatever the path names by now. A tar.gz is packed by a task bound to
  // ctx, at the pace the content is read; it ends early when ctx ends.
  Result<std::unique_ptr<DownloadContent>> Open(const Context& ctx);

 private:
  Download(std::vector<CheckedPath> sources, Parent parent, std::string name, std::int64_t size, bool packed)
      : sources_(std::move(sources)),
        parent_(std::move(parent)),
        name_(std::move(name)),
        size_(size),
        packed_(packed) {}

  std::vector<CheckedPath> sources_;
  Parent parent_;  // of the first source
  std::string name_;
  std::int64_t size_;
  bool packed_;
};

}  // namespace halvo::files
