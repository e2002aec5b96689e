#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/system/utf8.hpp"

namespace kelm::platform::json {
namespace {

// Builds a Value from nlohmann's events. The parser itself is iterative; the
// stack here is bounded by max_depth.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const ParseOptions& options) : options_(options) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t i) override { return put(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return put(Value(static_cast<std::uint64_t>(u))); }
  // Also reached by integers beyond both 64-bit ranges: they stay floats.
  bool number_float(number_float_t d, const string_t&) override { return put(Value(static_cast<double>(d))); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON format

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    stack_.emplace_back();
    stack_.back().is_object = true;
    return true;
  }
  bool key(string_t& k) override {
    auto& frame = stack_.back();
    if (!options_.keep_duplicate_keys && frame.has_key(k)) {
      error_.kind = ParseError::Kind::DuplicateKey;
      error_.key = k;
      return false;
    }
    frame.key = std::move(k);
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    stack_.emplace_back();
    return true;
  }
  bool end_array() override { return leave(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann counts the bytes read, the offending one included.
    error_.offset = position > 0 ? position - 1 : 0;
    if (done_) {
      error_.kind = ParseError::Kind::TrailingData;
    } else if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) {
      error_.kind = ParseError::Kind::NumberOutOfRange;
    } else {
      error_.kind = ParseError::Kind::Syntax;
    }
    return false;
  }

  std::optional<Value> take() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }
  const ParseError& error() const { return error_; }

 private:
  // One open array or object.
  struct Frame {
    bool is_object = false;
    Value::Array array;
    Value::Object object;
    std::string key;  // the key whose value comes next
    // Past a few members a linear search for repeats gets costly.
    std::unordered_set<std::string> seen;

    bool has_key(const std::string& k) {
      constexpr std::size_t kLinear = 16;
      if (object.size() < kLinear) {
        for (const auto& member : object) {
          if (member.first == k) return true;
        }
        return false;
      }
      if (seen.empty()) {
        for (const auto& member : object) seen.insert(member.first);
      }
      return seen.contains(k);
    }

    void add(Value v) {
      if (!is_object) {
        array.push_back(std::move(v));
        return;
      }
      if (!seen.empty()) seen.insert(key);
      object.emplace_back(std::move(key), std::move(v));
    }
  };

  bool enter() {
    if (stack_.size() >= options_.max_depth) {
      error_.kind = ParseError::Kind::TooDeep;
      return false;
    }
    return true;
  }

  bool leave() {
    Frame& frame = stack_.back();
    Value v = frame.is_object ? Value(std::move(frame.object)) : Value(std::move(frame.array));
    stack_.pop_back();
    return put(std::move(v));
  }

  // Places a finished value into its container, or as the root.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    stack_.back().add(std::move(v));
    return true;
  }

  const ParseOptions& options_;
  std::vector<Frame> stack_;
  Value root_;
  bool done_ = false;
  ParseError error_;
};

}  // namespace

std::string ParseError::describe() const {
  switch (kind) {
    case Kind::Syntax: return "invalid JSON at byte " + std::to_string(offset);
    case Kind::InvalidUtf8: return "invalid UTF-8 at byte " + std::to_string(offset);
    case Kind::TrailingData: return "trailing characters at byte " + std::to_string(offset);
    case Kind::NumberOutOfRange: return "number out of range at byte " + std::to_string(offset);
    case Kind::DuplicateKey: return "duplicate key `" + key + "`";
    case Kind::TooDeep: return "nesting too deep";
  }
  return "invalid JSON";
}

std::optional<Value> parse(std::string_view text, const ParseOptions& options, ParseError* error) {
  auto fail = [&](ParseError::Kind kind, std::size_t offset) -> std::optional<Value> {
    if (error != nullptr) *error = ParseError{kind, offset, {}};
    return std::nullopt;
  };

  // Checked here rather than trusted to the library: it skips a leading byte
  // order mark, and it takes a NUL byte for the end of the input, which would
  // let anything after one through.
  if (const auto bad = platform::system::first_invalid_utf8(text); bad != std::string_view::npos) {
    return fail(ParseError::Kind::InvalidUtf8, bad);
  }
  if (text.starts_with("\xEF\xBB\xBF")) return fail(ParseError::Kind::Syntax, 0);
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(ParseError::Kind::Syntax, nul);
  }

  Builder builder(options);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;  // allocation failure; reported as unreadable
  }
  if (ok) {
    if (auto v = builder.take()) return v;
  }
  if (error != nullptr) *error = builder.error();
  return std::nullopt;
}

}  // namespace kelm::platform::json
