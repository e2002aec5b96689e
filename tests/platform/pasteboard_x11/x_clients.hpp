#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Other applications on the test's X server, written with plain Xlib, each
// on a connection of its own.
namespace kelm::test::x11 {

// Holds the clipboard and serves the given targets from a thread of its
// own; data longer than `chunk` goes by INCR.
class ForeignOwner {
 public:
  enum class Behaviour { Answer, Silent, StallAfterFirstChunk };
  struct Options {
    std::map<std::string, std::string> targets;
    Behaviour behaviour = Behaviour::Answer;
    std::size_t chunk = 64 * 1024;
  };
  explicit ForeignOwner(Options options);
  ~ForeignOwner();
  bool owns() const { return owns_; }
  int incr_started() const { return incr_started_; }
  int incr_finished() const { return incr_finished_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::thread thread_;
  std::atomic<bool> owns_{false};
  std::atomic<int> incr_started_{0}, incr_finished_{0};
  void run();
};

struct Pasted {
  std::string type;
  std::string bytes;
  bool incr = false;
};

// Pastes the clipboard as `target`, following INCR; nullopt when refused,
// or when nothing came within the limit.
std::optional<Pasted> paste(const std::string& target, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether any client owns the clipboard now.
bool clipboard_owned();

// The window that owns the clipboard now; 0 when none does.
unsigned long clipboard_owner();

// Has the server drop the clients that made these windows, all in one go,
// as xkill does for one; true once the server has done it.
bool kill_clients(const std::vector<unsigned long>& windows);

// The windows directly below the root, in ascending order.
std::vector<unsigned long> root_children();

}  // namespace kelm::test::x11
