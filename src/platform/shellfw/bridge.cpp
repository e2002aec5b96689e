/*
 * Provides the page-side script that defines window.__kelmShell, the CSP hash that lets this
 * inline script run, and the JSON formats for a page call and its reply. A page call carries
 * `args` as a JSON string nested inside the JSON message, and `read_page_call` gets it back as
 * text without parsing it. Replies are wrapped by `reply_envelope`, and the script unwraps them,
 * returning `value` or throwing `error`.
 */
#include "platform/shellfw/bridge.hpp"

#include <openssl/evp.h>

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"

namespace kelm::platform::shellfw {

std::string_view bridge_script() {
  // The script returns early if already defined, and makes the object frozen and non-configurable.
  // `dispatch` copies the handler list before calling handlers, so handlers that unsubscribe
  // during the call do not disturb the loop, and it logs a handler's exception and carries on with
  // the rest.
  return R"JS((() => {
  if (window.__kelmShell) return;
  const channel = window.webkit.messageHandlers.kelm;
  const listeners = new Map();
  let next = 1;
  const shell = {
    invoke(command, args) {
      const text = JSON.stringify({ command: String(command), args: JSON.stringify(args === undefined ? {} : args) });
      return channel.postMessage(text).then((reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      });
    },
    listen(event, handler) {
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => { const m = listeners.get(event); if (m) m.delete(id); };
    },
    dispatch(event, payload) {
      const m = listeners.get(event);
      if (!m) return;
      const value = JSON.parse(payload);
      for (const handler of [...m.values()]) {
        try { handler(value); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__kelmShell', { value: Object.freeze(shell), configurable: false, writable: false });
})();
)JS";
}

// Computed from the script text on every call, so the hash always matches the current script.
std::string bridge_script_hash() {
  auto digest = crypto::sha256(bridge_script());
  // Base64 of the 32-byte digest is 44 characters plus a NUL, which fits in 64; `n` leaves out the
  // NUL.
  unsigned char out[64] = {};
  int n = EVP_EncodeBlock(out, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) + "'";
}

// Inserts after the first "script-src 'self'", e.g. "script-src 'self'; img-src *" becomes
// "script-src 'self' 'sha256-…'; img-src *". If that directive is missing, the policy is returned
// unchanged.
std::string with_script_hash(const std::string& csp, const std::string& hash) {
  const std::string directive = "script-src 'self'";
  auto at = csp.find(directive);
  if (at == std::string::npos) return csp;
  std::string out = csp;
  out.insert(at + directive.size(), " " + hash);
  return out;
}

std::optional<PageCall> read_page_call(std::string_view message) {
  auto v = json::parse(message);
  if (!v || !v->is_object()) return std::nullopt;
  auto* obj = v->if_object();
  // Any member besides "command" and "args" makes the message invalid.
  if (obj->size() != 2) return std::nullopt;
  auto* c = v->find("command");
  auto* a = v->find("args");
  if (!c || !a || !c->is_string() || !a->is_string()) return std::nullopt;
  return PageCall{*c->if_string(), *a->if_string()};
}

std::string reply_envelope(bool ok, std::string_view payload) {
  std::string out;
  json::ObjectWriter w(out);
  // On success the payload is inserted raw and must already be valid JSON; on failure it is
  // written as a JSON string.
  if (ok)
    w.boolean("ok", true).raw("value", payload);
  else
    w.boolean("ok", false).string("error", payload);
  w.close();
  return out;
}

}  // namespace kelm::platform::shellfw
