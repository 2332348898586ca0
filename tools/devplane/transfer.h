// File transfers for people: raw bytes over HTTP, streamed through an
// agent's "fs.upload" and "fs.download".
//
//   POST /agents/{id}/upload?path=/abs/file     request body -> the file
//   GET  /agents/{id}/download?path=/abs/path   the file (a directory as .tar.gz)
//
// Both take root=/abs/dir, any number of times: the path must then lie
// within one of those directories.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "controlplane/controlplane.h"

namespace halvo::devplane {

// Serves the request whose header has been read when it is an upload or a
// download, and returns true; returns false, touching nothing, for any
// other request.
bool ServeTransfer(controlplane::ControlPlane& plane, boost::asio::ip::tcp::socket& sock,
                   boost::beast::flat_buffer& buf,
                   boost::beast::http::request_parser<boost::beast::http::empty_body>& header);

}  // namespace halvo::devplane
