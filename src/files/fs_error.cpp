#include "files/fs_error.h"

#include <fmt/format.h>

#include "rpc/wire_rules.h"

namespace halvo::files {

protocol::Error fsErr(const Error& err) { return rpc::fsErr(err); }

protocol::Error invalid(std::string_view message) {
  return protocol::Error{std::string(protocol::kCodeInvalid), std::string(message)};
}

Error sysErr(std::string_view what, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", what, path), errnum);
}

}  // namespace halvo::files
