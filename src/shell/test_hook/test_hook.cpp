#include "shell/test_hook.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/shellfw/gtk.hpp"
#include "platform/shellfw/gtk_internal.hpp"

namespace kelm::shell {
namespace {

namespace fw = platform::shellfw;

// Run in the page: the one visible element of `role` whose accessible name is
// `name` gets a click, so the page's own handler acts as for a user's click.
// A missing, doubled or disabled element is a failure that lists what is there.
constexpr const char* kClickScript = R"JS(
const selectors = { button: 'button, [role="button"], summary', switch: '[role="switch"], input[type="checkbox"]' };
const selector = selectors[role] ?? role;
const nameOf = (el) =>
  (el.getAttribute('aria-label') ?? (el.labels && el.labels[0] ? el.labels[0].innerText : el.innerText) ?? '').trim();
const shown = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
const found = shown.filter((el) => nameOf(el) === name);
if (found.length !== 1)
  return JSON.stringify({ ok: false, error: `${found.length} shown ${role} named "${name}"; shown: ${JSON.stringify(shown.map(nameOf))}` });
const el = found[0];
if (el.disabled || el.getAttribute('aria-disabled') === 'true')
  return JSON.stringify({ ok: false, error: `"${name}" is disabled` });
el.scrollIntoView({ block: 'center' });
el.click();
return JSON.stringify({ ok: true, value: null });
)JS";

// Run in the page: the text a user sees in each shown element matching `selector`.
constexpr const char* kReadScript = R"JS(
const shown = [...document.querySelectorAll(selector)].filter((el) => el.getClientRects().length > 0);
return JSON.stringify({ ok: true, value: shown.map((el) => el.innerText) });
)JS";

const std::string* text_of(const platform::json::Value& v, const char* key) {
  auto* f = v.find(key);
  return f ? f->if_string() : nullptr;
}

}  // namespace

void start_test_hook(std::shared_ptr<platform::shellfw::Backend> backend) {
  std::thread([backend] {
    static std::mutex out;
    auto answer = [](unsigned long long n) {
      return [n](std::string reply) {
        std::lock_guard l(out);
        std::printf("hook %llu %s\n", n, reply.c_str());
        std::fflush(stdout);
      };
    };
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
      auto* window = text_of(*v, "window");
      if (!id || !id->to_u64() || !window) continue;
      auto n = static_cast<unsigned long long>(*id->to_u64());
      if (auto* name = text_of(*v, "click")) {
        auto* role = text_of(*v, "role");
        backend->post_main([backend, w = *window,
                            args = std::vector<std::pair<std::string, std::string>>{{"name", *name},
                                                                                    {"role", role ? *role : "button"}},
                            done = answer(n)] { fw::gtk::run_in_page(*backend, w, kClickScript, args, done); });
        continue;
      }
      if (auto* selector = text_of(*v, "read")) {
        backend->post_main([backend, w = *window,
                            args = std::vector<std::pair<std::string, std::string>>{{"selector", *selector}},
                            done = answer(n)] { fw::gtk::run_in_page(*backend, w, kReadScript, args, done); });
        continue;
      }
      auto* command = text_of(*v, "command");
      auto* args = text_of(*v, "args");
      if (!command || !args) continue;
      backend->post_main([backend, n, w = *window, c = *command, a = *args, done = answer(n)] {
        platform::shellfw::gtk_evaluate_bridge_call(*backend, w, c, a, done);
      });
    }
  }).detach();
}

}  // namespace kelm::shell
