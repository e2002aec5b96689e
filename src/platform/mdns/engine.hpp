#pragma once

// The multicast DNS protocol without sockets: probing, announcing, answering,
// goodbyes, the record cache, browsing and resolving. The daemon feeds it
// packets and the time and sends what it produces; tests drive it directly.
// Not thread-safe: one owner calls it.

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/mdns/dns.hpp"
#include "platform/mdns/service.hpp"

namespace kelm::platform::mdns {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr Ipv4 kMdnsGroup{224, 0, 0, 251};

// Every record this responder publishes lives this long, so a device that
// vanishes without a goodbye drops out of caches within about two minutes.
constexpr std::uint32_t kRecordTtl = 120;

struct OutPacket {
  int interface = 0;
  bool multicast = true;
  Ipv4 address{};  // unicast destination
  std::uint16_t port = kMdnsPort;
  std::vector<std::uint8_t> bytes;
};

class Engine {
 public:
  explicit Engine(std::uint32_t seed = std::random_device{}());

  // Interfaces are keyed by an id of the caller's choosing (the daemon uses
  // the system interface index).
  void add_interface(int id, Ipv4 address, Ipv4 netmask, Clock::time_point now);
  void clear_interfaces();
  bool has_interface(int id) const { return interfaces_.count(id) != 0; }

  void register_service(const ServiceDescription& service, Clock::time_point now);
  void browse(int browse_id, const dns::Name& type, Clock::time_point now);

  // One received datagram. `ttl255` tells whether the IP TTL was 255 (sent
  // on the link itself); packets that are neither that nor from the
  // interface's own subnet are ignored.
  void receive(int interface, std::span<const std::uint8_t> bytes, Ipv4 source, std::uint16_t source_port, bool ttl255,
               Clock::time_point now);

  // Runs whatever is due; next_deadline() says when to call again.
  void advance(Clock::time_point now);
  Clock::time_point next_deadline() const;

  // Sends goodbyes for everything announced and stops all activity.
  void shut_down(Clock::time_point now);

  std::vector<OutPacket> take_packets() { return std::exchange(packets_, {}); }
  std::vector<DaemonEvent> take_daemon_events() { return std::exchange(daemon_events_, {}); }
  std::vector<std::pair<int, ServiceEvent>> take_service_events() { return std::exchange(service_events_, {}); }

  std::size_t cache_size() const { return cache_.size(); }
  static constexpr std::size_t kMaxCache = 4096;

 private:
  struct OwnRecord {
    dns::Record record;
    bool unique = false;
  };
  enum class Phase { Waiting, Probing, Announcing, Announced };
  struct OwnService {
    ServiceDescription description;
    dns::Name full_name;
    std::vector<OwnRecord> records;  // type PTR, enumeration PTR, SRV, TXT, A...
    Phase phase = Phase::Waiting;
    int step = 0;
    Clock::time_point next{};
    int conflicts = 0;
    bool reported_conflict = false;
    bool announced_event = false;
    bool ever_announced = false;
  };
  struct Pending {
    bool active = false;
    Clock::time_point due{};
    std::vector<std::pair<std::size_t, std::size_t>> answers;  // (service, record)
  };
  struct Interface {
    Ipv4 address{};
    Ipv4 netmask{};
    std::map<std::string, Clock::time_point> last_multicast;  // own record key -> time
    Pending pending;
  };
  struct CacheEntry {
    dns::Record record;
    int interface = 0;
    Clock::time_point received{};
    Clock::time_point expires{};
    int refresh_step = 0;
  };
  struct Instance {
    dns::Name name;
    std::optional<ResolvedService> reported;
    Clock::time_point next_query{};
    int attempts = 0;
    bool complete = false;
    std::string target_key;  // SRV target of the last look, for A record changes
  };
  struct Browse {
    dns::Name type;
    Clock::time_point next_query{};
    Clock::duration interval{};
    std::map<std::string, Instance> instances;  // by name key
  };

  static std::string record_key(const dns::Record& r);
  void start_probing(OwnService& s, Clock::time_point at);
  void step_service(std::size_t index, Clock::time_point now);
  void send_probe(const OwnService& s);
  void send_announcement(std::size_t index, std::uint32_t ttl, Clock::time_point now);
  void handle_query(int iface, const dns::Message& m, Ipv4 source, std::uint16_t port, Clock::time_point now);
  void handle_response(int iface, const dns::Message& m, Clock::time_point now);
  void check_probe_tiebreak(const dns::Message& m, Clock::time_point now);
  bool check_conflict(const dns::Record& r, Clock::time_point now);
  void cache_record(int iface, const dns::Record& r, Clock::time_point now);
  void flush_pending(int iface, Interface& i, Clock::time_point now);
  void additional_for(std::size_t service, std::size_t record,
                      std::vector<std::pair<std::size_t, std::size_t>>& out) const;
  // Brings the browses up to date with the cache changes noted since the
  // last call; work is proportional to what changed, not to the cache.
  void evaluate_browses(Clock::time_point now);
  void reconcile_browse(int id, Browse& b, Clock::time_point now);
  void update_instance(int id, Instance& inst);
  void note_change(const dns::Record& r);
  std::optional<ResolvedService> resolve(const dns::Name& name, const dns::Srv** srv_out = nullptr,
                                         bool* has_txt = nullptr) const;
  template <class F>
  void for_each_cached(const dns::Name& name, std::uint16_t type, F&& f) const;
  template <class F>
  void for_each_cached_mut(const dns::Name& name, std::uint16_t type, F&& f);
  void send_queries(Clock::time_point now);
  void send_query_to_all(const std::vector<dns::Question>& questions, Clock::time_point now, bool known_ptr_answers);
  void expire_cache(Clock::time_point now);
  bool interesting(const CacheEntry& e) const;  // worth refreshing before it expires
  static std::string group_key(const dns::Name& name, std::uint16_t type);
  dns::Message response_message(const std::vector<std::pair<std::size_t, std::size_t>>& answers, bool with_additionals,
                                std::optional<std::uint32_t> ttl_cap) const;
  std::chrono::milliseconds random_ms(int lo, int hi);
  void emit(int iface, const dns::Message& m, bool multicast, Ipv4 to = {}, std::uint16_t port = kMdnsPort);

  std::mt19937 rng_;
  bool shut_ = false;
  std::map<int, Interface> interfaces_;
  std::vector<OwnService> services_;
  std::map<int, Browse> browses_;
  std::map<std::string, CacheEntry> cache_;  // by record key, grouped by name and type
  std::vector<OutPacket> packets_;
  std::vector<DaemonEvent> daemon_events_;
  std::vector<std::pair<int, ServiceEvent>> service_events_;
  // Changes to the cache not yet looked at by the browses.
  std::set<std::pair<std::string, std::string>> dirty_ptrs_;  // (owner key, target key)
  std::map<std::string, dns::Name> dirty_ptr_targets_;        // target key -> name
  std::set<std::string> dirty_names_;                         // SRV and TXT owners
  std::set<std::string> dirty_hosts_;                         // A owners
};

}  // namespace kelm::platform::mdns
