#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brivel {

// One network interface of this process's network namespace, as the kernel reports it now.
struct NetworkInterface {
  std::string name;
  int index = 0;
  bool point_to_point = false;  // IFF_POINTOPOINT
  bool up = false;              // IFF_UP: configured up
  bool running = false;         // IFF_RUNNING: the link is there (carrier)
};

// Every interface, in the order of their interface indexes (the order the kernel made them in).
// nullopt when the interfaces cannot be listed.
std::optional<std::vector<NetworkInterface>> ListNetworkInterfaces();

}  // namespace brivel
