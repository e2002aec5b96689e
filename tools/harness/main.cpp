// A headless device: the runtime with an in-memory pasteboard and no shell,
// driven by one JSON command per line on standard input. Every answer is one
// JSON object on one line of standard output.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "application/runtime.hpp"
#include "network/session/session.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "platform/json/json.hpp"
#include "platform/json/write.hpp"
#include "platform/pasteboard/memory.hpp"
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
  return asio::co_spawn(async::new_strand(), std::move(task), asio::use_future).get();
}

void answer(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_answer(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_string(out, text);
  out += '}';
  return out;
}

std::string snapshot_answer(const Snapshot& s) { return "{\"snapshot\":" + s.serialize() + "}"; }

std::string status_answer(const kelm::error::Status& st) {
  if (st.ok()) return "{\"ok\":null}";
  return error_answer(kelm::error::sentence(st.error()));
}

// The first published snapshot whose revision is above `above`, or nothing
// once the time is up.
async::Task<std::optional<Snapshot>> wait_above(Handle h, std::uint64_t above, std::chrono::milliseconds limit) {
  auto rx = h.snapshots();
  auto wake = std::make_shared<async::Notify>();
  rx.subscribe(wake);
  auto deadline = async::Clock::now() + limit;
  for (;;) {
    auto s = rx.borrow();
    if (s.revision > above) co_return s;
    if (async::Clock::now() >= deadline) co_return std::nullopt;
    co_await wake->wait_until(deadline);
  }
}

std::optional<std::uint64_t> uint_field(const json::Value& v, std::string_view key) {
  auto* f = v.find(key);
  return f ? f->to_u64() : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  kelm::discovery::Options discovery;
  bool with_discovery = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--no-udp") == 0) {
      discovery.udp = nullptr;  // test switch: DNS-SD alone
    } else if (std::strcmp(argv[i], "--no-dns-sd") == 0) {
      discovery.mdns = nullptr;  // test switch: UDP broadcast alone
    } else if (std::strcmp(argv[i], "--no-discovery") == 0) {
      with_discovery = false;
    } else {
      std::fprintf(stderr, "usage: kelm-harness [--data-dir DIR] [--no-udp] [--no-dns-sd] [--no-discovery]\n");
      return 2;
    }
  }
  if (!data_dir) data_dir = kelm::platform::system::data_directory();
  if (!data_dir) {
    std::fprintf(stderr, "kelm-harness: no data directory (set HOME or pass --data-dir)\n");
    return 2;
  }

  auto board = kelm::platform::pasteboard::make_memory_pasteboard();
  kelm::application::StartOptions options;
  options.pasteboard = board->factory();
  options.sessions = kelm::network::session::run;
  if (with_discovery) options.discovery = kelm::application::discovery_runner(std::move(discovery));
  Handle handle = kelm::application::start(*data_dir, std::move(options));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json::ParseOptions po;
    po.keep_duplicate_keys = true;  // repeated action fields are named by the action reader
    json::ParseError perr;
    auto cmd = json::parse(line, po, &perr);
    if (!cmd || !cmd->is_object()) {
      answer(error_answer(cmd ? "a command is a JSON object" : "malformed command: " + perr.describe()));
      continue;
    }
    auto* name = cmd->find("cmd");
    const std::string* c = name ? name->if_string() : nullptr;
    if (!c) {
      answer(error_answer("missing command name \"cmd\""));
      continue;
    }
    if (*c == "action" || *c == "kelm_action") {
      const json::Value* args = *c == "action" ? &*cmd : cmd->find("args");
      if (!args) {
        answer(error_answer("missing \"args\""));
        continue;
      }
      auto read = Action::from_command(*args);
      if (auto* failure = std::get_if<std::string>(&read)) {
        answer(*c == "action" ? error_answer(*failure) : [&] {
          std::string out = "{\"failure\":";
          json::append_string(out, *failure);
          return out + "}";
        }());
        continue;
      }
      answer(status_answer(run(handle.action(std::get<Action>(std::move(read))))));
    } else if (*c == "refresh_discovery") {
      answer(status_answer(run(handle.action(Action{Action::RefreshDiscovery{}}))));
    } else if (*c == "snapshot") {
      answer(snapshot_answer(handle.snapshot()));
    } else if (*c == "wait") {
      auto above = uint_field(*cmd, "revision_above");
      auto ms = uint_field(*cmd, "timeout_ms");
      if (!above || !ms) {
        answer(error_answer("wait needs revision_above and timeout_ms"));
        continue;
      }
      auto s = run(wait_above(handle, *above, std::chrono::milliseconds(*ms)));
      answer(s ? snapshot_answer(*s) : error_answer("timeout"));
    } else if (*c == "copy_text") {
      // A foreign copy on this device's pasteboard, as another application makes it.
      auto* t = cmd->find("text");
      const std::string* text = t ? t->if_string() : nullptr;
      if (!text) {
        answer(error_answer("copy_text needs a text"));
        continue;
      }
      board->copy_text(*text);
      answer("{\"ok\":null}");
    } else if (*c == "clipboard") {
      auto contents = board->contents();
      std::string out = "{\"clipboard\":{\"text\":";
      if (contents.text) {
        json::append_string(out, *contents.text);
      } else {
        out += "null";
      }
      out += ",\"files\":[";
      for (std::size_t i = 0; i < contents.files.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, contents.files[i]);
      }
      answer(out + "]}}");
    } else if (*c == "stop") {
      run(handle.stop());
      answer("{\"ok\":null}");
      return 0;
    } else {
      answer(error_answer("unknown command"));
    }
  }
  run(handle.stop());
  return 0;
}
