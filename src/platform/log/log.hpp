#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Levelled log records with a target and named fields. The desktop shell
// installs the file writer; until then records go to standard error.
namespace kelm::platform::log {

enum class Level { Info, Warning, Error };

// A value written bare as it reads, such as an error's sentence.
struct Display {
  explicit Display(std::string_view t) : text(t) {}
  std::string text;
};

// A named value and how the log writes it: display text and numbers and
// booleans bare, plain text quoted. The kind follows the value's type where
// the field is made, never the look of its text.
struct Field {
  enum class Kind { Display, Text, Number, Boolean };
  std::string name;
  std::string value;
  Kind kind;
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)), kind(Kind::Text) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v), kind(Kind::Text) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v), kind(Kind::Text) {}
  Field(std::string n, Display v) : name(std::move(n)), value(std::move(v.text)), kind(Kind::Display) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false"), kind(Kind::Boolean) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
      Field(std::string n, T v)
      : name(std::move(n)), value(std::to_string(v)), kind(Kind::Number) {}
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink; an empty sink drops every record.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warning(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warning, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

// Keeps every record written while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kelm::platform::log
