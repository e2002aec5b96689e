// A headless device: the runtime with an in-memory pasteboard and no shell,
// driven by one JSON command per line on standard input. Every answer is one
// JSON object on one line of standard output. README.md lists the commands.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "application/runtime.hpp"
#include "network/session/session.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/pasteboard/memory.hpp"
#include "platform/system/limits.hpp"
#include "platform/system/paths.hpp"

namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace json = kelm::platform::json;
using kelm::application::Action;
using kelm::application::Handle;
using kelm::application::Snapshot;

namespace {

template <class T>
T run(async::Task<T> task) {
  // Spawns the task on a fresh strand and blocks this thread on its future. Each command therefore
  // finishes before the next input line is read, and any exception from the task is rethrown by
  // get().
  return asio::co_spawn(async::new_strand(), std::move(task), asio::use_future).get();
}

// The device the commands drive.
struct Device {
  Handle handle;
  // Null when --system-pasteboard is given. The pasteboard commands check for that and answer with
  // an error.
  std::shared_ptr<kelm::platform::pasteboard::MemoryPasteboard> board;
};

// One answer line, written member by member.
class Answer {
 public:
  // text_ is declared before w_, so it is constructed first and exists when w_ is given it to
  // write into.
  Answer() : w_(text_) {}
  json::ObjectWriter& writer() { return w_; }
  // Closes the object and moves the text out, so an Answer gives one line and is not used again
  // afterwards.
  std::string finish() {
    w_.close();
    return std::move(text_);
  }

 private:
  std::string text_;
  json::ObjectWriter w_;
};

// Answers {"ok":null}.
std::string ok() {
  Answer a;
  a.writer().raw("ok", "null");
  return a.finish();
}

std::string error(std::string_view text) {
  Answer a;
  a.writer().string("error", text);
  return a.finish();
}

std::string error_with_snapshot(std::string_view text, const Snapshot& s) {
  Answer a;
  a.writer().string("error", text).raw("snapshot", s.serialize());
  return a.finish();
}

std::string snapshot(const Snapshot& s) {
  Answer a;
  a.writer().raw("snapshot", s.serialize());
  return a.finish();
}

std::string status(const kelm::error::Status& st) { return st.ok() ? ok() : error(kelm::error::sentence(st.error())); }

// nullopt when the key is missing or to_u64 gives no value.
std::optional<std::uint64_t> uint_field(const json::Value& v, std::string_view key) {
  auto* f = v.find(key);
  return f ? f->to_u64() : std::nullopt;
}

// What "wait_for" waits for; every condition given must hold at once.
struct Condition {
  std::optional<std::string> device;  // a device with this name...
  bool present = true;                // ...is listed (or, when false, is not)
  std::optional<std::string> state;
  std::optional<bool> trusted;
  std::optional<bool> approved;
  // Outer value unset means notice is not checked. Set to nullopt, it waits until there is no
  // notice; set to a text, it waits for that notice.
  std::optional<std::optional<std::string>> notice;  // null waits for no notice
  std::optional<std::string> phase;
  std::optional<std::optional<std::string>> file_status;  // null waits for none
  std::optional<std::uint64_t> sent;                      // at least this many
  std::optional<std::uint64_t> received;                  // at least this many

  bool holds(const Snapshot& s) const {
    // Snapshot-wide conditions are checked first, and a condition without a device stops there.
    if (phase && s.phase != *phase) return false;
    if (notice && s.notice != *notice) return false;
    if (file_status && s.file_status != *file_status) return false;
    if (sent && s.sent < *sent) return false;
    if (received && s.received < *received) return false;
    if (!device) return true;
    const kelm::devices::DeviceView* view = nullptr;
    for (const auto& d : s.devices)
      if (d.name == *device) view = &d;
    // With present set to false, the condition holds exactly when no device has the name; state,
    // trusted and approved are not looked at.
    if (!present) return view == nullptr;
    if (!view) return false;
    if (state && kelm::devices::json_name(view->state) != *state) return false;
    if (trusted && view->trusted != *trusted) return false;
    if (approved && view->approved != *approved) return false;
    return true;
  }
};

// Reads the conditions of a "wait_for" command, or says what is wrong.
std::variant<Condition, std::string> read_condition(const json::Value& cmd) {
  Condition c;
  // Checked only after the loop, because "device" may come after the keys that need it in the
  // command object.
  bool device_only = false;  // present, state, trusted and approved need a device
  for (const auto& [key, value] : *cmd.if_object()) {
    auto text = [&]() -> std::optional<std::string> {
      if (auto* s = value.if_string()) return *s;
      return std::nullopt;
    };
    auto flag = [&]() -> std::optional<bool> {
      if (auto* b = value.if_bool()) return *b;
      return std::nullopt;
    };
    bool good = true;
    // These keys are read by the callers, not as conditions.
    if (key == "cmd" || key == "timeout_ms") {
      continue;
    } else if (key == "device") {
      good = (c.device = text()).has_value();
    } else if (key == "present") {
      auto b = flag();
      good = b.has_value();
      // When the value is not a bool, good is false and the command fails below, so the value_or
      // default never takes effect.
      c.present = b.value_or(true);
      device_only = true;
    } else if (key == "state") {
      good = (c.state = text()).has_value();
      device_only = true;
    } else if (key == "trusted") {
      good = (c.trusted = flag()).has_value();
      device_only = true;
    } else if (key == "approved") {
      good = (c.approved = flag()).has_value();
      device_only = true;
    } else if (key == "phase") {
      good = (c.phase = text()).has_value();
    } else if (key == "notice" || key == "file_status") {
      auto& field = key == "notice" ? c.notice : c.file_status;
      // JSON null sets the inner value to nullopt, which waits for the field to be absent. A
      // string waits for that exact text.
      if (value.is_null()) {
        field.emplace(std::nullopt);
      } else {
        good = value.is_string();
        if (good) field.emplace(*value.if_string());
      }
    } else if (key == "sent" || key == "received") {
      auto n = value.to_u64();
      good = n.has_value();
      (key == "sent" ? c.sent : c.received) = n;
    } else {
      // An unknown key fails the whole command at once, even when the rest is valid.
      return "wait_for has no condition \"" + key + "\"";
    }
    if (!good) return "wait_for: \"" + key + "\" has the wrong type";
  }
  if (device_only && !c.device) return "wait_for: present, state, trusted and approved need a device";
  return c;
}

// The first published snapshot for which `done` holds, or the last one seen
// once the time is up.
template <class F>
async::Task<std::pair<bool, Snapshot>> wait_until(Handle h, std::chrono::milliseconds limit, F done) {
  auto rx = h.snapshots();
  auto wake = std::make_shared<async::Notify>();
  // The waiter is subscribed before the first look at the snapshot, so publications from then on
  // can wake it.
  rx.subscribe(wake);
  auto deadline = async::Clock::now() + limit;
  for (;;) {
    auto s = rx.borrow();
    // A condition that already holds returns at once. done is tested before the deadline, so a
    // snapshot that matches at the deadline still counts.
    if (done(s)) co_return std::pair{true, std::move(s)};
    if (async::Clock::now() >= deadline) co_return std::pair{false, std::move(s)};
    // Sleeps until woken or until the deadline, then borrows the newest snapshot again.
    co_await wake->wait_until(deadline);
  }
}

// ---- the commands --------------------------------------------------------

std::string run_action(Device& d, const json::Value& cmd) {
  auto read = Action::from_command(cmd);
  // from_command gives either an Action or the text explaining why the command cannot be read as
  // one.
  if (auto* failure = std::get_if<std::string>(&read)) return error(*failure);
  return status(run(d.handle.action(std::get<Action>(std::move(read)))));
}

// The shell's command, with its arguments as the page sends them.
std::string run_kelm_action(Device& d, const json::Value& cmd) {
  auto* args = cmd.find("args");
  if (!args) return error("missing \"args\"");
  auto read = Action::from_command(*args);
  // Unlike "action", a command that cannot be read is answered with a "failure" member, not an
  // "error" member.
  if (auto* failure = std::get_if<std::string>(&read)) {
    Answer a;
    a.writer().string("failure", *failure);
    return a.finish();
  }
  return status(run(d.handle.action(std::get<Action>(std::move(read)))));
}

std::string run_refresh_discovery(Device& d, const json::Value&) {
  return status(run(d.handle.action(Action{Action::RefreshDiscovery{}})));
}

std::string run_snapshot(Device& d, const json::Value&) { return snapshot(d.handle.snapshot()); }

std::string run_wait(Device& d, const json::Value& cmd) {
  auto above = uint_field(cmd, "revision_above");
  auto ms = uint_field(cmd, "timeout_ms");
  // Both fields are required. The condition is a strict greater-than, so revision_above 5 waits
  // for revision 6 or later.
  if (!above || !ms) return error("wait needs revision_above and timeout_ms");
  auto [done, s] = run(wait_until(d.handle, std::chrono::milliseconds(*ms),
                                  [above = *above](const Snapshot& s) { return s.revision > above; }));
  // A timeout gives a bare error here, while wait_for also returns the last snapshot seen.
  return done ? snapshot(s) : error("timeout");
}

std::string run_wait_for(Device& d, const json::Value& cmd) {
  auto ms = uint_field(cmd, "timeout_ms");
  if (!ms) return error("wait_for needs timeout_ms");
  auto read = read_condition(cmd);
  if (auto* why = std::get_if<std::string>(&read)) return error(*why);
  auto [done, s] = run(wait_until(d.handle, std::chrono::milliseconds(*ms),
                                  [c = std::get<Condition>(read)](const Snapshot& s) { return c.holds(s); }));
  return done ? snapshot(s) : error_with_snapshot("timeout", s);
}

// A foreign copy on this device's pasteboard, as another application makes it.
std::string run_copy_text(Device& d, const json::Value& cmd) {
  auto* t = cmd.find("text");
  const std::string* text = t ? t->if_string() : nullptr;
  if (!text) return error("copy_text needs a text");
  // Only the in-memory pasteboard can be written from here.
  if (!d.board) return error("no in-memory pasteboard (--system-pasteboard)");
  d.board->copy_text(*text);
  return ok();
}

std::string run_copy_files(Device& d, const json::Value& cmd) {
  auto* p = cmd.find("paths");
  const json::Value::Array* list = p ? p->if_array() : nullptr;
  // An empty array is refused. Paths are all collected before copy_files runs, so a single
  // non-string entry means nothing is copied.
  if (!list || list->empty()) return error("copy_files needs a non-empty array of paths");
  if (!d.board) return error("no in-memory pasteboard (--system-pasteboard)");
  std::vector<std::string> paths;
  for (const auto& v : *list) {
    auto* s = v.if_string();
    if (!s) return error("copy_files: every path is a string");
    paths.push_back(*s);
  }
  d.board->copy_files(std::move(paths));
  return ok();
}

std::string run_clipboard(Device& d, const json::Value&) {
  if (!d.board) return error("no in-memory pasteboard (--system-pasteboard)");
  auto contents = d.board->contents();
  Answer a;
  // Gives {"clipboard":{"text":…,"files":[…]}}. The files array is built by hand in the member's
  // buffer, with a comma before every path except the first.
  auto& out = a.writer().member("clipboard");
  json::ObjectWriter inner(out);
  inner.optional_string("text", contents.text);
  auto& files = inner.member("files");
  files += '[';
  for (std::size_t i = 0; i < contents.files.size(); ++i) {
    if (i) files += ',';
    json::append_string(files, contents.files[i]);
  }
  files += ']';
  // The inner object must be closed before finish closes the outer one.
  inner.close();
  return a.finish();
}

std::string run_stop(Device& d, const json::Value&) {
  // Blocks until the runtime has stopped; only then is the answer written.
  run(d.handle.stop());
  return ok();
}

struct CommandEntry {
  std::string_view name;
  std::string (*run)(Device&, const json::Value&);
  // When set, serve returns false after the answer is written and main exits.
  bool ends = false;  // the harness exits after answering
};

// serve searches this table in order and runs the first entry whose name matches "cmd" exactly.
constexpr CommandEntry kCommands[] = {
    {"action", run_action},
    {"kelm_action", run_kelm_action},
    {"refresh_discovery", run_refresh_discovery},
    {"snapshot", run_snapshot},
    {"wait", run_wait},
    {"wait_for", run_wait_for},
    {"copy_text", run_copy_text},
    {"copy_files", run_copy_files},
    {"clipboard", run_clipboard},
    {"stop", run_stop, true},
};

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing each line lets a driving process read the answer before it sends the next command.
  std::fflush(stdout);
}

// Answers one input line; false when the harness should exit.
bool serve(Device& d, const std::string& line) {
  json::ParseOptions po;
  po.keep_duplicate_keys = true;  // repeated action fields are named by the action reader
  json::ParseError perr;
  auto cmd = json::parse(line, po, &perr);
  // Bad JSON or a value that is not an object is answered with an error, and the harness goes on
  // reading lines.
  if (!cmd || !cmd->is_object()) {
    write_line(error(cmd ? "a command is a JSON object" : "malformed command: " + perr.describe()));
    return true;
  }
  auto* name = cmd->find("cmd");
  const std::string* c = name ? name->if_string() : nullptr;
  if (!c) {
    write_line(error("missing command name \"cmd\""));
    return true;
  }
  // Names are compared case-sensitively, and a name not in the table gets "unknown command".
  for (const auto& entry : kCommands) {
    if (entry.name != *c) continue;
    write_line(entry.run(d, *cmd));
    return !entry.ends;
  }
  write_line(error("unknown command"));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  kelm::discovery::Options discovery;
  bool with_discovery = true;
  bool system_pasteboard = false;
  double time_scale = 1;
  for (int i = 1; i < argc; ++i) {
    // --data-dir and --time-scale need a following value. Without one, they fall through to the
    // usage message.
    if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--no-udp") == 0) {
      discovery.udp = nullptr;  // test switch: DNS-SD alone
    } else if (std::strcmp(argv[i], "--no-dns-sd") == 0) {
      discovery.mdns = nullptr;  // test switch: UDP broadcast alone
    } else if (std::strcmp(argv[i], "--no-discovery") == 0) {
      with_discovery = false;
    } else if (std::strcmp(argv[i], "--system-pasteboard") == 0) {
      system_pasteboard = true;  // the desktop program's pasteboard (X11 under DISPLAY)
    } else if (std::strcmp(argv[i], "--time-scale") == 0 && i + 1 < argc) {
      char* end = nullptr;
      time_scale = std::strtod(argv[++i], &end);
      // The whole argument must be a number. The negated range test also rejects NaN, so "2.5" is
      // accepted while "0.5", "3x" and "nan" exit with status 2.
      if (*end != '\0' || !(time_scale >= 1 && time_scale <= 100)) {
        std::fprintf(stderr, "kelm-harness: --time-scale takes a number from 1 to 100\n");
        return 2;
      }
    } else {
      std::fprintf(stderr,
                   "usage: kelm-harness [--data-dir DIR] [--no-udp] [--no-dns-sd] [--no-discovery] "
                   "[--time-scale N] [--system-pasteboard]\n");
      return 2;
    }
  }
  // A copied selection holds every file open while it is offered.
  kelm::platform::system::raise_open_file_limit();
  // Without --data-dir, the platform's data directory is used. If neither gives a directory, the
  // harness exits with status 2.
  if (!data_dir) data_dir = kelm::platform::system::data_directory();
  if (!data_dir) {
    std::fprintf(stderr, "kelm-harness: no data directory (set HOME or pass --data-dir)\n");
    return 2;
  }
  // Test switch: every duration of the runtime, sessions and discovery runs
  // this many times faster; both ends of a test should use the same.
  if (time_scale != 1) async::set_timing(async::Timing{}.scaled_down(time_scale));

  std::shared_ptr<kelm::platform::pasteboard::MemoryPasteboard> board;
  kelm::application::StartOptions options;
  // The memory pasteboard is created only when the system one is not requested, and its factory
  // goes into the runtime's options.
  if (!system_pasteboard) {
    board = kelm::platform::pasteboard::make_memory_pasteboard();
    options.pasteboard = board->factory();
  }
  options.sessions = kelm::network::session::run;
  if (with_discovery) options.discovery = kelm::application::discovery_runner(std::move(discovery));
  // The runtime starts before any command is read, and handle and board stay together for every
  // command.
  Device device{kelm::application::start(*data_dir, std::move(options)), board};

  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer.
    if (line.empty()) continue;
    // After "stop" the runtime has already stopped, so the harness returns without stopping it
    // again.
    if (!serve(device, line)) return 0;
  }
  // Input ended without "stop", so the runtime is stopped here before exiting with status 0.
  run(device.handle.stop());
  return 0;
}
