#pragma once

#include <exception>
#include <string>

namespace kelm::platform::system {

// What the exception being handled says of itself, for the log line written
// where a failure is turned into an error code. Call inside a catch block.
inline std::string current_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace kelm::platform::system
