// Whether a socket libcurl opened has reached its peer: the one question the
// transfer asks a socket itself. One source file per platform (getpeername
// of POSIX sockets or of winsock). A free function, safe from any thread.
#pragma once

#include <curl/curl.h>

namespace transfer {

// True when the socket is connected: it has a peer.
bool HasPeer(curl_socket_t socket);

}  // namespace transfer
