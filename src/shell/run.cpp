#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/shellfw/gtk.hpp"
#include "platform/system/instance_lock.hpp"
#include "shell/config.hpp"
#include "shell/shell.hpp"
#ifdef KELM_TEST_HOOKS
#include "shell/test_hook.hpp"
#endif

namespace kelm::shell {
namespace {

struct ConfigJob {
  std::optional<fw::Config> config;
  bool failed = false;
};

void* build_config(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->config = configuration();
  } catch (...) {
    // The caller reports it and ends the process with status 101; nothing
    // has been logged yet, as the log opens only in the setup hook.
    job->failed = true;
  }
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
fw::Config configuration_on_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn thread: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    _exit(101);
  }
  pthread_setname_np(thread, "kelm-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.config) {
    std::fprintf(stderr, "building the generated application context failed during creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

fw::Status run(int argc, char** argv) {
  auto acquired = platform::system::InstanceLock::acquire(platform::system::InstanceLock::path());
  if (auto* text = std::get_if<std::string>(&acquired)) return fw::Failure{*text};
  auto& lock = std::get<platform::system::InstanceLock>(acquired);
  if (!lock.held()) return std::nullopt;

  ExitFlags flags;
  fw::Builder builder;
  builder.invoke_handler(handle_command).on_window_event(on_window_event).setup(on_setup).on_tray_hosts(on_tray_hosts);

  fw::Config config = configuration_on_thread();

  std::vector<std::string> args(argv, argv + argc);
  set_arguments(std::move(args));

  auto backend = platform::shellfw::make_gtk_backend(config.identifier);
  if (auto* failed = std::get_if<fw::Failure>(&backend)) {
    lock.release();
    return *failed;
  }
  auto backend_ptr = std::get<0>(std::move(backend));
#ifdef KELM_TEST_HOOKS
  start_test_hook(backend_ptr);
#endif
  auto built = builder.build(std::move(config), backend_ptr);
  if (auto* failed = std::get_if<fw::Failure>(&built)) {
    lock.release();
    return *failed;
  }
  auto& application = std::get<fw::Application>(built);
  int code = application.run([flags](fw::App& app, fw::RunEvent& e) { on_run_event(app, e, flags); });
  // The event loop has let this exit through: the runtime has stopped and
  // every log line is on disk. Worker threads still running are not joined.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace kelm::shell
