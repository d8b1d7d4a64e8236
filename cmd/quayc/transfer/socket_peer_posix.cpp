/*
 * Tests a connection by asking for its peer's address.
 */
#include <sys/socket.h>

#include "cmd/quayc/transfer/socket_peer.h"

namespace transfer {

bool HasPeer(curl_socket_t socket) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  // Any failure counts as unconnected.
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

}  // namespace transfer
