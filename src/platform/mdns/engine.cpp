// The engine's entry points: interfaces, registration, browsing, received
// packets and the clock.

#include "platform/mdns/engine_detail.hpp"

namespace kelm::platform::mdns {

namespace {

const Name& enumeration_name() {
  // Built once, on first use.
  static const Name n = *Name::parse("_services._dns-sd._udp.local.");
  return n;
}
}  // namespace

Engine::Engine(std::uint32_t seed) : rng_(seed) {}

std::chrono::milliseconds Engine::random_ms(int lo, int hi) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng_));
}

// The lowercase name key, a 0x01 byte and the two type bytes. All records with the same name and
// type share this prefix, so they sit together in the ordered cache_ and for_each_cached reaches
// them from lower_bound.
std::string Engine::group_key(const Name& name, std::uint16_t type) {
  std::string key = name.key();
  key.push_back('\x01');
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type));
  return key;
}

// Class and uncompressed data are added, so each distinct record has exactly one key and receiving
// it again replaces the entry.
std::string Engine::record_key(const Record& r) {
  std::string key = group_key(r.name, r.type);
  key.push_back(static_cast<char>(r.klass >> 8));
  key.push_back(static_cast<char>(r.klass));
  // Names inside the data compare without case, like owner names.
  Record folded = r;
  // Re-parsing the lowercased text lowercases the labels; dots inside labels survive because
  // text() escapes them.
  if (auto* n = std::get_if<Name>(&folded.data)) *n = *Name::parse(n->key());
  if (auto* s = std::get_if<dns::Srv>(&folded.data)) s->target = *Name::parse(s->target.key());
  auto bytes = folded.rdata_bytes();
  key.append(bytes.begin(), bytes.end());
  return key;
}

// --- interfaces, registration, browsing ------------------------------------

void Engine::add_interface(int id, Ipv4 address, Ipv4 netmask, Clock::time_point now) {
  // An id already present is left as it is, with its state.
  if (shut_ || interfaces_.count(id)) return;
  interfaces_[id] = Interface{address, netmask, {}, {}};
  // A new link has not heard of us: probe and announce again, and look for
  // services there at once.
  for (auto& s : services_) start_probing(s, now + random_ms(0, 250));
  for (auto& [_, b] : browses_) {
    // Clearing the interval restarts each browse's query spacing from the beginning.
    b.next_query = now + random_ms(20, 120);
    b.interval = {};
  }
}

void Engine::clear_interfaces() { interfaces_.clear(); }

void Engine::register_service(const ServiceDescription& d, Clock::time_point now) {
  if (shut_) return;
  OwnService s;
  s.description = d;
  s.full_name = d.full_name();
  auto add = [&](Name name, std::uint16_t type, dns::RData data, bool unique) {
    Record r;
    r.name = std::move(name);
    r.type = type;
    r.ttl = kRecordTtl;
    // Unique records carry the cache-flush bit.
    r.cache_flush = unique;
    r.data = std::move(data);
    s.records.push_back(OwnRecord{std::move(r), unique});
  };
  // Records go in the order listed for OwnService::records: type PTR, enumeration PTR, SRV, TXT,
  // then one A per address.
  add(d.type, dns::kPtr, s.full_name, false);
  add(enumeration_name(), dns::kPtr, d.type, false);
  add(s.full_name, dns::kSrv, dns::Srv{0, 0, d.port, d.host}, true);
  dns::Txt txt;
  // Each pair becomes one "key=value" string.
  for (const auto& [k, v] : d.txt) txt.strings.push_back(k + "=" + v);
  add(s.full_name, dns::kTxt, std::move(txt), true);
  for (const auto& a : d.addresses) add(d.host, dns::kA, a, true);
  start_probing(s, now + random_ms(0, 250));
  services_.push_back(std::move(s));
}

void Engine::browse(int browse_id, const Name& type, Clock::time_point now) {
  if (shut_) return;
  Browse b;
  b.type = type;
  b.next_query = now + random_ms(20, 120);
  auto& added = browses_[browse_id] = std::move(b);
  // Reports at once whatever the cache already holds for this type.
  reconcile_browse(browse_id, added, now);  // whatever the cache already knows
}

void Engine::receive(int iface, std::span<const std::uint8_t> bytes, Ipv4 source, std::uint16_t source_port,
                     bool ttl255, Clock::time_point now) {
  if (shut_) return;
  auto it = interfaces_.find(iface);
  if (it == interfaces_.end()) return;
  const Interface& i = it->second;
  if (!ttl255 && ((ip::to_uint(source) ^ ip::to_uint(i.address)) & ip::to_uint(i.netmask)) != 0) return;
  auto m = dns::parse(bytes);
  // A nonzero opcode or nonzero low four bits (the response code) drop the packet.
  if (!m || m->opcode() != 0 || (m->flags & 0x000F) != 0) return;
  if (m->is_response()) {
    // Responses count only when sent from port 5353.
    if (source_port != kMdnsPort) return;
    handle_response(iface, *m, now);
  } else {
    handle_query(iface, *m, source, source_port, now);
  }
}

// --- timing ----------------------------------------------------------------

void Engine::advance(Clock::time_point now) {
  if (shut_) return;
  // Expiry runs first, so the steps below do not act on stale entries.
  expire_cache(now);
  for (std::size_t i = 0; i < services_.size(); ++i) {
    auto& s = services_[i];
    if ((s.phase == Phase::Probing || s.phase == Phase::Announcing) && now >= s.next) step_service(i, now);
  }
  for (auto& [id, i] : interfaces_)
    if (i.pending.active && now >= i.pending.due) flush_pending(id, i, now);
  send_queries(now);
}

Clock::time_point Engine::next_deadline() const {
  auto next = Clock::time_point::max();
  if (shut_) return next;
  for (const auto& s : services_)
    if (s.phase == Phase::Probing || s.phase == Phase::Announcing) next = std::min(next, s.next);
  for (const auto& [_, i] : interfaces_)
    if (i.pending.active) next = std::min(next, i.pending.due);
  for (const auto& [_, b] : browses_) {
    next = std::min(next, b.next_query);
    for (const auto& [k, inst] : b.instances)
      if (!inst.complete) next = std::min(next, inst.next_query);
  }
  for (const auto& [_, e] : cache_) {
    next = std::min(next, e.expires);
    if (e.refresh_step < 4)
      next = std::min(next, e.received + std::chrono::milliseconds(e.record.ttl * (800 + 50 * e.refresh_step)));
  }
  return next;
}

void Engine::shut_down(Clock::time_point now) {
  if (shut_) return;
  for (std::size_t i = 0; i < services_.size(); ++i) {
    const auto& s = services_[i];
    // Goodbyes (TTL 0) go out before the services are cleared below.
    if (s.ever_announced || s.phase == Phase::Announced) send_announcement(i, 0, now);
  }
  shut_ = true;
  services_.clear();
  browses_.clear();
  cache_.clear();
  interfaces_.clear();
}

void Engine::emit(int iface, const Message& m, bool multicast, Ipv4 to, std::uint16_t port) {
  // Multicast always goes to port 5353, whatever port is passed.
  packets_.push_back(OutPacket{iface, multicast, to, multicast ? kMdnsPort : port, dns::serialize(m)});
}

}  // namespace kelm::platform::mdns
