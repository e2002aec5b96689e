#include "shell/assets.hpp"

// The page until the embedded page build joins the program: one document
// and one script, served through the same table lookup.
namespace kelm::shell {

std::optional<platform::shellfw::Asset> find_embedded(std::string_view key) {
  if (key == "/index.html")
    return platform::shellfw::Asset{
        "<!DOCTYPE html><html lang=\"en-US\"><head><meta charset=\"UTF-8\"><title>Tandemquill</title>"
        "<script type=\"module\" src=\"/assets/placeholder.js\"></script></head>"
        "<body><div id=\"root\"><h1>Tandemquill</h1><p id=\"state\">starting</p></div></body></html>",
        "text/html", true};
  if (key == "/assets/placeholder.js")
    return platform::shellfw::Asset{
        "const s = document.getElementById('state');\n"
        "const show = (snap) => { s.textContent = snap.local_name + ' \\u00b7 ' + snap.phase + "
        "' \\u00b7 ' + snap.devices.length + ' devices'; };\n"
        "const shell = window.__kelmShell;\n"
        "if (shell) {\n"
        "  shell.listen('kelm-state', show);\n"
        "  shell.invoke('kelm_snapshot', {}).then(show, (e) => { s.textContent = e; });\n"
        "}\n",
        "text/javascript", false};
  return std::nullopt;
}

}  // namespace kelm::shell
