// The one translation unit that compiles Boost.Beast (BOOST_BEAST_SEPARATE_COMPILATION) and the
// TLS layer of Boost.Asio (BOOST_ASIO_SEPARATE_COMPILATION), for every HTTP and websocket server
// of the tree and the test server.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
