#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "application/runtime.hpp"
#include "network/session/session.hpp"
#include "platform/keychain/keychain.hpp"
#include "platform/pasteboard/memory.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kelm::test {

// What a runtime under test is given: its own data directory, an in-memory
// keychain and an in-memory pasteboard the test can copy to and read, and
// (options()) a discovery and sessions played by the test.
struct RuntimeHarness {
  TempDir dir;
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  std::shared_ptr<platform::pasteboard::MemoryPasteboard> board = platform::pasteboard::make_memory_pasteboard();

  std::filesystem::path data() const { return dir / "data"; }

  // The pasteboard and keychain above; discovery and sessions as the caller sets them.
  application::StartOptions base_options() const {
    application::StartOptions o;
    o.pasteboard = board->factory();
    o.keychain = keychain;
    return o;
  }

  // Discovery that only hands its event channel and refresh notice to the
  // test, and sessions that only wait for their token.
  std::mutex m;
  std::optional<platform::async::Sender<discovery::DiscoveryEvent>> discovery_tx;
  std::shared_ptr<platform::async::Notify> refresh;
  std::vector<platform::async::CancellationToken> session_tokens;

  application::StartOptions options() {
    application::StartOptions o = base_options();
    o.discovery = [this](application::DiscoveryContext ctx) -> platform::async::Task<void> {
      {
        std::lock_guard lock(m);
        discovery_tx = ctx.events;
        refresh = ctx.refresh;
      }
      co_await ctx.token.cancelled();
    };
    o.sessions = [this](boost::asio::ip::tcp::socket, network::session::SessionContext ctx, std::optional<std::string>,
                        bool) -> platform::async::Task<void> {
      {
        std::lock_guard lock(m);
        session_tokens.push_back(ctx.token);
      }
      co_await ctx.token.cancelled();
    };
    return o;
  }

  // Plays discovery finding a device.
  void found(std::string id, std::string name, std::array<std::uint8_t, 4> ip = {10, 77, 0, 9}) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        if (discovery_tx) {
          discovery_tx->try_send(discovery::DiscoveryEvent{
              discovery::DiscoveryEvent::Found{{std::move(id), std::move(name), {ip, 38421}}}});
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "discovery never started";
  }
};

// The first snapshot that satisfies `pred`, polled every `step`; a test
// failure with the last snapshot when none does within `limit`.
inline application::Snapshot wait_for(const application::Handle& h,
                                      const std::function<bool(const application::Snapshot&)>& pred,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = h.snapshot();
    if (pred(s)) return s;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached; last snapshot " << s.serialize();
      return s;
    }
    std::this_thread::sleep_for(step);
  }
}

inline application::Snapshot wait_ready(const application::Handle& h) {
  return wait_for(h, [](const application::Snapshot& s) { return s.phase != "starting"; });
}

inline const devices::DeviceView* device(const application::Snapshot& s, const std::string& id) {
  for (auto& d : s.devices)
    if (d.id == id) return &d;
  return nullptr;
}

inline error::Status act(const application::Handle& h, application::Action::RefreshDiscovery a) {
  return run(h.action({a}));
}
template <class A>
error::Status act(const application::Handle& h, A a) {
  return run(h.action(application::Action{std::move(a)}));
}

}  // namespace kelm::test
