#pragma once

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

struct Field {
  std::string name;
  std::string value;
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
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
