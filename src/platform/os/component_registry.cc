#include "platform/os/component_registry.h"

#include "platform/os/mutex.h"

namespace brivel {

namespace {

struct ComponentRegistry {
  Mutex mutex;
  std::vector<RegisteredComponent> components GUARDED_BY(mutex);
};

ComponentRegistry& Registry() {
  static ComponentRegistry registry;
  return registry;
}

}  // namespace

void RegisterComponent(const std::string& page, const std::string& class_name) {
  ComponentRegistry& registry = Registry();
  MutexLock lock(registry.mutex);
  for (const auto& c : registry.components) {
    if (c.page == page && c.class_name == class_name) return;
  }
  registry.components.push_back({page, class_name});
}

std::vector<RegisteredComponent> RegisteredComponents() {
  ComponentRegistry& registry = Registry();
  MutexLock lock(registry.mutex);
  return registry.components;
}

}  // namespace brivel
