/*
 * Tests discovery::run and discovery::deliver. discovery::run is the supervisor that starts a UDP
 * task and a DNS-SD task together as one generation, then replaces that generation when the
 * interface list changes, when `changed` fires or when `restart` fires. FakeInterfaces installs
 * the interface source that the supervisor and its watcher thread both read, and counts those
 * reads. Recorder stands in for both tasks: it keeps each run's kind, list and start and end
 * times, and holds each run until its token is cancelled. Each test starts run on its own strand
 * and drives it through the Notify objects, the fake list or the token. It then checks the
 * recorded runs, the NetworkChanged events queued on the channel and the "Starting nearby
 * discovery" log lines.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "discovery/discovery.hpp"
#include "platform/async/executor.hpp"
#include "platform/async/timing.hpp"
#include "platform/log/log.hpp"
#include "security/identity/identity.hpp"
#include "support/run.hpp"
#include "support/address.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = kelm::platform::async;
namespace discovery = kelm::discovery;
namespace ifs = kelm::discovery::interfaces;
namespace log = kelm::platform::log;
using discovery::DiscoveryEvent;
using kelm::error::Status;

using Clock = std::chrono::steady_clock;

using kelm::test::ip;

// Unwraps the generated result with value(), so every test here relies on identity generation
// succeeding.
discovery::IdentityRef make_identity() {
  auto id = kelm::security::identity::generate("Laptop");
  return std::make_shared<const kelm::security::identity::Identity>(std::move(id).value());
}

// The interface list the supervisor and its watcher read.
class FakeInterfaces {
 public:
  // The source lambda captures this, so the destructor must clear it before the object goes away.
  // The fixture declares this member first, so it is destroyed after the recorder and after
  // TearDown has stopped the supervisor.
  FakeInterfaces() {
    ifs::set_interface_source([this]() -> kelm::error::Result<std::vector<ifs::SystemAddress>> {
      std::lock_guard lock(m_);
      // Every read is counted, whether it comes from the supervisor or from the watcher; tests
      // poll reads() to know the watcher has taken a list.
      ++reads_;
      return list_;
    });
  }
  ~FakeInterfaces() { ifs::set_interface_source(nullptr); }

  // Every entry is named "en0"; the new list is built outside the lock and swapped in whole, so a
  // reader sees either the old list or the new one.
  void set(std::vector<std::pair<const char*, const char*>> entries) {
    std::vector<ifs::SystemAddress> list;
    for (auto [addr, mask] : entries) {
      ifs::SystemAddress a;
      a.name = "en0";
      a.address = ip(addr);
      a.netmask = ip(mask);
      list.push_back(a);
    }
    std::lock_guard lock(m_);
    list_ = std::move(list);
  }
  int reads() {
    std::lock_guard lock(m_);
    return reads_;
  }

 private:
  std::mutex m_;
  std::vector<ifs::SystemAddress> list_;
  int reads_ = 0;
};

// Stand-ins for the UDP and DNS-SD tasks: each records when it ran, with
// which list, and runs until its generation's token fires.
class Recorder {
 public:
  struct Run {
    std::string kind;
    std::vector<ifs::LanInterface> list;
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
  };

  // Called on the task's thread when its token has fired, before it ends;
  // gets the index of the run.
  std::function<void(std::size_t)> on_stop;

  // The returned task ignores the identity, the event sender and the port, and keeps only the list
  // and the token.
  discovery::DiscoveryTask task(std::string kind) {
    return [this, kind](discovery::IdentityRef, std::vector<ifs::LanInterface> list, discovery::EventSender,
                        async::CancellationToken token,
                        std::uint16_t) { return fake(this, kind, std::move(list), std::move(token)); };
  }

  std::vector<Run> runs() {
    std::lock_guard lock(m_);
    return runs_;
  }

  // Waits until `pred(runs)` holds.
  bool wait(const std::function<bool(const std::vector<Run>&)>& pred, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(runs_); });
  }

  // Counts every run that has begun, ended ones included, so a value of 4 means two generations
  // have started.
  static std::size_t started(const std::vector<Run>& r) { return r.size(); }
  static std::size_t ended(const std::vector<Run>& r) {
    return static_cast<std::size_t>(
        std::count_if(r.begin(), r.end(), [](const Run& x) { return x.ended.has_value(); }));
  }

 private:
  static async::Task<Status> fake(Recorder* self, std::string kind, std::vector<ifs::LanInterface> list,
                                  async::CancellationToken token) {
    // The index is taken under the same lock as the push_back, so it stays the run's position even
    // when both tasks start at once.
    std::size_t index;
    {
      std::lock_guard lock(self->m_);
      index = self->runs_.size();
      self->runs_.push_back(Run{kind, std::move(list), Clock::now(), std::nullopt});
    }
    // Wakes wait() callers, which re-check their predicate against runs_ under the lock.
    self->cv_.notify_all();
    co_await token.cancelled();
    // on_stop runs before `ended` is set, so a hook can look at the state that exists while the
    // run is still stopping.
    if (self->on_stop) self->on_stop(index);
    {
      std::lock_guard lock(self->m_);
      self->runs_[index].ended = Clock::now();
    }
    self->cv_.notify_all();
    co_return Status{};
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
};

// Returns one value per generation start, in log order. For example, one start with a single
// interface gives {"1"}. Each matching record must also have the expected level and target.
std::vector<std::string> interface_counts(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.message != "Starting nearby discovery") continue;
    EXPECT_EQ(r.level, log::Level::Info);
    EXPECT_EQ(r.target, "brackenmoor_kelm::discovery");
    for (const auto& f : r.fields)
      if (f.name == "interface_count") out.push_back(f.value);
  }
  return out;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { interfaces.set({{"192.168.1.20", "255.255.255.0"}}); }

  // The channel holds 128 events. The future becomes ready only when run returns, which stop()
  // waits for after cancelling the token.
  void start() {
    discovery::Options options;
    options.udp = recorder.task("udp");
    options.mdns = recorder.task("mdns");
    auto [tx, rx] = async::channel<DiscoveryEvent>(128);
    events = std::move(rx);
    done = asio::co_spawn(async::new_strand(),
                          discovery::run(identity, std::move(tx), changed, restart, token, 38421, options),
                          asio::use_future);
  }

  // The wait is bounded at 10 s, so a supervisor that ignores cancellation fails the test instead
  // of hanging it.
  bool stop() {
    token.cancel();
    return done.wait_for(10s) == std::future_status::ready;
  }

  void TearDown() override {
    if (done.valid()) {
      EXPECT_TRUE(stop());
    }
  }

  // Every event queued so far, by kind.
  int count_network_changed() {
    int n = 0;
    while (auto e = events.try_receive()) n += std::holds_alternative<DiscoveryEvent::NetworkChanged>(e->value);
    return n;
  }

  FakeInterfaces interfaces;
  Recorder recorder;
  discovery::IdentityRef identity = make_identity();
  async::Receiver<DiscoveryEvent> events;
  // Shared with the running supervisor; notify_one on either starts a new generation.
  std::shared_ptr<async::Notify> changed = std::make_shared<async::Notify>();
  std::shared_ptr<async::Notify> restart = std::make_shared<async::Notify>();
  async::CancellationToken token;
  std::future<void> done;
};

TEST_F(Supervisor, RunsBothTasksUntilCancelledThenStopsTheWatcher) {
  log::Capture capture;
  start();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 2; }));
  auto runs = recorder.runs();
  const std::vector<ifs::LanInterface> want = {{ip("192.168.1.20"), ip("255.255.255.0")}};
  for (const auto& r : runs) EXPECT_EQ(r.list, want) << r.kind;
  // Whichever task registered first, the other must be "udp"; together with the size of 2, this
  // means one udp run and one mdns run.
  EXPECT_EQ(runs[0].kind == "mdns" ? runs[1].kind : runs[0].kind, "udp");

  ASSERT_TRUE(stop());
  runs = recorder.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(Recorder::ended(runs), 2u);
  EXPECT_EQ(count_network_changed(), 0);
  EXPECT_EQ(interface_counts(capture), std::vector<std::string>{"1"});

  // The watcher thread has been joined: nobody reads the interfaces any more.
  int reads = interfaces.reads();
  // Four poll intervals with an unchanged count show that no poller is left.
  std::this_thread::sleep_for(async::timing().network_poll * 4);
  EXPECT_EQ(interfaces.reads(), reads);
}

TEST_F(Supervisor, InterfaceChangeIsAnnouncedBeforeTheTasksStop) {
  log::Capture capture;
  // Shared with the hook: the last tasks stop after this body has ended.
  struct Queued {
    std::mutex m;
    std::vector<std::size_t> at_stop;
  };
  auto queued = std::make_shared<Queued>();
  // Records how many events were queued at the moment each task saw its token fire.
  recorder.on_stop = [this, queued](std::size_t) {
    std::lock_guard lock(queued->m);
    queued->at_stop.push_back(events.size());
  };
  start();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 2; }));

  // The watcher takes its first list on its own thread; change it only after that.
  auto until = Clock::now() + 5s;
  while (interfaces.reads() < 3 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // The new list has two entries, so the second log line must carry "2".
  interfaces.set({{"10.0.0.5", "255.0.0.0"}, {"192.168.1.20", "255.255.255.0"}});
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 4; }));
  auto runs = recorder.runs();
  const std::vector<ifs::LanInterface> want = {{ip("10.0.0.5"), ip("255.0.0.0")},
                                               {ip("192.168.1.20"), ip("255.255.255.0")}};
  // The new generation gets both entries in the order the source returned them.
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(runs[i].list, want);
  // Both old tasks ended, then the pause, then the new generation.
  for (std::size_t old = 0; old < 2; ++old) {
    ASSERT_TRUE(runs[old].ended);
    for (std::size_t now = 2; now < 4; ++now)
      EXPECT_GE(runs[now].started - *runs[old].ended, async::timing().discovery_restart);
  }
  {
    std::lock_guard lock(queued->m);
    ASSERT_GE(queued->at_stop.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_GE(queued->at_stop[i], 1u) << "NetworkChanged is queued before the tasks are stopped";
  }
  EXPECT_EQ(count_network_changed(), 1);
  EXPECT_EQ(interface_counts(capture), (std::vector<std::string>{"1", "2"}));
}

TEST_F(Supervisor, RestartRequestRestartsWithoutAnnouncingAChange) {
  start();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 2; }));
  // A restart request replaces the generation, so runs reach 4, but it queues no NetworkChanged.
  restart->notify_one();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 4; }));
  EXPECT_EQ(Recorder::ended(recorder.runs()), 2u);
  EXPECT_EQ(count_network_changed(), 0);

  // A runtime that has gone (channel closed) does not stop discovery.
  events.reset();
  changed->notify_one();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 6; }));
  ASSERT_TRUE(stop());
}

TEST_F(Supervisor, SignalsWhileStoppingBringExactlyOneMoreRestart) {
  // Only the first generation's two runs fire the hook, so four changed signals arrive while that
  // generation is being stopped.
  recorder.on_stop = [&](std::size_t index) {
    if (index < 2) {
      changed->notify_one();
      changed->notify_one();
    }
  };
  start();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 2; }));
  restart->notify_one();
  // Generation 2 sees the stored signals at once: one more restart.
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 6; }));
  // Three pauses with the count still at 6 show that no fourth generation follows.
  std::this_thread::sleep_for(async::timing().discovery_restart * 3);
  EXPECT_EQ(recorder.runs().size(), 6u);
  // The single NetworkChanged comes from the changed-triggered generation; the restart request
  // announces nothing.
  EXPECT_EQ(count_network_changed(), 1);
}

TEST_F(Supervisor, CancellingDuringThePauseStartsNothingNew) {
  start();
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::started(r) == 2; }));
  restart->notify_one();
  // Both old runs have ended, so the supervisor is in the pause before the next generation when
  // the token is cancelled.
  ASSERT_TRUE(recorder.wait([](auto& r) { return Recorder::ended(r) == 2; }));
  ASSERT_TRUE(stop());
  EXPECT_EQ(recorder.runs().size(), 2u);
}

TEST_F(Supervisor, RunsWithNoTasksAndAnUnreadableInterfaceList) {
  log::Capture capture;
  // Replaces the fixture's source; the FakeInterfaces destructor clears it later. Every read
  // fails.
  ifs::set_interface_source([]() -> kelm::error::Result<std::vector<ifs::SystemAddress>> {
    return kelm::error::KelmError::DiscoveryUnavailable;
  });
  discovery::Options options;
  // This test does not use start(): udp is set to null, and the receiver lives only in this scope.
  options.udp = nullptr;
  auto [tx, rx] = async::channel<DiscoveryEvent>(128);
  done = asio::co_spawn(async::new_strand(),
                        discovery::run(identity, std::move(tx), changed, restart, token, 38421, options),
                        asio::use_future);
  restart->notify_one();
  auto until = Clock::now() + 5s;
  while (interface_counts(capture).size() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // A failed read counts as zero interfaces, both at the first start and after the restart.
  EXPECT_EQ(interface_counts(capture), (std::vector<std::string>{"0", "0"}));
  ASSERT_TRUE(stop());
}

TEST(Deliver, QueuesWaitsForRoomAndGivesUp) {
  // Capacity 1, so the first event fills the channel.
  auto [tx, rx] = async::channel<DiscoveryEvent>(1);
  async::CancellationToken token;
  auto deliver_one = [&]() -> async::Task<bool> {
    DiscoveryEvent e{DiscoveryEvent::Limited{}};
    co_return co_await discovery::deliver(tx, token, std::move(e));
  };
  // Room is free, so the first delivery returns true without waiting.
  EXPECT_TRUE(kelm::test::run(deliver_one()));

  // Full: waits until the runtime makes room.
  auto pending = asio::co_spawn(async::new_strand(), deliver_one(), asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  // Taking the queued event frees the one slot, which lets the pending delivery finish with true.
  ASSERT_TRUE(rx.try_receive());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());

  // Full again: the token firing ends the wait and drops the event.
  pending = asio::co_spawn(async::new_strand(), deliver_one(), asio::use_future);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  token.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  // The cancelled delivery added nothing: the event from the previous delivery is the only one
  // left.
  EXPECT_EQ(rx.size(), 1u);

  // A closed channel refuses at once.
  async::CancellationToken fresh;
  // deliver_one captures token by reference, so it sees the fresh, uncancelled token; the false
  // below comes only from the closed channel.
  token = fresh;
  rx.reset();
  EXPECT_FALSE(kelm::test::run(deliver_one()));
}

}  // namespace
