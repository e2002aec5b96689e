/*
 * Provides a gtest fixture and helpers that run mdns daemons inside a shared three-host
 * network-namespace bed. The bed is made once per test program and kept in a static; if it cannot
 * be made, the stored reason is printed and every test on the fixture is skipped in SetUp.
 * daemon_in starts a Daemon from within one host, service builds a description on the shared kType
 * with fixed TXT pairs, and resolve_all and removed poll a browse receiver in 200 ms steps until
 * they see what they wait for or a deadline passes.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "e2e/netns.hpp"
#include "platform/mdns/daemon.hpp"

namespace kelm::testing {

namespace mdns = kelm::platform::mdns;

// Three hosts on one bridge, shared by every test of the program.
class MdnsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The null check lets every suite derived from this fixture reuse a bed already made by an
    // earlier suite; on failure bed_ stays empty and why_not_ holds the reason SetUp prints.
    if (!bed_) bed_ = netns::Bed::make("kqm", 3, why_not_);
  }

  void SetUp() override {
    if (!bed_) GTEST_SKIP() << why_not_;
  }

  static netns::Bed& bed() { return *bed_; }

  // A daemon whose sockets live in host i.
  static error::Result<mdns::Daemon> daemon_in(int i) {
    // start is wrapped in a lambda so in_host can run it inside host i and hand its Result back to
    // the caller.
    return bed_->in_host(i, [] { return mdns::Daemon::start(); });
  }

  static inline std::unique_ptr<netns::Bed> bed_;  // torn down when the program ends
  static inline std::string why_not_;
};

inline const std::string kType = "_bm-kelm._tcp.local.";

inline mdns::ServiceDescription service(const std::string& label, const std::string& addresses, const std::string& name,
                                        char id_digit) {
  // value() assumes these inputs are accepted, so labels passed here must be valid instances of at
  // most 63 bytes and addresses a comma list without spaces or empty entries.
  return mdns::describe(kType, label, label + ".local.", addresses, 38421,
                        {{"device_id", "bm_" + std::string(64, id_digit)},
                         {"device_name", name},
                         {"platform", "macos"},
                         {"app_version", "0.2.3"},
                         {"protocol_version", "2"}})
      .value();
}

template <class T>
std::optional<T> next(platform::async::Receiver<T>& rx, std::chrono::milliseconds limit) {
  bool finished = false;
  // The finished flag is discarded, so callers only learn whether a value arrived within limit.
  return rx.receive_blocking_for(limit, finished);
}

// Collects resolutions until every wanted name has resolved or time runs out.
inline std::map<std::string, mdns::ResolvedService> resolve_all(platform::async::Receiver<mdns::ServiceEvent>& rx,
                                                                std::set<std::string> wanted,
                                                                std::chrono::seconds limit = std::chrono::seconds(15)) {
  std::map<std::string, mdns::ResolvedService> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Short 200 ms waits let the loop recheck the deadline; Resolved events for names not in wanted
  // are stored too, so the map may hold more entries than asked for, and a repeat for one name
  // overwrites the earlier entry.
  while (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
    auto e = next(rx, std::chrono::milliseconds(200));
    if (!e) continue;
    if (auto* r = std::get_if<mdns::Resolved>(&*e)) {
      got[r->service.full_name] = r->service;
      wanted.erase(r->service.full_name);
    }
  }
  return got;
}

// Waits for the removal of one name; other events are skipped.
inline bool removed(platform::async::Receiver<mdns::ServiceEvent>& rx, const std::string& full_name,
                    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = next(rx, std::chrono::milliseconds(200));
    if (!e) continue;
    if (auto* r = std::get_if<mdns::Removed>(&*e); r && r->full_name == full_name) return true;
  }
  return false;
}

}  // namespace kelm::testing
