// Whole files arriving on the host in pieces, put in place in one step.
//
// The pieces go into a fresh temporary file beside the target (mode 600,
// named ".halvo-upload-N"); Commit renames it over the target, so readers
// of the target see the old content or the new, never a mix. On every
// other end (a failure, an upload given up) the temporary file is removed
// and the target is untouched. Failures come back as the operations' do
// (operations.h). One Upload belongs to one writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "files/place.h"
#include "platform/fd.h"

namespace halvo::files {

class Upload {
 public:
  // Checks path for writing, makes its missing parent directories and
  // creates the temporary file. mode holds the target's permission bits;
  // 0 means 644.
  static Result<std::unique_ptr<Upload>> Begin(const Context& ctx, std::string_view path, std::uint32_t mode);

  // Removes the temporary file unless committed.
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Adds bytes to the end of the content.
  Result<void> Append(std::string_view bytes);
  // Adds the pieces, one after the other, in as few writes as the system
  // takes them: where each write waits for the disk (a file system mounted
  // sync, some network file systems) one write of megabytes costs little
  // more than one of a piece.
  Result<void> Append(std::span<const std::string_view> pieces);

  // Gives the content its exact mode (not reduced by the umask), closes it
  // and renames it over the target; a directory in the target's place is
  // never replaced. Call once.
  Result<void> Commit();

 private:
  Upload(Parent parent, Fd fd, std::string temp_name, std::string path, mode_t mode);

  const Parent parent_;  // of the target
  Fd fd_;                // the temporary file, open for writing
  const std::string temp_name_;
  const std::string temp_path_;
  const std::string path_;  // the target, checked
  const mode_t mode_;
  bool committed_ = false;
  // Bytes appended, and where the disk writes not yet started begin.
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;
  static constexpr std::uint64_t kWritebackStep = 8u << 20;
};

}  // namespace halvo::files
