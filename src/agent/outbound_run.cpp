#include "agent/outbound_run.h"

#include <string_view>
#include <utility>

namespace halvo::agent {

OutboundRun::OutboundRun(std::string text) : text_(std::move(text)), ends_{text_.size()} {}

void OutboundRun::Append(const protocol::Envelope& env) {
  protocol::AppendEnvelope(text_, env);
  ends_.push_back(text_.size());
}

bool OutboundRun::TakeNext(std::string& out) {
  if (Done()) return false;
  const std::size_t begin = next_ == 0 ? 0 : ends_[next_ - 1];
  const std::size_t end = ends_[next_++];
  if (ends_.size() == 1 && out.empty()) {
    out.swap(text_);
  } else {
    out.append(std::string_view(text_).substr(begin, end - begin));
  }
  if (Done()) share_.Release();
  return true;
}

}  // namespace halvo::agent
