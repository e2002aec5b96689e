#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "files/manifest/manifest.hpp"
#include "platform/json/write.hpp"
#include "platform/system/utf8.hpp"

namespace kelm::files::manifest {

using error::KelmError;

namespace {

constexpr std::array<std::string_view, 7> kManifestKeys = {"transfer_id", "event_id",   "source_device", "top_level",
                                                           "entries",     "file_count", "total_bytes"};
constexpr std::array<std::string_view, 4> kEntryKeys = {"relative_path", "kind", "size", "sha256"};

// Field positions, in key order.
enum ManifestField : std::uint8_t {
  kTransferId,
  kEventId,
  kSourceDevice,
  kTopLevel,
  kEntries,
  kFileCount,
  kTotalBytes
};
enum EntryField : std::uint8_t { kPath, kKind, kSize, kDigest };

// The longest text any field can hold and still pass validation: a path.
constexpr std::size_t kMaxStringUnits = kMaxPathUnits;
// The longest bare token that can be a field's value: 18446744073709551615.
constexpr std::size_t kMaxBareBytes = 20;

// Walks the text for the library's reader, which keeps every byte read
// since the last string or number began for its error messages. So that
// this stays small whatever the text: of a run of white space between
// tokens only the first character comes through (which reads the same), and
// the text ends early inside a string longer than any field may be or a
// bare token longer than any number may be, which the reader then refuses
// as cut short.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Cursor(const char* at, const char* end) : at_(at), end_(end) {}

  reference operator*() const { return *at_; }
  Cursor& operator++() {
    step();
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    step();
    return before;
  }
  bool operator==(const Cursor& other) const { return at_ == other.at_; }

 private:
  enum class State : std::uint8_t { Between, String, Escape, Hex };

  static bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

  void step() {
    const char c = *at_++;
    switch (state_) {
      case State::Between:
        if (c == '"') {
          state_ = State::String;
          run_ = 0;
        } else if (white(c)) {
          run_ = 0;
          while (at_ != end_ && white(*at_)) ++at_;
        } else if (structural(c)) {
          run_ = 0;
        } else if (++run_ > kMaxBareBytes) {
          at_ = end_;
        }
        return;
      case State::String:
        if (c == '"') {
          state_ = State::Between;
          run_ = 0;
          return;
        }
        if (c == '\\') {
          state_ = State::Escape;
          ++run_;  // every escape stands for one UTF-16 unit
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
          run_ += static_cast<unsigned char>(c) >= 0xF0 ? 2 : 1;  // beyond the BMP: a surrogate pair
        }
        if (run_ > kMaxStringUnits) at_ = end_;
        return;
      case State::Escape:
        if (c == 'u') {
          state_ = State::Hex;
          hex_ = 4;
        } else {
          state_ = State::String;
        }
        return;
      case State::Hex:
        if (--hex_ == 0) state_ = State::String;
        return;
    }
  }

  const char* at_;
  const char* end_;
  State state_ = State::Between;
  std::size_t run_ = 0;  // UTF-16 units of the open string, or bytes of the bare token
  int hex_ = 0;
};

// Builds the manifest from the reader's events as they come, so nothing is
// held but the record itself: any value that cannot belong where it stands
// ends the reading at once, and no list grows beyond what validation allows.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override {
    if (!in_entry(kDigest)) return false;
    entry_.sha256.reset();
    return filled();
  }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t i) override {
    // Only "-0" reaches here without being negative.
    return i >= 0 && number(static_cast<std::uint64_t>(i));
  }
  bool number_unsigned(number_unsigned_t u) override { return number(u); }
  // Also reached by integers beyond 64 bits: never a count or a size.
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }

  // Texts are copied, not taken: a copy is as long as its text, where the
  // parser's buffer has grown by doubling, and the parser keeps that buffer
  // for the next one.
  bool string(string_t& s) override {
    if (depth_ == 0) return false;
    Open& top = stack_[depth_ - 1];
    switch (top.frame) {
      case Frame::Manifest:
        switch (top.field()) {
          case kTransferId: m_.transfer_id = s; break;
          case kEventId: m_.event_id = s; break;
          case kSourceDevice: m_.source_device = s; break;
          default: return false;
        }
        return filled();
      case Frame::TopLevel:
        if (m_.top_level.size() >= kMaxPaths) return false;
        m_.top_level.push_back(s);
        return true;
      case Frame::Entries: return false;
      case Frame::Entry:
        switch (top.field()) {
          case kPath: entry_.relative_path = s; break;
          case kKind:
            if (s == "file") {
              entry_.kind = Kind::File;
            } else if (s == "directory") {
              entry_.kind = Kind::Directory;
            } else {
              return false;
            }
            break;
          case kDigest: entry_.sha256 = s; break;
          default: return false;
        }
        return filled();
    }
    return false;
  }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Open& top = stack_[depth_ - 1];
    const auto keys = top.frame == Frame::Manifest ? std::span<const std::string_view>(kManifestKeys)
                                                   : std::span<const std::string_view>(kEntryKeys);
    std::size_t i = 0;
    while (i < keys.size() && keys[i] != k) ++i;
    if (i == keys.size()) return false;  // unknown
    const auto bit = static_cast<std::uint8_t>(1u << i);
    if (top.given & bit) return false;  // given twice
    top.given |= bit;
    top.key = static_cast<std::uint8_t>(i);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  Manifest take() { return std::move(m_); }

 private:
  enum class Frame : std::uint8_t { Manifest, TopLevel, Entries, Entry };

  // One open array or object: the manifest or an entry in either form, or
  // one of the two lists.
  struct Open {
    Frame frame = Frame::Manifest;
    bool object = false;
    std::uint8_t next = 0;   // array form: the position of the next value
    std::uint8_t key = 0;    // object form: the field of the last key
    std::uint8_t given = 0;  // object form: one bit per field seen

    std::uint8_t field() const { return object ? key : next; }
  };

  bool in_entry(EntryField f) const {
    return depth_ > 0 && stack_[depth_ - 1].frame == Frame::Entry && stack_[depth_ - 1].field() == f;
  }

  bool number(std::uint64_t u) {
    if (depth_ == 0) return false;
    Open& top = stack_[depth_ - 1];
    if (top.frame == Frame::Manifest && top.field() == kFileCount) {
      m_.file_count = u;
    } else if (top.frame == Frame::Manifest && top.field() == kTotalBytes) {
      m_.total_bytes = u;
    } else if (top.frame == Frame::Entry && top.field() == kSize) {
      entry_.size = u;
    } else {
      return false;
    }
    return filled();
  }

  // A value went into the open record or list. In a record's array form the
  // next value belongs to the next field; one past the last belongs nowhere,
  // and every handler refuses it.
  bool filled() {
    Open& top = stack_[depth_ - 1];
    if (!top.object && (top.frame == Frame::Manifest || top.frame == Frame::Entry)) ++top.next;
    return true;
  }

  bool open(bool object) {
    Frame frame;
    if (depth_ == 0) {
      if (done_) return false;
      frame = Frame::Manifest;
    } else {
      const Open& top = stack_[depth_ - 1];
      if (top.frame == Frame::Manifest && !object && top.field() == kTopLevel) {
        frame = Frame::TopLevel;
      } else if (top.frame == Frame::Manifest && !object && top.field() == kEntries) {
        frame = Frame::Entries;
      } else if (top.frame == Frame::Entries && m_.entries.size() < kMaxEntries) {
        frame = Frame::Entry;
        entry_ = Entry{};
      } else {
        return false;
      }
    }
    stack_[depth_++] = Open{frame, object};
    return true;
  }

  bool close() {
    const Open top = stack_[--depth_];
    if (top.frame == Frame::Manifest) {
      constexpr std::uint8_t kAll = (1u << kManifestKeys.size()) - 1;
      if (top.object ? top.given != kAll : top.next != kManifestKeys.size()) return false;
      done_ = true;
      return true;
    }
    if (top.frame == Frame::Entry) {
      // The digest may be left out of the object form only.
      constexpr std::uint8_t kRequired = (1u << kDigest) - 1;
      if (top.object ? (top.given & kRequired) != kRequired : top.next != kEntryKeys.size()) return false;
      m_.entries.push_back(std::move(entry_));
    }
    return filled();
  }

  std::array<Open, 3> stack_{};
  std::size_t depth_ = 0;
  bool done_ = false;
  Manifest m_;
  Entry entry_;
};

}  // namespace

error::Result<std::string> Manifest::to_json() const {
  using platform::system::is_valid_utf8;
  if (!is_valid_utf8(transfer_id) || !is_valid_utf8(event_id) || !is_valid_utf8(source_device))
    return KelmError::UnsupportedMessage;
  std::string out;
  out.reserve(256 + entries.size() * 96);
  platform::json::ObjectWriter w(out);
  w.string("transfer_id", transfer_id).string("event_id", event_id).string("source_device", source_device);
  std::string& tops = w.member("top_level");
  tops += '[';
  for (std::size_t i = 0; i < top_level.size(); ++i) {
    if (!is_valid_utf8(top_level[i])) return KelmError::UnsupportedMessage;
    if (i) tops += ',';
    platform::json::append_string(tops, top_level[i]);
  }
  tops += ']';
  std::string& list = w.member("entries");
  list += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!is_valid_utf8(e.relative_path) || (e.sha256 && !is_valid_utf8(*e.sha256)))
      return KelmError::UnsupportedMessage;
    if (i) list += ',';
    platform::json::ObjectWriter ew(list);
    ew.string("relative_path", e.relative_path)
        .string("kind", e.kind == Kind::File ? "file" : "directory")
        .uint("size", e.size)
        .optional_string("sha256", e.sha256);
    ew.close();
  }
  list += ']';
  w.uint("file_count", file_count).uint("total_bytes", total_bytes);
  w.close();
  return out;
}

error::Result<Manifest> Manifest::from_json(std::string_view text) {
  constexpr auto bad = KelmError::UnsupportedMessage;
  // What every reader of the program refuses before any JSON rule: text
  // that is not UTF-8, a byte order mark (the library would skip it) and a
  // NUL byte (the library would take it for the end).
  if (!platform::system::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos)
    return bad;
  Reader reader;
  const char* begin = text.data();
  const char* end = begin + text.size();
  try {
    if (!nlohmann::json::sax_parse(Cursor(begin, end), Cursor(end, end), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true,
                                   /*ignore_comments=*/false))
      return bad;
  } catch (const std::exception&) {
    return bad;  // allocation failure
  }
  return reader.take();
}

}  // namespace kelm::files::manifest
