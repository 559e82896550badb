/*
 * Gives fixed answers without state: the link is down, a dial returns text.
 */
#include "dialup/dialup.h"

namespace brivel {

bool IsOnline() { return false; }

std::string DialUp(const std::string&, const std::string&) { return "no dial-up service"; }

std::string HangUp() { return {}; }

void FreeDialUp() {}

}  // namespace brivel
