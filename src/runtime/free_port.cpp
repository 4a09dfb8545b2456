/*
 * Finds an unused loopback port by binding a short-lived socket to port 0 and reading back the
 * number it received.
 */
#include "runtime/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/process.h"

namespace varno {

std::uint16_t pick_free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return kFallbackServerPort;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return kFallbackServerPort;
  if (::listen(fd.get(), 1) != 0) return kFallbackServerPort;
  socklen_t len = sizeof addr;
  // The bind leaves `addr` at port 0; this call fills in the assigned port, in network byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return kFallbackServerPort;
  return ntohs(addr.sin_port);
}

}  // namespace varno
