// The one translation unit that compiles Boost.Asio and Boost.Beast, so the
// rest of the agent includes their headers without recompiling their bodies.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
