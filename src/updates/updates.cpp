/*
 * Checks for a newer release by running curl against the feed address and judging its output.
 * check copies the curl program name under a lock and runs it with a fixed argument list and an
 * output limit. judge then turns the exit state and output into an Update or a failure text. To
 * pass, the feed must parse through read_release, be published and name the product page as its
 * download address. Its version is then compared part by part with the built-in one.
 */
#include "updates/updates.hpp"

#include <charconv>
#include <mutex>

#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/system/process.hpp"
#include "version/version.hpp"
#include "website/website.hpp"

namespace kelm::updates {
namespace {

// g_m guards the name held by curl(): set_curl_for_tests writes it, and check copies it under the
// same lock.
std::mutex g_m;
std::string& curl() {
  static std::string program = "/usr/bin/curl";
  return program;
}

}  // namespace

std::string Update::to_json() const {
  std::string out;
  platform::json::ObjectWriter w(out);
  w.string("message", message).boolean("available", available);
  w.close();
  return out;
}

std::variant<Version, std::string> version(std::string_view text) {
  Version v{};
  std::size_t part = 0, start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Checked before a fourth piece is parsed, so v is never written past its third element.
    if (part == 3) return std::string(kInvalid);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::string(kInvalid);
    for (char c : piece)
      if (c < '0' || c > '9') return std::string(kInvalid);
    // Leading zeros are fine; only the value must fit in 32 bits.
    std::uint64_t value = 0;
    for (char c : piece) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // The check runs after every digit, so the value never grows beyond 4294967295 * 10 + 9,
      // which fits easily in 64 bits.
      if (value > 4294967295ull) return std::string(kInvalid);
    }
    v[part++] = static_cast<std::uint32_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::string(kInvalid);
  return v;
}

std::optional<Release> read_release(std::string_view feed) {
  // The strict reader refuses repeated keys, trailing data and bad UTF-8;
  // it allows the same white space JSON does around the value.
  auto value = platform::json::parse(feed);
  if (!value) return std::nullopt;
  const platform::json::Value *v = nullptr, *p = nullptr, *d = nullptr;
  // Two shapes are accepted: an array of exactly three elements in the order version, published,
  // download address, or an object with those named keys. An object's other keys are not looked
  // at.
  if (auto* arr = value->if_array()) {
    if (arr->size() != 3) return std::nullopt;
    v = &(*arr)[0];
    p = &(*arr)[1];
    d = &(*arr)[2];
  } else if (value->is_object()) {
    v = value->find("version");
    p = value->find("published");
    d = value->find("download_url");
  } else {
    return std::nullopt;
  }
  if (!v || !p || !d || !v->is_string() || !p->is_bool() || !d->is_string()) return std::nullopt;
  return Release{*v->if_string(), *p->if_bool(), *d->if_string()};
}

std::string feed_address() { return "https://" + std::string(website::kHost) + "/tandemquill/release.json"; }

// https is the only protocol, including for redirects, and no redirect is followed at all. The
// size limit equals kMaxFeed.
std::vector<std::string> curl_arguments() {
  return {"--fail",
          "--silent",
          "--show-error",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--max-redirs",
          "0",
          "--connect-timeout",
          "5",
          "--max-time",
          "20",
          "--max-filesize",
          "16384",
          feed_address()};
}

// The order of the checks decides which text is returned: offline first, then an unreadable feed,
// an unpublished release and a foreign download address. After those, a malformed feed version or
// a malformed built-in version each return their own failure text.
Answer judge(bool fetched, std::string_view output) {
  if (!fetched) return std::string(kOffline);
  auto release = read_release(output);
  if (!release) return std::string(kInvalid);
  if (!release->published) return std::string(kTesting);
  if (release->download_url != website::address(website::Page::Product)) return std::string(kInvalid);
  auto theirs = version(release->version);
  if (theirs.index() != 0) return std::get<1>(theirs);
  auto ours = version(version::kAppVersion);
  if (ours.index() != 0) return std::get<1>(ours);
  // Arrays compare element by element: feed 0.3.0 against built-in 0.2.3 compares {0,3,0} >
  // {0,2,3} and reports an update, while an equal or older version reports up to date.
  if (std::get<0>(theirs) > std::get<0>(ours))
    return Update{"Tandemquill " + release->version + " is available.", true};
  return Update{"Tandemquill is up to date.", false};
}

Answer check() {
  std::string program;
  {
    std::lock_guard l(g_m);
    program = curl();
  }
  auto done = platform::system::run_captured(program, curl_arguments(), kMaxFeed);
  // A feed beyond the limit counts as a failed fetch, as curl's own
  // --max-filesize would make it when the server names the length.
  bool fetched = done && done->exited && done->status == 0 && !done->truncated;
  // With no result there is no output, so judge gets an empty view, which it never reads when
  // fetched is false.
  return judge(fetched, done ? std::string_view(done->output) : std::string_view());
}

void set_curl_for_tests(std::string program) {
  std::lock_guard l(g_m);
  curl() = std::move(program);
}

}  // namespace kelm::updates
