/*
 * Swaps the DISPLAY environment variable for one scope and puts back the earlier value, or its
 * absence, when destroyed.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kelm::test {

// Sets DISPLAY (or unsets it, for nullopt) while it lives.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    if (value)
      ::setenv("DISPLAY", value->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  ~DisplayVariable() {
    if (old_)
      ::setenv("DISPLAY", old_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  DisplayVariable(const DisplayVariable&) = delete;
  DisplayVariable& operator=(const DisplayVariable&) = delete;

 private:
  // Empty when DISPLAY was unset at construction, so the destructor unsets it again instead of
  // setting it.
  std::optional<std::string> old_;
};

}  // namespace kelm::test
