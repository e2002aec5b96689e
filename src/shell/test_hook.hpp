#pragma once

#include <memory>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::shell {

// Test builds only (tandemquill-testhook): reads page calls from standard
// input, one JSON line {"id":N,"window":W,"command":C,"args":{...}}, makes
// each through the page's own bridge in that window, and writes
// "hook N <reply envelope>" lines to standard output.
void start_test_hook(std::shared_ptr<platform::shellfw::Backend> backend);

}  // namespace kelm::shell
