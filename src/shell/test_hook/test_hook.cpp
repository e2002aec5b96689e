#include "shell/test_hook.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/shellfw/gtk.hpp"

namespace kelm::shell {

void start_test_hook(std::shared_ptr<platform::shellfw::Backend> backend) {
  std::thread([backend] {
    static std::mutex out;
    for (std::string line; std::getline(std::cin, line);) {
      auto v = platform::json::parse(line);
      if (!v || !v->is_object()) continue;
      auto* id = v->find("id");
      auto* window = v->find("window");
      auto* command = v->find("command");
      auto* args = v->find("args");
      if (!id || !id->to_u64() || !window || !window->if_string() || !command || !command->if_string() || !args ||
          !args->if_string())
        continue;
      auto n = *id->to_u64();
      backend->post_main([backend, n, w = *window->if_string(), c = *command->if_string(), a = *args->if_string()] {
        platform::shellfw::gtk_evaluate_bridge_call(*backend, w, c, a, [n](std::string reply) {
          std::lock_guard l(out);
          std::printf("hook %llu %s\n", static_cast<unsigned long long>(n), reply.c_str());
          std::fflush(stdout);
        });
      });
    }
  }).detach();
}

}  // namespace kelm::shell
