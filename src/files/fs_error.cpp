/*
 * Builds the file manager's errors: a refusal wraps kErrRefused, a system failure carries the
 * errno it was given.
 */
#include "files/fs_error.h"

#include <fmt/format.h>

#include <string>

namespace halvo::files {

Error Refusal(std::string_view message) { return Error(std::string(message), kErrRefused); }

Error SysErr(std::string_view what, std::string_view path, int errnum) {
  return Error::FromErrno(fmt::format("{} {}", what, path), errnum);
}

}  // namespace halvo::files
