#pragma once

#include <string>

namespace brivel {

// Dial-up networking. This build has no dial-up service: no connection ever counts as up, and
// dialling and hanging up do nothing. A job without a dial-up entry never dials; a job with one
// ends with "Can't dial ISP!".

// True when a dial-up connection counts as up.
bool IsOnline();
// Dials the phonebook entry `entry` (with `number` instead of the entry's own when not empty).
// The result text is informational only.
std::string DialUp(const std::string& entry, const std::string& number);
// Hangs up the connection this program dialled, if any.
std::string HangUp();
// Releases the dial-up interface.
void FreeDialUp();

}  // namespace brivel
