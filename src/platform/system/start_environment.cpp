/*
 * Copies the process environment once, during static initialisation, into owned strings without
 * the two launch-token entries, and hands out a null-terminated pointer array into those copies.
 * The function-local static in taken() builds it on first use, and g_at_start makes that first use
 * happen before main.
 */
#include "platform/system/start_environment.hpp"

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kelm::platform::system {
namespace {

bool launch_token(std::string_view entry) {
  for (std::string_view name : {"DESKTOP_STARTUP_ID=", "XDG_ACTIVATION_TOKEN="})
    if (entry.starts_with(name)) return true;
  return false;
}

class Taken {
 public:
  Taken() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (!launch_token(*e)) entries_.emplace_back(*e);
    // Pointers are taken only after entries_ has stopped growing, so no reallocation can move the
    // string storage they point into.
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

const Taken& taken() {
  static const Taken t;
  return t;
}

// Taken during static initialisation, whichever comes first: this or a
// first call from another initialiser.
[[maybe_unused]] const Taken& g_at_start = taken();

}  // namespace

char* const* start_environment() { return taken().get(); }

}  // namespace kelm::platform::system
