#pragma once

// One headless device on a namespace host, spoken to in JSON lines.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "e2e/netns.hpp"

namespace kelm::testing {

struct HarnessDevice {
  netns::Process proc;
  std::string name;

  nlohmann::json ask(const std::string& line) {
    proc.write(line + "\n");
    auto answer = proc.read_line(std::chrono::seconds(15));
    if (!answer) return nlohmann::json{{"error", "no answer"}};
    return nlohmann::json::parse(*answer, nullptr, false);
  }
  nlohmann::json send(const nlohmann::json& cmd) { return ask(cmd.dump()); }
  nlohmann::json snapshot() { return ask(R"({"cmd":"snapshot"})")["snapshot"]; }
};

// The device named `name` in a snapshot, or null.
inline nlohmann::json find_device(const nlohmann::json& snapshot, const std::string& name) {
  for (auto& d : snapshot["devices"])
    if (d["name"] == name) return d;
  return nullptr;
}

}  // namespace kelm::testing
