#pragma once

// One headless device on a namespace host, spoken to in JSON lines, and a
// small LAN of them.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/netns.hpp"

namespace kelm::testing {

struct HarnessDevice {
  netns::Process proc;
  std::string name;

  nlohmann::json ask(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    proc.write(line + "\n");
    auto answer = proc.read_line(limit);
    if (!answer) return nlohmann::json{{"error", "no answer"}};
    return nlohmann::json::parse(*answer, nullptr, false);
  }
  nlohmann::json send(const nlohmann::json& cmd) { return ask(cmd.dump()); }
  nlohmann::json snapshot() { return ask(R"({"cmd":"snapshot"})")["snapshot"]; }
  // The answer to the action object `action`.
  nlohmann::json act(const nlohmann::json& action) { return send({{"cmd", "action"}, {"action", action}}); }
  // Waits for the harness's wait_for conditions; the answer holds the
  // snapshot, with "error":"timeout" when they did not come true in time.
  nlohmann::json wait_for(nlohmann::json conditions, std::chrono::milliseconds limit) {
    conditions["cmd"] = "wait_for";
    conditions["timeout_ms"] = limit.count();
    return ask(conditions.dump(), limit + std::chrono::seconds(10));
  }
  bool reached(const nlohmann::json& conditions, std::chrono::milliseconds limit) {
    auto answer = wait_for(conditions, limit);
    return !answer.contains("error") && answer.contains("snapshot");
  }
};

// The device named `name` in a snapshot, or null.
inline nlohmann::json find_device(const nlohmann::json& snapshot, const std::string& name) {
  for (auto& d : snapshot["devices"])
    if (d["name"] == name) return d;
  return nullptr;
}

// Hosts 1..N, each running one device named "Host <i>".
struct Lan {
  std::unique_ptr<netns::Bed> bed;
  std::vector<HarnessDevice> devices;

  HarnessDevice& operator[](int host) { return devices.at(static_cast<std::size_t>(host - 1)); }

  // Makes the hosts and starts every device with `flags`, then waits until
  // each is ready. nullptr when the bed cannot be made (`why` says why: the
  // test skips), or when a device does not come up (a failure).
  static std::unique_ptr<Lan> start(const std::string& prefix, int hosts, const std::vector<std::string>& flags,
                                    std::string& why) {
    ::signal(SIGPIPE, SIG_IGN);  // a device that died must fail the test, not end it
    auto lan = std::make_unique<Lan>();
    lan->bed = netns::Bed::make(prefix, hosts, why);
    if (!lan->bed) return nullptr;
    for (int i = 1; i <= hosts; ++i) {
      std::string name = "Host " + std::to_string(i);
      std::vector<std::string> argv = {"/usr/bin/env", "COMPUTERNAME=" + name, KELM_HARNESS_PATH};
      argv.insert(argv.end(), flags.begin(), flags.end());
      auto p = lan->bed->spawn_in(i, argv);
      if (!p) {
        why = "could not start the device on host " + std::to_string(i);
        ADD_FAILURE() << why;
        return nullptr;
      }
      lan->devices.push_back({std::move(*p), name});
    }
    for (auto& d : lan->devices) {
      if (!d.reached({{"phase", "ready"}}, std::chrono::seconds(10))) {
        why = d.name + " did not come up";
        ADD_FAILURE() << why;
        return nullptr;
      }
    }
    return lan;
  }

  // Stops every device; one that does not end with status 0 (a crash, or a
  // sanitizer's report at exit) fails the test.
  ~Lan() {
    for (auto& d : devices) {
      if (d.proc.running()) d.ask(R"({"cmd":"stop"})");
      auto status = d.proc.wait(std::chrono::seconds(10));
      if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        ADD_FAILURE() << d.name << " did not end cleanly (wait status " << (status ? *status : -1) << ")";
    }
  }
};

}  // namespace kelm::testing
