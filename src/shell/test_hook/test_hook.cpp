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
      if (auto* nav = v->find("navigate"); nav && nav->if_string()) {
        auto* w = v->find("window");
        if (!w || !w->if_string()) continue;
        backend->post_main([backend, label = *w->if_string(), url = *nav->if_string()] {
          platform::shellfw::gtk_page_navigate(*backend, label, url);
        });
        continue;
      }
      if (auto* uri = v->find("uri"); uri && uri->if_string()) {
        backend->post_main([backend, label = *uri->if_string()] {
          std::lock_guard l(out);
          std::printf("uri %s\n", platform::shellfw::gtk_page_uri(*backend, label).c_str());
          std::fflush(stdout);
        });
        continue;
      }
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
