#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelm::platform::pasteboard::x11 {

// What we put on the clipboard: each target name with its bytes.
using Offer = std::vector<std::pair<std::string, std::string>>;

// Holds the CLIPBOARD selection for us and answers other clients' requests
// (INCR for large data) on a connection and thread of its own, so a paste
// elsewhere, or our own read of what we wrote, is answered at once whatever
// the clipboard thread is doing.
class Owner {
 public:
  static std::unique_ptr<Owner> start(const std::string& display, std::chrono::milliseconds timeout, std::string* why);
  // Stops answering; a clipboard we held becomes empty.
  ~Owner();

  // Takes the selection with these contents. Once it returns true the
  // server has made us the owner.
  bool publish(Offer offer);

  struct Impl;

 private:
  explicit Owner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::platform::pasteboard::x11
