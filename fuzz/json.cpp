// The strict JSON reader. Beyond "no crash": whatever it accepts, the plain
// nlohmann reader accepts too (ours only ever refuses more), and every
// accepted value can be described the way failure texts describe it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/describe.hpp"
#include "platform/json/json.hpp"

namespace json = kelm::platform::json;

namespace {

void walk(const json::Value& v) {
  (void)json::describe(v);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) walk(e);
  } else if (const auto* o = v.if_object()) {
    for (const auto& m : *o) walk(m.second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool keep : {false, true}) {
    json::ParseError error;
    const auto value = json::parse(text, json::ParseOptions{.keep_duplicate_keys = keep, .max_depth = 128}, &error);
    if (!value) {
      (void)error.describe();
      continue;
    }
    if (!nlohmann::json::accept(text)) std::abort();
    walk(*value);
  }
  return 0;
}
