#pragma once

#include <memory>

#include "platform/shellfw/shellfw.hpp"

namespace kelm::shell {

// Test builds only (tandemquill-testhook): reads page calls from standard
// input, one JSON line {"id":N,"window":W,"command":C,"args":{...}}, makes
// each through the page's own bridge in that window, and writes
// "hook N <reply envelope>" lines to standard output. A line
// {"window":W,"navigate":URL} makes that window's page try to go to URL;
// {"uri":W} writes "uri <address the window shows>".
// {"id":N,"window":W,"click":NAME,"role":R} clicks, inside the page, the one
// shown element of role R ("button" when absent, or "switch") whose
// accessible name is NAME, as a user's click would; {"id":N,"window":W,
// "read":CSS} answers the shown text of each matching element, and
// {"id":N,"window":W,"layout":CSS} the page's viewport size and the box of
// each. {"id":N,"window":W,"inspect":true} answers what the toolkit shows:
// the window's and its page's sizes, its visibility, its menu bar (labels,
// sensitivity, submenus) and the program's top-level windows;
// {"id":N,"window":W,"activate":[LABEL,...]} chooses the menu bar entry at
// that path of labels; {"id":N,"window":W,"present":true} shows,
// un-minimises and focuses the window, as the tray's open entry does. Each answers with a "hook N" line.
void start_test_hook(std::shared_ptr<platform::shellfw::Backend> backend);

}  // namespace kelm::shell
