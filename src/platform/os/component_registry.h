#pragma once

#include <string>
#include <vector>

namespace brivel {

// A list of the program's components by palette page, for tools that list what the project
// offers. Components record themselves through their registration routine.
struct RegisteredComponent {
  std::string page;        // "Internet"
  std::string class_name;  // "TThrSocket"
};

void RegisterComponent(const std::string& page, const std::string& class_name);
// Every component recorded so far, in the order recorded; one entry per (page, class) pair.
std::vector<RegisteredComponent> RegisteredComponents();

}  // namespace brivel
