// The bearer token every API call must carry. Generated at first start into
// a file only its owner can read (mode 0600, or an access list on Windows);
// a file that others can read is refused rather than trusted.
#pragma once

#include <string>
#include <string_view>

namespace vm30::forecourt {

// Reads the token from `path`, or creates the file with a new random token.
// Throws std::runtime_error with one line (never the token itself).
std::string LoadOrCreateToken(const std::string& path);

// Compares in time independent of where the texts differ.
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace vm30::forecourt
