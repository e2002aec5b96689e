#include "platform/mdns/engine.hpp"

#include <algorithm>
#include <set>

namespace kelm::platform::mdns {

using namespace std::chrono_literals;
using dns::Message;
using dns::Name;
using dns::Question;
using dns::Record;
using Ref = std::pair<std::size_t, std::size_t>;  // (service, record)

namespace {

const Name& enumeration_name() {
  static const Name n = *Name::parse("_services._dns-sd._udp.local.");
  return n;
}

std::uint32_t u32(const Ipv4& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

// RFC 6762 8.2: records compare by class, type, then raw data bytes.
std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> sorted_for_tiebreak(
    const std::vector<const Record*>& records) {
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> out;
  for (const Record* r : records) out.emplace_back(r->klass, r->type, r->rdata_bytes());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::uint16_t kResponseFlags = Message::kResponse | Message::kAuthoritative;
constexpr std::size_t kMaxKnownAnswers = 30;
constexpr std::size_t kQuestionsPerPacket = 32;
constexpr std::uint32_t kMaxCachedTtl = 24 * 3600;

}  // namespace

Engine::Engine(std::uint32_t seed) : rng_(seed) {}

std::chrono::milliseconds Engine::random_ms(int lo, int hi) {
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng_));
}

std::string Engine::group_key(const Name& name, std::uint16_t type) {
  std::string key = name.key();
  key.push_back('\x01');
  key.push_back(static_cast<char>(type >> 8));
  key.push_back(static_cast<char>(type));
  return key;
}

std::string Engine::record_key(const Record& r) {
  std::string key = group_key(r.name, r.type);
  key.push_back(static_cast<char>(r.klass >> 8));
  key.push_back(static_cast<char>(r.klass));
  // Names inside the data compare without case, like owner names.
  Record folded = r;
  if (auto* n = std::get_if<Name>(&folded.data)) *n = *Name::parse(n->key());
  if (auto* s = std::get_if<dns::Srv>(&folded.data)) s->target = *Name::parse(s->target.key());
  auto bytes = folded.rdata_bytes();
  key.append(bytes.begin(), bytes.end());
  return key;
}

template <class F>
void Engine::for_each_cached(const Name& name, std::uint16_t type, F&& f) const {
  const std::string prefix = group_key(name, type);
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    if (it->second.record.type == type && it->second.record.name == name) f(it->second);
  }
}

template <class F>
void Engine::for_each_cached_mut(const Name& name, std::uint16_t type, F&& f) {
  const std::string prefix = group_key(name, type);
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    if (it->second.record.type == type && it->second.record.name == name) f(it->first, it->second);
  }
}

// --- interfaces, registration, browsing ------------------------------------

void Engine::add_interface(int id, Ipv4 address, Ipv4 netmask, Clock::time_point now) {
  if (shut_ || interfaces_.count(id)) return;
  interfaces_[id] = Interface{address, netmask, {}, {}};
  // A new link has not heard of us: probe and announce again, and look for
  // services there at once.
  for (auto& s : services_) start_probing(s, now + random_ms(0, 250));
  for (auto& [_, b] : browses_) {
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
    r.cache_flush = unique;
    r.data = std::move(data);
    s.records.push_back(OwnRecord{std::move(r), unique});
  };
  add(d.type, dns::kPtr, s.full_name, false);
  add(enumeration_name(), dns::kPtr, d.type, false);
  add(s.full_name, dns::kSrv, dns::Srv{0, 0, d.port, d.host}, true);
  dns::Txt txt;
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
  reconcile_browse(browse_id, added, now);  // whatever the cache already knows
}

// --- own services: probing and announcing ----------------------------------

void Engine::start_probing(OwnService& s, Clock::time_point at) {
  s.phase = Phase::Probing;
  s.step = 0;
  s.next = at;
}

void Engine::send_probe(const OwnService& s) {
  Message m;
  m.questions.push_back(Question{s.full_name, dns::kAny, dns::kClassIn, true});
  m.questions.push_back(Question{s.description.host, dns::kAny, dns::kClassIn, true});
  for (const auto& r : s.records) {
    if (!r.unique) continue;
    Record a = r.record;
    a.cache_flush = false;  // never set in a probe's authority section
    m.authorities.push_back(std::move(a));
  }
  for (const auto& [id, _] : interfaces_) emit(id, m, true);
}

void Engine::send_announcement(std::size_t index, std::uint32_t ttl, Clock::time_point now) {
  const OwnService& s = services_[index];
  Message m;
  m.flags = kResponseFlags;
  for (const auto& r : s.records) {
    Record a = r.record;
    a.ttl = ttl;
    m.answers.push_back(std::move(a));
  }
  for (auto& [id, i] : interfaces_) {
    emit(id, m, true);
    for (const auto& r : s.records) i.last_multicast[record_key(r.record)] = now;
  }
}

void Engine::step_service(std::size_t index, Clock::time_point now) {
  OwnService& s = services_[index];
  if (s.phase == Phase::Probing) {
    if (s.step < 3) {
      send_probe(s);
      ++s.step;
      s.next = now + 250ms;
      return;
    }
    s.phase = Phase::Announcing;
    s.step = 0;
  }
  if (s.phase == Phase::Announcing) {
    send_announcement(index, kRecordTtl, now);
    s.ever_announced = true;
    if (!interfaces_.empty() && !s.announced_event) {
      s.announced_event = true;
      daemon_events_.push_back(Announced{s.full_name.text()});
    }
    if (++s.step >= 2) {
      s.phase = Phase::Announced;
      s.conflicts = 0;
      s.reported_conflict = false;
    } else {
      s.next = now + 1s;
    }
  }
}

// --- receiving -------------------------------------------------------------

void Engine::receive(int iface, std::span<const std::uint8_t> bytes, Ipv4 source, std::uint16_t source_port,
                     bool ttl255, Clock::time_point now) {
  if (shut_) return;
  auto it = interfaces_.find(iface);
  if (it == interfaces_.end()) return;
  const Interface& i = it->second;
  if (!ttl255 && ((u32(source) ^ u32(i.address)) & u32(i.netmask)) != 0) return;
  auto m = dns::parse(bytes);
  if (!m || m->opcode() != 0 || (m->flags & 0x000F) != 0) return;
  if (m->is_response()) {
    if (source_port != kMdnsPort) return;
    handle_response(iface, *m, now);
  } else {
    handle_query(iface, *m, source, source_port, now);
  }
}

void Engine::check_probe_tiebreak(const Message& m, Clock::time_point now) {
  for (auto& s : services_) {
    if (s.phase != Phase::Probing) continue;
    for (const Name* name : {&s.full_name, &s.description.host}) {
      std::vector<const Record*> theirs, ours;
      for (const auto& r : m.authorities)
        if (r.name == *name) theirs.push_back(&r);
      if (theirs.empty()) continue;
      for (const auto& r : s.records)
        if (r.unique && r.record.name == *name) ours.push_back(&r.record);
      auto t = sorted_for_tiebreak(theirs);
      auto o = sorted_for_tiebreak(ours);
      if (t > o) {
        // The other prober wins: wait a second and probe again.
        start_probing(s, now + 1s);
        break;
      }
    }
  }
}

void Engine::handle_query(int iface, const Message& m, Ipv4 source, std::uint16_t port, Clock::time_point now) {
  if (!m.authorities.empty()) check_probe_tiebreak(m, now);
  std::vector<Ref> answers;
  for (const auto& q : m.questions) {
    if (q.klass != dns::kClassIn && q.klass != dns::kClassAny) continue;
    for (std::size_t si = 0; si < services_.size(); ++si) {
      const OwnService& s = services_[si];
      if (s.phase != Phase::Announcing && s.phase != Phase::Announced) continue;
      for (std::size_t ri = 0; ri < s.records.size(); ++ri) {
        const Record& r = s.records[ri].record;
        if ((q.type == r.type || q.type == dns::kAny) && q.name == r.name &&
            std::find(answers.begin(), answers.end(), Ref{si, ri}) == answers.end())
          answers.emplace_back(si, ri);
      }
    }
  }
  // Known-answer suppression: the asker already holds it with at least half its lifetime.
  std::erase_if(answers, [&](const Ref& ref) {
    const Record& own = services_[ref.first].records[ref.second].record;
    return std::any_of(m.answers.begin(), m.answers.end(),
                       [&](const Record& k) { return k.same_as(own) && k.ttl >= own.ttl / 2; });
  });
  if (answers.empty()) return;

  if (port != kMdnsPort) {
    // A plain DNS resolver asking: answer it directly, echoing id and questions.
    Message reply = response_message(answers, true, 10);
    reply.id = m.id;
    reply.questions = m.questions;
    emit(iface, reply, false, source, port);
    return;
  }
  Interface& i = interfaces_[iface];
  const bool all_qu = !m.questions.empty() && std::all_of(m.questions.begin(), m.questions.end(),
                                                          [](const Question& q) { return q.unicast_response; });
  if (all_qu) {
    // A unicast reply is enough when the link heard these records recently.
    const bool recent = std::all_of(answers.begin(), answers.end(), [&](const Ref& ref) {
      auto it = i.last_multicast.find(record_key(services_[ref.first].records[ref.second].record));
      return it != i.last_multicast.end() && now - it->second < std::chrono::seconds(kRecordTtl / 4);
    });
    if (recent) {
      emit(iface, response_message(answers, true, std::nullopt), false, source, kMdnsPort);
      return;
    }
  }
  const auto min_gap = m.authorities.empty() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250);
  std::erase_if(answers, [&](const Ref& ref) {
    auto it = i.last_multicast.find(record_key(services_[ref.first].records[ref.second].record));
    return it != i.last_multicast.end() && now - it->second < min_gap;
  });
  if (answers.empty()) return;
  const bool shared = std::any_of(answers.begin(), answers.end(),
                                  [&](const Ref& ref) { return !services_[ref.first].records[ref.second].unique; });
  if (!shared) {
    emit(iface, response_message(answers, true, std::nullopt), true);
    for (const auto& ref : answers) i.last_multicast[record_key(services_[ref.first].records[ref.second].record)] = now;
    return;
  }
  // Shared answers wait 20-120 ms so that several responders do not collide.
  if (!i.pending.active) {
    i.pending.active = true;
    i.pending.due = now + random_ms(20, 120);
  }
  for (const auto& ref : answers)
    if (std::find(i.pending.answers.begin(), i.pending.answers.end(), ref) == i.pending.answers.end())
      i.pending.answers.push_back(ref);
}

void Engine::flush_pending(int iface, Interface& i, Clock::time_point now) {
  auto answers = std::exchange(i.pending.answers, {});
  i.pending.active = false;
  if (answers.empty()) return;
  emit(iface, response_message(answers, true, std::nullopt), true);
  for (const auto& ref : answers) i.last_multicast[record_key(services_[ref.first].records[ref.second].record)] = now;
}

void Engine::additional_for(std::size_t si, std::size_t ri, std::vector<Ref>& out) const {
  const OwnService& s = services_[si];
  const Record& r = s.records[ri].record;
  auto add_where = [&](auto pred) {
    for (std::size_t k = 0; k < s.records.size(); ++k)
      if (pred(s.records[k].record) && std::find(out.begin(), out.end(), Ref{si, k}) == out.end())
        out.emplace_back(si, k);
  };
  if (ri == 0) {  // the service type PTR: the whole service follows
    add_where([&](const Record& x) { return x.name == s.full_name; });
    add_where([&](const Record& x) { return x.type == dns::kA; });
  } else if (r.type == dns::kSrv) {
    add_where([&](const Record& x) { return x.type == dns::kA; });
  }
}

Message Engine::response_message(const std::vector<Ref>& answers, bool with_additionals,
                                 std::optional<std::uint32_t> ttl_cap) const {
  Message m;
  m.flags = kResponseFlags;
  auto take = [&](const Ref& ref) {
    Record r = services_[ref.first].records[ref.second].record;
    if (ttl_cap) {
      r.ttl = std::min(r.ttl, *ttl_cap);
      r.cache_flush = false;
    }
    return r;
  };
  for (const auto& ref : answers) m.answers.push_back(take(ref));
  if (with_additionals) {
    std::vector<Ref> extra;
    for (const auto& ref : answers) additional_for(ref.first, ref.second, extra);
    for (const auto& ref : extra)
      if (std::find(answers.begin(), answers.end(), ref) == answers.end()) m.additionals.push_back(take(ref));
  }
  return m;
}

bool Engine::check_conflict(const Record& r, Clock::time_point now) {
  (void)now;
  if (r.ttl == 0) return false;
  for (auto& s : services_) {
    if (s.phase == Phase::Waiting) continue;
    const bool instance_record = r.name == s.full_name && (r.type == dns::kSrv || r.type == dns::kTxt);
    const bool host_record = r.name == s.description.host && r.type == dns::kA;
    if (!instance_record && !host_record) continue;
    const bool ours =
        std::any_of(s.records.begin(), s.records.end(), [&](const OwnRecord& o) { return o.record.same_as(r); });
    if (!ours) return true;
  }
  return false;
}

void Engine::handle_response(int iface, const Message& m, Clock::time_point now) {
  std::set<std::size_t> conflicted;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (check_conflict(r, now)) {
        for (std::size_t si = 0; si < services_.size(); ++si) {
          const auto& s = services_[si];
          if (r.name == s.full_name || r.name == s.description.host) conflicted.insert(si);
        }
      }
      cache_record(iface, r, now);
    }
  }
  for (std::size_t si : conflicted) {
    OwnService& s = services_[si];
    if (!s.reported_conflict) {
      s.reported_conflict = true;
      daemon_events_.push_back(DaemonError{"another device answers for " + s.full_name.text()});
    }
    ++s.conflicts;
    start_probing(s, now + (s.conflicts >= 15 ? 5s : 1s));
  }
  evaluate_browses(now);
}

// --- cache -----------------------------------------------------------------

void Engine::cache_record(int iface, const Record& r, Clock::time_point now) {
  if (r.klass != dns::kClassIn) return;
  const std::string key = record_key(r);
  if (r.ttl == 0) {
    // Goodbye: keep it one more second, as a late packet may still confirm it.
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      it->second.expires = std::min(it->second.expires, now + 1s);
      it->second.refresh_step = 4;
    }
    return;
  }
  if (r.cache_flush) {
    for_each_cached_mut(r.name, r.type, [&](const std::string& k, CacheEntry& e) {
      if (k != key && e.received + 1s < now) {
        e.expires = std::min(e.expires, now + 1s);
        e.refresh_step = 4;
      }
    });
  }
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    if (cache_.size() >= kMaxCache) {
      auto victim = std::min_element(cache_.begin(), cache_.end(),
                                     [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
      note_change(victim->second.record);
      cache_.erase(victim);
    }
    it = cache_.emplace(key, CacheEntry{}).first;
  }
  note_change(r);
  CacheEntry& e = it->second;
  e.record = r;
  e.record.cache_flush = false;
  e.record.ttl = std::min(r.ttl, kMaxCachedTtl);
  e.interface = iface;
  e.received = now;
  e.expires = now + std::chrono::seconds(e.record.ttl);
  e.refresh_step = 0;
}

void Engine::expire_cache(Clock::time_point now) {
  std::erase_if(cache_, [&](const auto& kv) {
    if (kv.second.expires > now) return false;
    note_change(kv.second.record);
    return true;
  });
  evaluate_browses(now);
}

// --- browsing and resolving ------------------------------------------------

std::optional<ResolvedService> Engine::resolve(const Name& name, const dns::Srv** srv_out, bool* has_txt) const {
  const CacheEntry* srv = nullptr;
  const CacheEntry* txt = nullptr;
  for_each_cached(name, dns::kSrv, [&](const CacheEntry& e) {
    if (!srv || e.received > srv->received) srv = &e;
  });
  for_each_cached(name, dns::kTxt, [&](const CacheEntry& e) {
    if (!txt || e.received > txt->received) txt = &e;
  });
  const dns::Srv* s = srv ? &std::get<dns::Srv>(srv->record.data) : nullptr;
  if (srv_out) *srv_out = s;
  if (has_txt) *has_txt = txt != nullptr;
  if (!s || !txt) return std::nullopt;
  std::vector<Ipv4> addresses;
  for_each_cached(s->target, dns::kA, [&](const CacheEntry& e) { addresses.push_back(std::get<Ipv4>(e.record.data)); });
  if (addresses.empty()) return std::nullopt;
  std::sort(addresses.begin(), addresses.end(), [](const Ipv4& a, const Ipv4& b) { return u32(a) < u32(b); });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  ResolvedService out;
  out.full_name = name.text();
  out.host = s->target.text();
  out.port = s->port;
  out.addresses = std::move(addresses);
  for (const auto& str : std::get<dns::Txt>(txt->record.data).strings) {
    if (str.empty()) continue;
    auto eq = str.find('=');
    if (eq == std::string::npos)
      out.txt.emplace_back(str, "");
    else
      out.txt.emplace_back(str.substr(0, eq), str.substr(eq + 1));
  }
  return out;
}

void Engine::note_change(const Record& r) {
  switch (r.type) {
    case dns::kPtr: {
      const Name& target = std::get<Name>(r.data);
      dirty_ptrs_.emplace(r.name.key(), target.key());
      dirty_ptr_targets_.emplace(target.key(), target);
      break;
    }
    case dns::kSrv:
    case dns::kTxt: dirty_names_.insert(r.name.key()); break;
    case dns::kA: dirty_hosts_.insert(r.name.key()); break;
    default: break;
  }
}

void Engine::update_instance(int id, Instance& inst) {
  const dns::Srv* srv = nullptr;
  auto resolved = resolve(inst.name, &srv);
  inst.target_key = srv ? srv->target.key() : std::string();
  inst.complete = resolved.has_value();
  if (!resolved) return;
  inst.attempts = 0;
  if (!inst.reported || *inst.reported != *resolved) {
    inst.reported = resolved;
    service_events_.emplace_back(id, Resolved{std::move(*resolved)});
  }
}

// A full pass over the cache for one browse: used when the browse starts.
void Engine::reconcile_browse(int id, Browse& b, Clock::time_point now) {
  for_each_cached(b.type, dns::kPtr, [&](const CacheEntry& e) {
    const Name& n = std::get<Name>(e.record.data);
    if (!b.instances.count(n.key())) b.instances.emplace(n.key(), Instance{n, std::nullopt, now, 0, false, {}});
  });
  for (auto& [key, inst] : b.instances) update_instance(id, inst);
}

void Engine::evaluate_browses(Clock::time_point now) {
  if (dirty_ptrs_.empty() && dirty_names_.empty() && dirty_hosts_.empty()) return;
  for (auto& [id, b] : browses_) {
    const std::string type_key = b.type.key();
    std::set<std::string> touched;
    for (auto it = dirty_ptrs_.lower_bound({type_key, std::string()}); it != dirty_ptrs_.end() && it->first == type_key;
         ++it) {
      const Name& target = dirty_ptr_targets_.at(it->second);
      Record probe;
      probe.name = b.type;
      probe.type = dns::kPtr;
      probe.data = target;
      const bool present = cache_.count(record_key(probe)) != 0;
      auto inst = b.instances.find(it->second);
      if (present && inst == b.instances.end()) {
        b.instances.emplace(it->second, Instance{target, std::nullopt, now, 0, false, {}});
        touched.insert(it->second);
      } else if (!present && inst != b.instances.end()) {
        if (inst->second.reported) service_events_.emplace_back(id, Removed{inst->second.reported->full_name});
        b.instances.erase(inst);
      }
    }
    for (const auto& key : dirty_names_)
      if (b.instances.count(key)) touched.insert(key);
    if (!dirty_hosts_.empty()) {
      for (auto& [key, inst] : b.instances)
        if (!inst.target_key.empty() && dirty_hosts_.count(inst.target_key)) touched.insert(key);
    }
    // A new SRV can name a host whose A records arrived earlier: the SRV owner
    // is dirty then, so the instance is looked at again.
    for (const auto& key : touched) {
      auto it = b.instances.find(key);
      if (it != b.instances.end()) update_instance(id, it->second);
    }
  }
  dirty_ptrs_.clear();
  dirty_ptr_targets_.clear();
  dirty_names_.clear();
  dirty_hosts_.clear();
}

bool Engine::interesting(const CacheEntry& e) const {
  const Record& r = e.record;
  for (const auto& [_, b] : browses_) {
    if (r.type == dns::kPtr && r.name == b.type) return true;
    if (r.type == dns::kSrv || r.type == dns::kTxt) {
      if (b.instances.count(r.name.key())) return true;
    } else if (r.type == dns::kA) {
      const std::string key = r.name.key();
      for (const auto& [k, inst] : b.instances)
        if (inst.target_key == key) return true;
    }
  }
  return false;
}

void Engine::send_query_to_all(const std::vector<Question>& questions, Clock::time_point now, bool known_ptr_answers) {
  for (const auto& entry : interfaces_) {
    // A named reference, not a structured binding: clang 14 cannot capture those.
    const auto& id = entry.first;
    Message m;
    m.questions = questions;
    if (known_ptr_answers) {
      for (const auto& q : questions) {
        for_each_cached(q.name, dns::kPtr, [&](const CacheEntry& e) {
          if (e.interface != id || m.answers.size() >= kMaxKnownAnswers) return;
          auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
          if (left * 2 <= static_cast<long long>(e.record.ttl)) return;
          Record k = e.record;
          k.ttl = static_cast<std::uint32_t>(left);
          m.answers.push_back(std::move(k));
        });
      }
    }
    emit(id, m, true);
  }
}

void Engine::send_queries(Clock::time_point now) {
  for (auto& [_, b] : browses_) {
    if (now < b.next_query) continue;
    send_query_to_all({Question{b.type, dns::kPtr, dns::kClassIn, false}}, now, true);
    b.interval = b.interval == Clock::duration{} ? Clock::duration(1s)
                                                 : std::min<Clock::duration>(b.interval * 2, std::chrono::hours(1));
    b.next_query = now + b.interval;
  }
  std::vector<Question> wanted;
  for (auto& [_, b] : browses_) {
    for (auto& [key, inst] : b.instances) {
      if (inst.complete || now < inst.next_query) continue;
      const dns::Srv* srv = nullptr;
      bool has_txt = false;
      resolve(inst.name, &srv, &has_txt);
      if (!srv) wanted.push_back(Question{inst.name, dns::kSrv, dns::kClassIn, false});
      if (!has_txt) wanted.push_back(Question{inst.name, dns::kTxt, dns::kClassIn, false});
      if (srv) wanted.push_back(Question{srv->target, dns::kA, dns::kClassIn, false});
      ++inst.attempts;
      inst.next_query = now + std::min<Clock::duration>(std::chrono::seconds(1 << std::min(inst.attempts, 6)), 60s);
    }
  }
  // Many names at once go out as a few packets, not one packet each.
  for (std::size_t i = 0; i < wanted.size(); i += kQuestionsPerPacket)
    send_query_to_all({wanted.begin() + static_cast<long>(i),
                       wanted.begin() + static_cast<long>(std::min(wanted.size(), i + kQuestionsPerPacket))},
                      now, false);
  // Refresh what we follow at 80, 85, 90 and 95 % of its lifetime; the
  // rest only moves on, so that it never looks due again.
  std::map<int, std::vector<Question>> refresh;
  for (auto& [key, e] : cache_) {
    bool due = false;
    while (e.refresh_step < 4 &&
           now >= e.received + std::chrono::milliseconds(e.record.ttl * (800 + 50 * e.refresh_step))) {
      ++e.refresh_step;
      due = true;
    }
    if (!due || !interesting(e)) continue;
    refresh[e.interface].push_back(Question{e.record.name, e.record.type, dns::kClassIn, false});
  }
  for (auto& [iface, qs] : refresh) {
    if (!interfaces_.count(iface)) continue;
    std::sort(qs.begin(), qs.end(), [](const Question& x, const Question& y) {
      return std::pair(x.name.key(), x.type) < std::pair(y.name.key(), y.type);
    });
    qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
    for (std::size_t i = 0; i < qs.size(); i += kQuestionsPerPacket) {
      Message m;
      m.questions.assign(qs.begin() + static_cast<long>(i),
                         qs.begin() + static_cast<long>(std::min(qs.size(), i + kQuestionsPerPacket)));
      emit(iface, m, true);
    }
  }
}

// --- timing ----------------------------------------------------------------

void Engine::advance(Clock::time_point now) {
  if (shut_) return;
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
    if (s.ever_announced || s.phase == Phase::Announced) send_announcement(i, 0, now);
  }
  shut_ = true;
  services_.clear();
  browses_.clear();
  cache_.clear();
  interfaces_.clear();
}

void Engine::emit(int iface, const Message& m, bool multicast, Ipv4 to, std::uint16_t port) {
  packets_.push_back(OutPacket{iface, multicast, to, multicast ? kMdnsPort : port, dns::serialize(m)});
}

}  // namespace kelm::platform::mdns
