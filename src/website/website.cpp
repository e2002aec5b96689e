/*
 * Builds the product and feedback addresses on kHost and opens them with a desktop opener program,
 * started detached so that the call returns at once. g_m guards the opener's name: tests replace
 * it through set_opener_for_tests, and open_page copies it under the same lock.
 */
#include "website/website.hpp"

#include <mutex>

#include "platform/system/process.hpp"

namespace kelm::website {
namespace {

std::mutex g_m;
std::string& opener() {
  // Debian's /usr/bin/open may be openvt; xdg-open is the desktop's opener.
  static std::string program = "/usr/bin/xdg-open";
  return program;
}

}  // namespace

std::string address(Page page) {
  return "https://" + std::string(kHost) + (page == Page::Product ? "/tandemquill/" : "/tandemquill-feedback/");
}

std::string failure_text() {
  return "macOS could not open the website. Visit " + std::string(kHost) + "/tandemquill/ in your browser.";
}

std::optional<std::string> open_page(Page page) {
  std::string program;
  {
    std::lock_guard l(g_m);
    program = opener();
  }
  if (!platform::system::start_detached(program, {address(page)})) return failure_text();
  return std::nullopt;
}

void set_opener_for_tests(std::string program) {
  std::lock_guard l(g_m);
  opener() = std::move(program);
}

}  // namespace kelm::website
