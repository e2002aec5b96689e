#pragma once

#include <optional>
#include <string>
#include <string_view>

// The page's side of the channel, injected into every page of the
// application, and the message formats both sides agree on (see README.md).
namespace kelm::platform::shellfw {

// The script that defines window.__kelmShell.
std::string_view bridge_script();
// Its policy source expression, "'sha256-<base64>'".
std::string bridge_script_hash();
// The policy with the hash added to its script sources.
std::string with_script_hash(const std::string& csp, const std::string& hash);

// A page's call: {"command": text, "args": text holding the JSON object}.
struct PageCall {
  std::string command;
  std::string args_json;
};
std::optional<PageCall> read_page_call(std::string_view message);

// The reply envelope: {"ok":true,"value":<json>} or {"ok":false,"error":"text"}.
std::string reply_envelope(bool ok, std::string_view payload);

}  // namespace kelm::platform::shellfw
