#include "platform/os/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

namespace brivel {

std::optional<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  struct ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::vector<NetworkInterface> interfaces;
  // An interface appears once for its link and once for every address; a link without a hardware
  // address (a point-to-point link) has no address at all in its entry. The flags are the
  // interface's in every one of them.
  for (const struct ifaddrs* entry = all; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    const std::string name = entry->ifa_name;
    if (std::any_of(interfaces.begin(), interfaces.end(), [&](const NetworkInterface& i) { return i.name == name; }))
      continue;
    NetworkInterface one;
    one.name = name;
    one.index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    if (one.index == 0) continue;  // gone in the meantime
    one.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
    one.up = (entry->ifa_flags & IFF_UP) != 0;
    one.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    interfaces.push_back(std::move(one));
  }
  ::freeifaddrs(all);
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return interfaces;
}

}  // namespace brivel
