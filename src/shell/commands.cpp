/*
 * Dispatches the page's named commands and answers each through its responder. handle_command
 * returns false for a name it does not know; for a known one it answers at once, or spawns a
 * coroutine that holds a copy of the responder and answers when its work ends. Commands needing
 * the application handle reject with a fixed text when that state was never managed. The update
 * check runs on the blocking pool, so the command call itself never waits for it.
 */
#include "platform/async/blocking.hpp"
#include "platform/json/write.hpp"
#include "shell/shell.hpp"
#include "shell/languages.hpp"
#include "updates/updates.hpp"
#include "website/website.hpp"

namespace kelm::shell {
namespace {

constexpr std::string_view kUninstall =
    "To uninstall Tandemquill on macOS, quit the app and move it from Applications to Trash.";

std::string missing_state(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

void reply_page_open(const fw::Invoke& call, website::Page page) {
  if (auto failed = website::open_page(page))
    call.reply.reject(*failed);
  else
    call.reply.resolve("null");
}

// Takes handle, action and responder by value so they outlive the command call that spawned this
// task.
platform::async::Task<void> run_action(application::Handle handle, application::Action action, fw::Responder reply) {
  auto result = co_await kelm_action(std::move(handle), std::move(action));
  if (auto* text = std::get_if<std::string>(&result))
    reply.reject(*text);
  else
    reply.resolve("null");
}

platform::async::Task<void> run_updates(fw::Responder reply) {
  auto answer = co_await torvel_updates();
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, updates::Update>)
          reply.resolve(v.to_json());
        else
          reply.reject(v);
      },
      answer);
}

}  // namespace

// Turns an action's status into the page's answer form: monostate on success, otherwise the
// error's sentence as text.
platform::async::Task<std::variant<std::monostate, std::string>> kelm_action(application::Handle handle,
                                                                             application::Action action) {
  error::Status s = co_await handle.action(std::move(action));
  if (s.ok()) co_return std::monostate{};
  co_return std::string(error::sentence(s.error()));
}

platform::async::Task<updates::Answer> torvel_updates(std::function<updates::Answer()> check) {
  // The update check logs nothing, not even when it throws: the job catches
  // here, so the blocking pool never sees (and never logs) the failure.
  auto job = [check = std::move(check)]() -> std::optional<updates::Answer> {
    try {
      return check();
    } catch (...) {
      return std::nullopt;
    }
  };
  auto answer = co_await platform::async::spawn_blocking(std::move(job));
  // The outer optional is spawn_blocking's result and the inner one the job's; an empty one at
  // either level becomes the same fixed message.
  if (!answer || !*answer) co_return std::string("Couldn't check for updates.");
  co_return std::move(**answer);
}

bool handle_command(fw::App& app, fw::Invoke& call) {
  const std::string& name = call.command;
  if (name == "kelm_snapshot") {
    auto handle = app.state<application::Handle>();
    if (!handle)
      call.reply.reject(missing_state(name));
    else
      call.reply.resolve(handle->snapshots().borrow().serialize());
  } else if (name == "kelm_action") {
    auto handle = app.state<application::Handle>();
    if (!handle) {
      call.reply.reject(missing_state(name));
      return true;
    }
    auto read = application::Action::from_command(call.args_json);
    if (auto* failure = std::get_if<std::string>(&read)) {
      call.reply.reject(*failure);
      return true;
    }
    platform::async::spawn(run_action(*handle, std::get<application::Action>(std::move(read)), call.reply));
  } else if (name == "system_languages") {
    // Builds the JSON array by hand: a comma before every tag but the first, each tag appended as
    // an escaped JSON string, e.g. ["en-GB","de"].
    std::string out = "[";
    for (auto& tag : system_languages()) {
      if (out.size() > 1) out += ',';
      platform::json::append_string(out, tag);
    }
    call.reply.resolve(out + "]");
  } else if (name == "torvel_updates") {
    platform::async::spawn(run_updates(call.reply));
  } else if (name == "kelm_website") {
    reply_page_open(call, website::Page::Product);
  } else if (name == "torvel_feedback") {
    reply_page_open(call, website::Page::Feedback);
  } else if (name == "kelm_uninstall") {
    // The uninstall command is always answered with the instructions as a rejection; nothing is
    // removed.
    call.reply.reject(kUninstall);
  } else {
    return false;
  }
  return true;
}

}  // namespace kelm::shell
