// The record cache: what answers we heard, until they expire.

#include "platform/mdns/engine_detail.hpp"

namespace kelm::platform::mdns {

// --- cache -----------------------------------------------------------------

void Engine::cache_record(int iface, const Record& r, Clock::time_point now) {
  if (r.klass != dns::kClassIn) return;
  const std::string key = record_key(r);
  // Only class IN records are cached; others are ignored.
  if (r.ttl == 0) {
    // Goodbye: keep it one more second, as a late packet may still confirm it.
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      it->second.expires = std::min(it->second.expires, now + 1s);
      // refresh_step 4 puts every refresh mark behind, so send_queries never asks for a record
      // that is going away.
      it->second.refresh_step = 4;
    }
    return;
  }
  if (r.cache_flush) {
    for_each_cached_mut(r.name, r.type, [&](const std::string& k, CacheEntry& e) {
      // Other records of the same name and type expire within a second, but ones received within
      // the last second are kept, as they may come from the same announcement.
      if (k != key && e.received + 1s < now) {
        e.expires = std::min(e.expires, now + 1s);
        e.refresh_step = 4;
      }
    });
  }
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    // When full, the entry nearest expiry is evicted, and note_change lets browses see it go.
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
  // The TTL is capped at kMaxCachedTtl, and the timestamps and refresh step restart, so a repeated
  // answer renews the entry.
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
  // Browses are re-evaluated at once, so expiries are reported in the same pass.
  evaluate_browses(now);
}

}  // namespace kelm::platform::mdns
