#pragma once

// What the peer-road tests share: two devices that see each other, the
// runtime's sentences, and pairing by the list.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/device.hpp"

namespace kelm::testing::road {

using nlohmann::json;
using namespace std::chrono_literals;

// Every duration five times shorter on both ends: a pairing limit of 24 s,
// silence noticed after 3 s, a back-off unit of 200 ms.
inline const std::vector<std::string> kFast = {"--time-scale", "5"};
inline constexpr double kScale = 5;

inline const json kOk = {{"ok", nullptr}};
inline const std::string kInvalidAddress =
    "Enter the other device's private IPv4 address on the same local network (for example, 192.168.1.20).";
inline const std::string kInterrupted = "The connection was interrupted.";
inline const std::string kInvalidState = "This device cannot connect in its current state.";
inline const std::string kPairingEnded =
    "Pairing ended before both devices approved. Connect again, compare the new code, and choose Allow on both "
    "devices.";

inline json refused(const std::string& sentence) { return {{"error", sentence}}; }

// a's view of b, or null.
inline json view(HarnessDevice& a, const HarnessDevice& b) { return find_device(a.snapshot(), b.name); }

// a's view of b meets `conditions` within `limit`.
inline bool sees(HarnessDevice& a, const HarnessDevice& b, json conditions, std::chrono::milliseconds limit) {
  conditions["device"] = b.name;
  return a.reached(conditions, limit);
}

inline json approve(const json& v) {
  return {{"type", "approve"}, {"id", v["id"]}, {"generation", v["generation"]}, {"code", v["pairing_code"]}};
}

// Starts two devices and waits until each lists the other as discovered.
inline std::unique_ptr<Lan> two_devices(const std::string& prefix, std::string& why,
                                        const std::vector<std::string>& flags = kFast, int hosts = 2) {
  auto lan = Lan::start(prefix, hosts, flags, why);
  if (!lan) return nullptr;
  auto& one = (*lan)[1];
  auto& two = (*lan)[2];
  if (!sees(one, two, {{"state", "discovered"}}, 20s) || !sees(two, one, {{"state", "discovered"}}, 20s)) {
    why = "the devices did not find each other";
    ADD_FAILURE() << why;
    return nullptr;
  }
  return lan;
}

// Both devices show a pairing of the same code; then a's and b's views.
inline ::testing::AssertionResult both_pairing(HarnessDevice& a, HarnessDevice& b, json& va, json& vb) {
  if (!sees(a, b, {{"state", "pairing"}}, 10s) || !sees(b, a, {{"state", "pairing"}}, 10s))
    return ::testing::AssertionFailure() << "no pairing: " << view(a, b).dump() << " / " << view(b, a).dump();
  va = view(a, b);
  vb = view(b, a);
  if (!va["pairing_code"].is_string() || va["pairing_code"] != vb["pairing_code"])
    return ::testing::AssertionFailure() << "codes differ: " << va.dump() << " / " << vb.dump();
  return ::testing::AssertionSuccess();
}

// a dials b from its list, both users approve the code, both connect.
inline ::testing::AssertionResult pair(HarnessDevice& a, HarnessDevice& b) {
  auto dial = a.act({{"type", "connect"}, {"id", view(a, b)["id"]}});
  if (dial != kOk) return ::testing::AssertionFailure() << "connect: " << dial.dump();
  json va, vb;
  if (auto r = both_pairing(a, b, va, vb); !r) return r;
  for (auto [d, v] : {std::pair{&a, &va}, std::pair{&b, &vb}}) {
    auto answer = d->act(approve(*v));
    if (answer != kOk) return ::testing::AssertionFailure() << d->name << " approve: " << answer.dump();
  }
  if (!sees(a, b, {{"state", "connected"}, {"trusted", true}}, 10s) ||
      !sees(b, a, {{"state", "connected"}, {"trusted", true}}, 10s))
    return ::testing::AssertionFailure() << "not connected: " << view(a, b).dump() << " / " << view(b, a).dump();
  return ::testing::AssertionSuccess();
}

}  // namespace kelm::testing::road
