#include "assets/assets.hpp"

#include "shell/config.hpp"

namespace kelm::shell {

// The window's own scheme serves the embedded page; the lookup rules and which
// files carry the policy belong to the asset table.
platform::shellfw::Asset page_asset(std::string_view path) {
  assets::Response r = assets::serve(path);
  return {std::move(r.body), std::move(r.content_type), r.content_security_policy.has_value()};
}

}  // namespace kelm::shell
