// A two-way stream for browsers, which cannot speak the "Upgrade:
// halvo-stream" line protocol: GET /agents/{id}/socket upgraded to a
// WebSocket. The client's first message is {"method", "params", "roots"};
// after it each side sends one stream envelope (JSON text) per message,
// with the meaning StreamPump gives them. A stream that cannot be opened
// gets a close envelope with the error, then the WebSocket closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "controlplane/controlplane.h"

namespace halvo::devplane {

// Serves one WebSocket upgrade request on sock for agent; returns when the
// stream and the WebSocket are over.
void ServeSocket(boost::asio::ip::tcp::socket& sock,
                 const boost::beast::http::request<boost::beast::http::string_body>& req,
                 controlplane::AgentConn& agent);

}  // namespace halvo::devplane
