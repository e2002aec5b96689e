// Browsing and resolving: the queries we send and the services we report.

#include "platform/mdns/engine_detail.hpp"

namespace kelm::platform::mdns {

// --- browsing and resolving ------------------------------------------------

std::optional<ResolvedService> Engine::resolve(const Name& name, const dns::Srv** srv_out, bool* has_txt) const {
  // Takes the most recently received SRV and TXT when more than one is cached for the name.
  const CacheEntry* srv = nullptr;
  const CacheEntry* txt = nullptr;
  for_each_cached(name, dns::kSrv, [&](const CacheEntry& e) {
    if (!srv || e.received > srv->received) srv = &e;
  });
  for_each_cached(name, dns::kTxt, [&](const CacheEntry& e) {
    if (!txt || e.received > txt->received) txt = &e;
  });
  const dns::Srv* s = srv ? &std::get<dns::Srv>(srv->record.data) : nullptr;
  // The out-parameters are filled even when resolution fails, so callers can tell which record is
  // still missing.
  if (srv_out) *srv_out = s;
  if (has_txt) *has_txt = txt != nullptr;
  if (!s || !txt) return std::nullopt;
  std::vector<Ipv4> addresses;
  // Addresses come from every A record cached for the SRV target; sorting by numeric value and
  // dropping duplicates gives a stable list, so a repeated answer does not look like a change in
  // update_instance.
  for_each_cached(s->target, dns::kA, [&](const CacheEntry& e) { addresses.push_back(std::get<Ipv4>(e.record.data)); });
  if (addresses.empty()) return std::nullopt;
  std::sort(addresses.begin(), addresses.end(),
            [](const Ipv4& a, const Ipv4& b) { return ip::to_uint(a) < ip::to_uint(b); });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  ResolvedService out;
  out.full_name = name.text();
  out.host = s->target.text();
  out.port = s->port;
  out.addresses = std::move(addresses);
  for (const auto& str : std::get<dns::Txt>(txt->record.data).strings) {
    // Empty strings are skipped, a string without '=' becomes a key with an empty value, and only
    // the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    if (str.empty()) continue;
    auto eq = str.find('=');
    if (eq == std::string::npos)
      out.txt.emplace_back(str, "");
    else
      out.txt.emplace_back(str.substr(0, eq), str.substr(eq + 1));
  }
  return out;
}

// Marks what a cache change touches so evaluate_browses revisits only that: a PTR marks the pair
// of owner and target keys, SRV and TXT mark the instance name, A marks the host name.
void Engine::note_change(const Record& r) {
  switch (r.type) {
    case dns::kPtr: {
      const Name& target = std::get<Name>(r.data);
      dirty_ptrs_.emplace(r.name.key(), target.key());
      // The full target Name is kept as well, since evaluate_browses needs it to build a probe
      // record and a new Instance.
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
  // target_key is set even when resolution fails, so a later A record for that host marks this
  // instance dirty.
  inst.target_key = srv ? srv->target.key() : std::string();
  inst.complete = resolved.has_value();
  if (!resolved) return;
  // Success resets the attempt count, so the retry backoff in send_queries starts short again if
  // the instance later becomes incomplete.
  inst.attempts = 0;
  // An event goes out only when the resolved service differs from the last one reported, so
  // re-resolving unchanged data emits nothing.
  if (!inst.reported || *inst.reported != *resolved) {
    inst.reported = resolved;
    service_events_.emplace_back(id, Resolved{std::move(*resolved)});
  }
}

// A full pass over the cache for one browse: used when the browse starts.
void Engine::reconcile_browse(int id, Browse& b, Clock::time_point now) {
  for_each_cached(b.type, dns::kPtr, [&](const CacheEntry& e) {
    const Name& n = std::get<Name>(e.record.data);
    // New instances start unreported, with zero attempts and a query time of now, so send_queries
    // asks for their records on its next pass.
    if (!b.instances.count(n.key())) b.instances.emplace(n.key(), Instance{n, std::nullopt, now, 0, false, {}});
  });
  for (auto& [key, inst] : b.instances) update_instance(id, inst);
}

void Engine::evaluate_browses(Clock::time_point now) {
  // With nothing dirty there is nothing to revisit, so the walk over browses is skipped.
  if (dirty_ptrs_.empty() && dirty_names_.empty() && dirty_hosts_.empty()) return;
  for (auto& [id, b] : browses_) {
    const std::string type_key = b.type.key();
    std::set<std::string> touched;
    // dirty_ptrs_ is ordered by owner key first, so starting at (type_key, "") and stopping when
    // the owner changes visits exactly this browse's PTR changes.
    for (auto it = dirty_ptrs_.lower_bound({type_key, std::string()}); it != dirty_ptrs_.end() && it->first == type_key;
         ++it) {
      const Name& target = dirty_ptr_targets_.at(it->second);
      Record probe;
      probe.name = b.type;
      probe.type = dns::kPtr;
      probe.data = target;
      // The cache decides whether the PTR now exists: a dirty PTR may have been added, evicted or
      // expired, and looking up its record key tells which.
      const bool present = cache_.count(record_key(probe)) != 0;
      auto inst = b.instances.find(it->second);
      if (present && inst == b.instances.end()) {
        b.instances.emplace(it->second, Instance{target, std::nullopt, now, 0, false, {}});
        touched.insert(it->second);
      } else if (!present && inst != b.instances.end()) {
        // Removed goes out only for an instance that was reported, so one never resolved
        // disappears without an event.
        if (inst->second.reported) service_events_.emplace_back(id, Removed{inst->second.reported->full_name});
        b.instances.erase(inst);
      }
    }
    for (const auto& key : dirty_names_)
      if (b.instances.count(key)) touched.insert(key);
    // An A change touches every instance whose SRV target is that host.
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
  // The dirty sets are cleared only after every browse has seen them, so all browses see the same
  // changes.
  dirty_ptrs_.clear();
  dirty_ptr_targets_.clear();
  dirty_names_.clear();
  dirty_hosts_.clear();
}

// True when a cached record serves some browse: the PTR for a browsed type, the SRV or TXT of a
// known instance, or an A record for an instance's SRV target. Only such records get refresh
// queries.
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
    // Known answers are the cached PTRs heard on this interface with more than half their TTL
    // left, sent with the remaining TTL and capped at kMaxKnownAnswers.
    if (known_ptr_answers) {
      for (const auto& q : questions) {
        for_each_cached(q.name, dns::kPtr, [&](const CacheEntry& e) {
          if (e.interface != id || m.answers.size() >= kMaxKnownAnswers) return;
          auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
          // With a TTL of 120, 50 s left gives 100 <= 120 and the record is left out; 61 s left
          // gives 122 > 120 and it is listed with TTL 61.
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
    // Browse queries back off: the first gap is 1 s, then 2 s, 4 s and so on, doubling up to one
    // hour.
    b.interval = b.interval == Clock::duration{} ? Clock::duration(1s)
                                                 : std::min<Clock::duration>(b.interval * 2, std::chrono::hours(1));
    b.next_query = now + b.interval;
  }
  std::vector<Question> wanted;
  for (auto& [_, b] : browses_) {
    for (auto& [key, inst] : b.instances) {
      // Complete instances are not queried; others ask for a missing SRV or TXT, and for the SRV
      // target's A record whenever an SRV is cached.
      if (inst.complete || now < inst.next_query) continue;
      const dns::Srv* srv = nullptr;
      bool has_txt = false;
      resolve(inst.name, &srv, &has_txt);
      if (!srv) wanted.push_back(Question{inst.name, dns::kSrv, dns::kClassIn, false});
      if (!has_txt) wanted.push_back(Question{inst.name, dns::kTxt, dns::kClassIn, false});
      if (srv) wanted.push_back(Question{srv->target, dns::kA, dns::kClassIn, false});
      ++inst.attempts;
      // The retry delay is 2 to the power of attempts seconds with the exponent capped at 6, then
      // limited to 60 s: 2 s after the first attempt, 8 s after the third, and 64 s cut to 60 s
      // from the sixth on.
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
    // Questions for an interface removed since the record was cached are dropped.
    if (!interfaces_.count(iface)) continue;
    // Sorting by name key and type, then dropping equal neighbours, keeps one question per name
    // and type even when several cached records share them.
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

}  // namespace kelm::platform::mdns
