/*
 * Builds one sentence of advice from a single walk over the interface list: each usable address
 * becomes a URL with the port, and the joined URLs, or their absence, choose the wording.
 */
#include "server/reach.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace server {

std::string reach_text(int port) {
  const std::string suffix = ":" + std::to_string(port) + "/";
  std::string others;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      char name[INET6_ADDRSTRLEN] = "";
      std::string url;
      // An interface can be listed with no address, so the null test must come before the family
      // is read.
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        const in_addr ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(ip.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &ip, name, sizeof(name))) {
          url = "http://" + std::string(name) + suffix;
        }
      } else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip) && ::inet_ntop(AF_INET6, &ip, name, sizeof(name))) {
          // Brackets keep the address's own colons apart from the one before the port.
          url = "http://[" + std::string(name) + "]" + suffix;
        }
      }
      if (!url.empty()) {
        others += (others.empty() ? "" : ", ") + url;
      }
    }
    ::freeifaddrs(list);
  }
  const std::string here = "http://127.0.0.1" + suffix;
  // A failed getifaddrs also leaves others empty, so it reads the same as having no network
  // address.
  return others.empty() ? "only this machine reaches it: open the page at " + here
                        : "open the page at " + others + " for invite links that others can use (" + here +
                              " is this machine's alone)";
}

} // namespace server
