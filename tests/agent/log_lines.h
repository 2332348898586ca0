// A log destination that tests may read while the agent writes to it: the
// logger writes whole lines under its own lock, readers copy the text so far.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>

namespace halvo::agent::testing {

class LogLines : public std::streambuf {
 public:
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace halvo::agent::testing
