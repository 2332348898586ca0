#include "files/fs_error.h"

#include <fmt/format.h>

#include <cerrno>

namespace halvo::files {

protocol::Error fsErr(const Error& err) {
  std::string_view code = protocol::kCodeInternal;
  if (IsErrno(err, EEXIST) || IsErrno(err, EACCES) || IsErrno(err, EPERM)) {
    code = protocol::kCodeInvalid;
  } else if (IsErrno(err, ENOENT)) {
    code = protocol::kCodeNotFound;
  }
  return protocol::Error{std::string(code), err.Message()};
}

protocol::Error invalid(std::string_view message) {
  return protocol::Error{std::string(protocol::kCodeInvalid), std::string(message)};
}

Error sysErr(std::string_view what, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", what, path), errnum);
}

}  // namespace halvo::files
