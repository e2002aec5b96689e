// The responder: probing, announcing and answering for our own services,
// and the conflicts with others' answers.

#include "platform/mdns/engine_detail.hpp"

namespace kelm::platform::mdns {

namespace {

// RFC 6762 8.2: records compare by class, type, then raw data bytes.
std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> sorted_for_tiebreak(
    const std::vector<const Record*>& records) {
  // Each record becomes a (class, type, rdata) tuple, so std::sort and the vector's own operator<
  // give the lexicographic order the tiebreak needs.
  std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>> out;
  for (const Record* r : records) out.emplace_back(r->klass, r->type, r->rdata_bytes());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// --- own services: probing and announcing ----------------------------------

void Engine::start_probing(OwnService& s, Clock::time_point at) {
  // Resetting step to 0 makes step_service send all three probes again from the first. The time
  // given in at sets the delay before that first probe.
  s.phase = Phase::Probing;
  s.step = 0;
  s.next = at;
}

void Engine::send_probe(const OwnService& s) {
  Message m;
  // The probe asks for any type at both the instance name and the host name. The records we mean
  // to claim go in the authority section, where a simultaneous prober can compare them.
  m.questions.push_back(Question{s.full_name, dns::kAny, dns::kClassIn, true});
  m.questions.push_back(Question{s.description.host, dns::kAny, dns::kClassIn, true});
  for (const auto& r : s.records) {
    // Only unique records are claimed, since shared records may be held by many responders at
    // once.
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
    // Stamping each record with the send time lets handle_query hold back repeat multicasts and
    // allow unicast replies to all-QU queries.
    for (const auto& r : s.records) i.last_multicast[record_key(r.record)] = now;
  }
}

// A trace from a first due call at t: probes go at t, t+250 ms and t+500 ms. The call at t+750 ms
// finds step 3, switches to Announcing and sends the first announcement in that same call. The
// second announcement goes at t+1750 ms, and the service is then Announced.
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
    // Announced is reported once per service, and only when some interface actually carried the
    // announcement.
    if (!interfaces_.empty() && !s.announced_event) {
      s.announced_event = true;
      daemon_events_.push_back(Announced{s.full_name.text()});
    }
    // There are two announcements in all. Reaching Announced clears the conflict count and lets a
    // later conflict be reported again.
    if (++s.step >= 2) {
      s.phase = Phase::Announced;
      s.conflicts = 0;
      s.reported_conflict = false;
    } else {
      s.next = now + 1s;
    }
  }
}

// Another host is probing when a query carries authority records. For each of our probing
// services, its records at each of its two names are compared with the ones they claim there.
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
      // The sorted lists compare element by element, then by length. For example, equal first
      // records plus an extra record on their side makes theirs greater. Equal lists leave us
      // probing on.
      if (t > o) {
        // The other prober wins: wait a second and probe again.
        start_probing(s, now + 1s);
        // Once probing restarts, the service's other name needs no comparison.
        break;
      }
    }
  }
}

void Engine::handle_query(int iface, const Message& m, Ipv4 source, std::uint16_t port, Clock::time_point now) {
  if (!m.authorities.empty()) check_probe_tiebreak(m, now);
  std::vector<Ref> answers;
  for (const auto& q : m.questions) {
    // Only class IN or ANY questions are answered. A Ref pairs a service index with a record
    // index, and each Ref appears at most once in answers.
    if (q.klass != dns::kClassIn && q.klass != dns::kClassAny) continue;
    for (std::size_t si = 0; si < services_.size(); ++si) {
      const OwnService& s = services_[si];
      // Services that are still probing do not answer yet.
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
    // For example, with an own TTL of 120, a known answer with TTL 60 or more suppresses the
    // record, while one with TTL 59 does not.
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
  // A query with no questions never counts as all-QU.
  const bool all_qu = !m.questions.empty() && std::all_of(m.questions.begin(), m.questions.end(),
                                                          [](const Question& q) { return q.unicast_response; });
  if (all_qu) {
    // A unicast reply is enough when the link heard these records recently.
    const bool recent = std::all_of(answers.begin(), answers.end(), [&](const Ref& ref) {
      auto it = i.last_multicast.find(record_key(services_[ref.first].records[ref.second].record));
      // Every answer must have been multicast on this interface within a quarter of kRecordTtl.
      // One stale or never-sent record forces the multicast path.
      return it != i.last_multicast.end() && now - it->second < std::chrono::seconds(kRecordTtl / 4);
    });
    if (recent) {
      // The unicast reply goes to the asker's address at the mDNS port, with TTLs left uncapped.
      emit(iface, response_message(answers, true, std::nullopt), false, source, kMdnsPort);
      return;
    }
  }
  // A query carrying authorities is a probe, which may be answered after 250 ms instead of the
  // usual second.
  const auto min_gap = m.authorities.empty() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250);
  std::erase_if(answers, [&](const Ref& ref) {
    auto it = i.last_multicast.find(record_key(services_[ref.first].records[ref.second].record));
    return it != i.last_multicast.end() && now - it->second < min_gap;
  });
  if (answers.empty()) return;
  // A single shared record sends the whole set down the delayed path; only all-unique sets go out
  // at once.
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
  // Taking the list out first leaves pending empty and inactive even when nothing is sent.
  auto answers = std::exchange(i.pending.answers, {});
  i.pending.active = false;
  if (answers.empty()) return;
  emit(iface, response_message(answers, true, std::nullopt), true);
  for (const auto& ref : answers) i.last_multicast[record_key(services_[ref.first].records[ref.second].record)] = now;
}

// Appends to out, without repeats, the records a reply should carry along with this one. Record 0
// of a service is treated as its type PTR.
void Engine::additional_for(std::size_t si, std::size_t ri, std::vector<Ref>& out) const {
  const OwnService& s = services_[si];
  const Record& r = s.records[ri].record;
  auto add_where = [&](auto pred) {
    for (std::size_t k = 0; k < s.records.size(); ++k)
      if (pred(s.records[k].record) && std::find(out.begin(), out.end(), Ref{si, k}) == out.end())
        out.emplace_back(si, k);
  };
  if (ri == 0) {  // the service type PTR: the whole service follows
    // It adds every record at the instance name, then every A record of the same service.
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
  // Each record is copied, so capping the TTL or clearing cache_flush never changes the stored
  // record.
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
    // Additionals that are already answers are skipped, so no record appears twice in one message.
    for (const auto& ref : extra)
      if (std::find(answers.begin(), answers.end(), ref) == answers.end()) m.additionals.push_back(take(ref));
  }
  return m;
}

bool Engine::check_conflict(const Record& r, Clock::time_point now) {
  (void)now;
  // A TTL of zero is a goodbye and never counts as a conflict.
  if (r.ttl == 0) return false;
  for (auto& s : services_) {
    if (s.phase == Phase::Waiting) continue;
    // Only SRV or TXT at the instance name and A at the host name can conflict. Other types at
    // those names are ignored.
    const bool instance_record = r.name == s.full_name && (r.type == dns::kSrv || r.type == dns::kTxt);
    const bool host_record = r.name == s.description.host && r.type == dns::kA;
    if (!instance_record && !host_record) continue;
    const bool ours =
        std::any_of(s.records.begin(), s.records.end(), [&](const OwnRecord& o) { return o.record.same_as(r); });
    // A record at our name that equals none of ours belongs to someone else. A matching record
    // lets the search continue to other services that share the name.
    if (!ours) return true;
  }
  return false;
}

void Engine::handle_response(int iface, const Message& m, Clock::time_point now) {
  std::set<std::size_t> conflicted;
  // Both answers and additionals are checked, and every record is cached whether or not it
  // conflicts.
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (check_conflict(r, now)) {
        for (std::size_t si = 0; si < services_.size(); ++si) {
          const auto& s = services_[si];
          // Every service that uses the record's name as instance or host is restarted, not only
          // the one where check_conflict stopped.
          if (r.name == s.full_name || r.name == s.description.host) conflicted.insert(si);
        }
      }
      cache_record(iface, r, now);
    }
  }
  for (std::size_t si : conflicted) {
    OwnService& s = services_[si];
    // The error is raised once, until the service next reaches Announced and the flag is cleared.
    if (!s.reported_conflict) {
      s.reported_conflict = true;
      daemon_events_.push_back(DaemonError{"another device answers for " + s.full_name.text()});
    }
    ++s.conflicts;
    // Each conflict restarts probing. From the 15th consecutive conflict on, the wait grows from 1
    // s to 5 s.
    start_probing(s, now + (s.conflicts >= 15 ? 5s : 1s));
  }
  // Browses are re-evaluated once the cache has taken in the whole message.
  evaluate_browses(now);
}

}  // namespace kelm::platform::mdns
