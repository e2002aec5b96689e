#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelm::updates {

struct Release {
  std::string version;
  bool published = false;
  std::string download_url;
};

struct Update {
  std::string message;
  bool available = false;
  bool operator==(const Update&) const = default;
  std::string to_json() const;
};

using Version = std::array<std::uint32_t, 3>;
using Answer = std::variant<Update, std::string>;  // a result or a failure text

inline constexpr std::string_view kOffline = "Couldn't check for updates. Try again when you're online.";
inline constexpr std::string_view kInvalid = "The update information is not valid.";
inline constexpr std::string_view kTesting =
    "The next release is still being tested. Check again after it is published.";
inline constexpr std::size_t kMaxFeed = 16384;

std::variant<Version, std::string> version(std::string_view text);
std::optional<Release> read_release(std::string_view feed);

// The sixteen arguments curl gets.
std::vector<std::string> curl_arguments();
std::string feed_address();

// Judges what curl gave: whether it exited with 0, and its output.
Answer judge(bool fetched, std::string_view output);

// Runs curl and judges the feed; blocks.
Answer check();

// The curl program (tests point it at a fake).
void set_curl_for_tests(std::string program);

}  // namespace kelm::updates
