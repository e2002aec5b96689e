#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelm::platform::pasteboard::x11 {

// One target we put on the clipboard: its name, its bytes, and the type
// they are sent as (empty: the target's own name).
struct Offered {
  std::string target;
  std::string bytes;
  std::string type;
};
using Offer = std::vector<Offered>;

// Holds the CLIPBOARD selection for us and answers other clients' requests
// (INCR for large data) on a connection and thread of its own, so a paste
// elsewhere, or our own read of what we wrote, is answered at once whatever
// the clipboard thread is doing. Being awake anyway, that thread also tells
// whoever asks when the clipboard gets a new owner.
class Owner {
 public:
  static std::unique_ptr<Owner> start(const std::string& display, std::chrono::milliseconds timeout, std::string* why);
  // Stops answering; a clipboard we held becomes empty.
  ~Owner();

  // Takes the selection with these contents. Once it returns true the
  // server has made us the owner.
  bool publish(Offer offer);

  // Calls `changed` on the owner's thread whenever the server reports that
  // the clipboard changed hands (ours included), and once when the owner's
  // connection is lost, until the owner is destroyed; replaces any earlier
  // one.
  void watch(std::function<void()> changed);

  // True once the owner's connection to the server is gone: it holds the
  // clipboard no more and publishes nothing.
  bool lost() const;

  struct Impl;

 private:
  explicit Owner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::platform::pasteboard::x11
