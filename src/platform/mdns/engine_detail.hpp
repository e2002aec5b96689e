#pragma once

// What the files of the mDNS engine share: a few constants and the lookup of
// cached records by name and type. Included by engine*.cpp only.

#include <algorithm>
#include <set>

#include "platform/mdns/engine.hpp"

namespace kelm::platform::mdns::detail {

using Ref = std::pair<std::size_t, std::size_t>;  // (service, record)

inline constexpr std::uint16_t kResponseFlags = dns::Message::kResponse | dns::Message::kAuthoritative;
inline constexpr std::size_t kMaxKnownAnswers = 30;
inline constexpr std::size_t kQuestionsPerPacket = 32;
inline constexpr std::uint32_t kMaxCachedTtl = 24 * 3600;

}  // namespace kelm::platform::mdns::detail

namespace kelm::platform::mdns {

// The engine's files speak in these names.
using namespace std::chrono_literals;
using namespace detail;
using dns::Message;
using dns::Name;
using dns::Question;
using dns::Record;

template <class F>
void Engine::for_each_cached(const dns::Name& name, std::uint16_t type, F&& f) const {
  const std::string prefix = group_key(name, type);
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    if (it->second.record.type == type && it->second.record.name == name) f(it->second);
  }
}

template <class F>
void Engine::for_each_cached_mut(const dns::Name& name, std::uint16_t type, F&& f) {
  const std::string prefix = group_key(name, type);
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    if (it->second.record.type == type && it->second.record.name == name) f(it->first, it->second);
  }
}

}  // namespace kelm::platform::mdns
