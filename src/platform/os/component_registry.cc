#include "platform/os/component_registry.h"

#include <mutex>

namespace brivel {

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<RegisteredComponent>& Registry() {
  static std::vector<RegisteredComponent> components;
  return components;
}

}  // namespace

void RegisterComponent(const std::string& page, const std::string& class_name) {
  std::lock_guard lock(RegistryMutex());
  for (const auto& c : Registry()) {
    if (c.page == page && c.class_name == class_name) return;
  }
  Registry().push_back({page, class_name});
}

std::vector<RegisteredComponent> RegisteredComponents() {
  std::lock_guard lock(RegistryMutex());
  return Registry();
}

}  // namespace brivel
