#include "files/fs_error.h"

#include <fmt/format.h>

#include <string>

#include "files/name_text.h"

namespace halvo::files {

Error Refusal(std::string_view message) { return Error(std::string(message), kErrRefused); }

Error SysErr(std::string_view what, std::string_view path, int errnum) {
  // The path as the control plane writes it, so that a name that is not
  // UTF-8 reads in a message as it does in a listing.
  return Error::FromErrno(fmt::format("{} {}", what, PathText(path)), errnum);
}

}  // namespace halvo::files
