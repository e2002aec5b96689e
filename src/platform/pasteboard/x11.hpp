#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/pasteboard/pasteboard.hpp"

// The CLIPBOARD selection of an X server (X11 desktops and XWayland).
namespace kelm::platform::pasteboard {

struct X11Options {
  // Empty: the DISPLAY environment variable.
  std::string display;
  // How long one step of a read or a write may wait for another client or
  // the server; a whole read gets five steps.
  std::chrono::milliseconds timeout{2000};
  // Larger selections are refused rather than held in memory.
  std::size_t max_bytes = 64u << 20;
};

// nullptr when there is no display to connect to or it lacks XFixes.
std::unique_ptr<Backend> open_x11(const X11Options& options = {});

// File lists as the desktops exchange them: file URIs, every byte other than
// an unreserved character or "/" percent-encoded. nullopt when a path is not
// absolute, holds a zero byte, or the list is empty.
std::optional<std::string> encode_uri_list(const std::vector<std::string>& paths);  // text/uri-list
std::optional<std::string> encode_gnome_copied_files(
    const std::vector<std::string>& paths);  // x-special/gnome-copied-files

// The local paths named by a text/uri-list. URIs of other schemes are not
// files and are skipped; anything malformed (a bad escape, a file on another
// host, a relative path, a query or fragment, a zero byte or control
// character) refuses the whole list with error 8, and `problem` says why.
error::Result<std::vector<std::string>> parse_uri_list(std::string_view text, std::string* problem = nullptr);
// The same for x-special/gnome-copied-files: "copy" or "cut", then URIs.
error::Result<std::vector<std::string>> parse_gnome_copied_files(std::string_view text, std::string* problem = nullptr);

}  // namespace kelm::platform::pasteboard
