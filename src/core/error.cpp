/*
 * Builds immutable error nodes and walks the chains their causes form. Wrapping copies the cause's
 * text into the new message, so one message reads whole, while identity and errno are looked up
 * link by link, outermost first.
 */
#include "core/error.h"

#include <cstring>

namespace halvo {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::make_unique<Error>(std::move(cause)), 0})) {}

Error Error::FromErrno(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message(what);
  // An empty what gives the system's text alone, with no leading colon.
  if (!message.empty()) message += ": ";
  message += text;
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, errnum}));
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // 0 stands for no errno, so such a node is passed over and the search goes on inwards.
    if (e->node_->errnum != 0) return e->node_->errnum;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

// Without the test for 0, an error that carries no errno would match errnum 0.
bool IsErrno(const Error& err, int errnum) { return errnum != 0 && err.Errno() == errnum; }

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), cause);
}

Error WrapSuffix(const Error& cause, std::string_view suffix) {
  std::string message = cause.Message();
  message += ": ";
  message += suffix;
  return Error(std::move(message), cause);
}

}  // namespace halvo
