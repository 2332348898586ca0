#include "net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/optional.hpp>
#include <stop_token>
#include <vector>

#include "core/base64.h"
#include "core/quote.h"
#include "net/dialer.h"
#include "net/redact.h"

namespace halvo::net {

namespace {

namespace asio = dial::asio;
namespace beast = dial::beast;
namespace http = dial::http;
using dial::error_code;
using dial::Target;

// Redirects followed before a GET gives up, as common HTTP clients do.
constexpr int kMaxRedirects = 10;
// Room for the long Location of a signed download URL.
constexpr std::uint32_t kMaxHeader = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// What every hop knows once its header has arrived; the I/O lives in the
// stream-typed Exchange below.
class ExchangeBase : public HttpResponse {
 public:
  unsigned Status() const override { return status_; }
  const std::string& Reason() const override { return reason_; }
  std::string StatusText() const override {
    const std::string reason =
        reason_.empty() ? std::string(http::obsolete_reason(static_cast<http::status>(status_))) : reason_;
    return fmt::format("{} {}", status_, reason);
  }
  std::optional<std::uint64_t> ContentLength() const override { return content_length_; }
  const std::string& URL() const override { return url_; }
  const std::string& Location() const { return location_; }

  struct Request {
    Target target;
    std::optional<Proxy> proxy;
    std::string authorization;  // empty: none
    std::string user_agent;
  };
  // Connects and sends the request; reads the answer's header.
  virtual Result<void> Start(const Request& req) = 0;

 protected:
  unsigned status_ = 0;
  std::string reason_;
  std::optional<std::uint64_t> content_length_;
  std::string url_;
  std::string location_;
};

template <class Stream>
class Exchange final : public ExchangeBase {
 public:
  Exchange(Context ctx, std::shared_ptr<dial::ssl::context> tls, std::string display_url)
      : ctx_(std::move(ctx)), tls_(std::move(tls)), stream_(dial::MakeStream<Stream>(io_, tls_.get())), lookup_(io_) {
    url_ = std::move(display_url);
    parser_.header_limit(kMaxHeader);
    parser_.body_limit(boost::none);  // ReadBody enforces the caller's limit
  }

  Result<void> Start(const Request& req) override { return Run(AsyncExchange(req)); }

  Result<std::uint64_t> ReadBody(ByteSink& sink, std::uint64_t limit) override {
    if (content_length_ && *content_length_ > limit) return Fail(TooLarge(limit));
    return Run(AsyncReadBody(sink, limit));
  }

 private:
  // Runs op on this thread until it finishes or ctx ends. Once ctx has
  // ended the exchange is abandoned where it stands: the loop stops, and
  // the pending operation is dropped with the connection.
  template <class T>
  Result<T> Run(asio::awaitable<Result<T>> op) {
    if (abandoned_) return Fail(Error("connection abandoned"));
    std::optional<Result<T>> out;
    io_.restart();
    asio::co_spawn(io_, std::move(op), [&out](std::exception_ptr e, Result<T> r) {
      out = e ? Result<T>(Fail(Error("unexpected failure"))) : std::move(r);
    });
    {
      std::stop_callback stop(ctx_.StopToken(), [this] { io_.stop(); });
      io_.run();
    }
    if (!out || ctx_.Done()) {
      abandoned_ = true;
      if (auto err = ctx_.Err()) return Fail(*err);
      return Fail(Error("connection abandoned"));
    }
    return std::move(*out);
  }

  asio::awaitable<Result<void>> AsyncExchange(Request req) {
    // Plain http through a proxy goes to the proxy as an absolute-form
    // request, as proxies expect it (many allow CONNECT only to port 443).
    const bool tunnel = req.target.tls;
    if (auto r = co_await dial::OpenStream(stream_, lookup_, req.target, req.proxy, tunnel); !r) {
      co_return Fail(r.error());
    }
    const bool absolute = req.proxy && !tunnel;
    const std::string target = absolute ? "http://" + req.target.host_header + req.target.path : req.target.path;
    http::request<http::empty_body> msg{http::verb::get, target, 11};
    msg.set(http::field::host, req.target.host_header);
    if (!req.user_agent.empty()) msg.set(http::field::user_agent, req.user_agent);
    if (!req.authorization.empty()) msg.set(http::field::authorization, req.authorization);
    if (absolute && !req.proxy->authorization.empty()) {
      msg.set(http::field::proxy_authorization, req.proxy->authorization);
    }
    error_code ec;
    co_await http::async_write(stream_, msg, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Error(fmt::format("send request: {}", DescribeNetError(ec))));
    co_await http::async_read_header(stream_, buf_, parser_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Fail(Error(fmt::format("read response: {}", DescribeNetError(ec))));
    const auto& res = parser_.get();
    status_ = res.result_int();
    reason_ = std::string(res.reason());
    if (auto n = parser_.content_length()) content_length_ = *n;
    location_ = std::string(res[http::field::location]);
    co_return Ok();
  }

  asio::awaitable<Result<std::uint64_t>> AsyncReadBody(ByteSink& sink, std::uint64_t limit) {
    std::vector<char> chunk(kChunk);
    std::uint64_t total = 0;
    error_code ec;
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      // Some, not all: what has arrived goes to the sink at once.
      co_await http::async_read_some(stream_, buf_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Fail(Error(fmt::format("read body: {}", DescribeNetError(ec))));
      std::uint64_t n = chunk.size() - parser_.get().body().size;
      const bool over = total + n > limit;
      if (over) n = limit - total;
      if (n > 0) {
        if (auto w = sink.Write(std::string_view(chunk.data(), n)); !w) co_return Fail(Wrap("write body", w.error()));
        total += n;
      }
      if (over) co_return Fail(TooLarge(limit));
    }
    co_return total;
  }

  static Error TooLarge(std::uint64_t limit) { return Error(fmt::format("body exceeds the limit of {} bytes", limit)); }

  asio::io_context io_;  // first, so that it outlives what runs on it
  Context ctx_;
  std::shared_ptr<dial::ssl::context> tls_;
  Stream stream_;
  dial::Lookup lookup_;
  beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
  bool abandoned_ = false;
};

}  // namespace

Result<std::unique_ptr<HttpResponse>> HttpGet(const Context& ctx, std::string_view url_text, const HttpOptions& opts) {
  std::string url(url_text);
  auto failure = [&](const Error& err) { return Fail(Wrap(fmt::format("get {}", Quote(RedactedUrl(url))), err)); };
  auto first = dial::ParseTarget(url, {"http", "https"});
  if (!first) return failure(first.error());
  std::shared_ptr<dial::ssl::context> tls;  // made once a hop needs it
  for (int redirects = 0;; ++redirects) {
    auto target = dial::ParseTarget(url, {"http", "https"});
    if (!target) return failure(target.error());
    auto proxy = ProxyFor(target->scheme, target->host, target->port, opts.env);
    if (!proxy) return failure(proxy.error());
    if (!tls && (target->tls || (*proxy && (*proxy)->tls))) {
      auto made = dial::ClientTls();
      if (!made) return failure(made.error());
      tls = std::move(*made);
    }
    ExchangeBase::Request req{*target, *proxy, "", opts.user_agent};
    // Credentials from the first URL go only to its own host; a URL that a
    // redirect names may carry its own.
    const std::string& userinfo = !target->userinfo.empty()
                                      ? target->userinfo
                                      : (dial::KeepsCredentials(*first, *target) ? first->userinfo : target->userinfo);
    if (!userinfo.empty()) req.authorization = "Basic " + Base64Encode(userinfo);

    auto hop = dial::WithStreamType(*target, *proxy, [&]<class S>(std::type_identity<S>) {
      return std::unique_ptr<ExchangeBase>(std::make_unique<Exchange<S>>(ctx, tls, RedactedUrl(url)));
    });
    if (auto r = hop->Start(req); !r) return failure(r.error());
    if (!dial::IsRedirect(hop->Status()) || hop->Location().empty())
      return std::unique_ptr<HttpResponse>(std::move(hop));
    if (redirects == kMaxRedirects) return failure(Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    auto next = dial::ResolveLocation(url, hop->Location());
    if (!next) return failure(next.error());
    url = std::move(*next);
  }
}

}  // namespace halvo::net
