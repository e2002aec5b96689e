/*
 * Decodes and encodes DNS messages for multicast DNS. A private Reader walks a packet with bounds
 * checks, each getter returning false rather than reading past the end; read_question and
 * read_record build on it, so parse gives up on the whole packet at the first failure. A private
 * Writer appends big-endian fields and remembers where each lowercased name suffix was written, so
 * later names can point back to it; serialize and Record::rdata_bytes both go through it. Name's
 * text, key, parse and comparison share the ASCII-only case folding defined here.
 */
#include "platform/mdns/dns.hpp"

#include <algorithm>
#include <unordered_map>

namespace kelm::platform::mdns::dns {

// Only A to Z fold; every other byte, including those above 127, passes unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// --- reading ---------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  // Checking pos_ <= size first and then subtracting means a huge n cannot overflow pos_ + n.
  bool has(std::size_t n) const { return pos_ <= p_.size() && p_.size() - pos_ >= n; }

  bool u8(std::uint8_t& v) {
    if (!has(1)) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (!has(2)) return false;
    // Network byte order: the first byte is the high one.
    v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (std::uint32_t{hi} << 16) | lo;
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    if (!has(n)) return false;
    out.assign(reinterpret_cast<const char*>(p_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }

  // A name at the current position; the position moves past its first
  // pointer (or its end). Every pointer must jump to before the start of the
  // stretch being read, so jumps strictly descend and cannot loop.
  bool name(Name& out) {
    // pos_ moves only on success; `at` is the cursor that follows pointers.
    out.labels.clear();
    std::size_t at = pos_;
    std::size_t segment_start = pos_;
    // Set at the first pointer only: after a name, reading continues behind that first two-byte
    // pointer, however many jumps follow.
    std::optional<std::size_t> resume;
    // Counts the expanded name's encoded length, including the final zero byte, so pointers cannot
    // assemble a name longer than 255 bytes.
    std::size_t wire = 1;  // the root label
    int jumps = 0;
    for (;;) {
      if (at >= p_.size()) return false;
      std::uint8_t len = p_[at];
      // Top bits 11 mark a pointer whose low 14 bits are an offset from the packet start; bytes C0
      // 0C give offset 12.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return false;
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
        // A target below segment_start makes each jump go strictly backward; the cap of 128 jumps
        // is a second bound.
        if (target >= segment_start || ++jumps > 128) return false;
        if (!resume) resume = at + 2;
        at = target;
        segment_start = target;
        continue;
      }
      // Top bits 01 and 10 are refused.
      if ((len & 0xC0) != 0) return false;  // extended label types are not used
      if (len == 0) {
        // After a pointer, reading resumes right behind the first pointer; otherwise behind the
        // zero byte.
        pos_ = resume ? *resume : at + 1;
        return true;
      }
      if (at + 1 + len > p_.size()) return false;
      wire += 1u + len;
      if (wire > kMaxNameWire) return false;
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1u + len;
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

bool read_question(Reader& r, Question& q) {
  std::uint16_t klass = 0;
  if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return false;
  // The top class bit is split off into its own flag, so klass holds the plain class.
  q.unicast_response = (klass & kTopBit) != 0;
  q.klass = klass & ~kTopBit;
  return true;
}

bool read_record(Reader& r, Record& rec) {
  std::uint16_t klass = 0, rdlength = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength)) return false;
  rec.cache_flush = (klass & kTopBit) != 0;
  rec.klass = klass & ~kTopBit;
  // rdlength is checked against the packet once, so reads that stay before `end` cannot run out of
  // data.
  if (!r.has(rdlength)) return false;
  const std::size_t end = r.pos() + rdlength;
  switch (rec.type) {
    case kA: {
      if (rdlength != 4) return false;
      Ipv4 a{};
      // The u8 results can be ignored: four bytes were checked available just above.
      for (auto& b : a) r.u8(b);
      rec.data = a;
      break;
    }
    case kPtr: {
      Name n;
      // The PTR name may use pointers into earlier parts of the packet, but its own bytes must
      // fill rdlength exactly.
      if (!r.name(n) || r.pos() != end) return false;
      rec.data = std::move(n);
      break;
    }
    case kSrv: {
      Srv s;
      // Catches an rdlength shorter than the six fixed bytes before the target is read.
      if (!r.u16(s.priority) || !r.u16(s.weight) || !r.u16(s.port) || r.pos() > end) return false;
      if (!r.name(s.target) || r.pos() != end) return false;
      rec.data = std::move(s);
      break;
    }
    case kTxt: {
      Txt t;
      // Zero-length data reads as one empty string, which matches the single zero byte Writer
      // emits for an empty list.
      if (rdlength == 0) t.strings.emplace_back();  // the same as one empty string
      while (r.pos() < end) {
        std::uint8_t len = 0;
        r.u8(len);
        // Each string must end within this record's data, not just within the packet.
        if (r.pos() + len > end) return false;
        std::string s;
        r.bytes(len, s);
        t.strings.push_back(std::move(s));
      }
      rec.data = std::move(t);
      break;
    }
    default: {
      Opaque o;
      std::string raw;
      // has(rdlength) was checked above, so this read cannot fail.
      r.bytes(rdlength, raw);
      o.bytes.assign(raw.begin(), raw.end());
      rec.data = std::move(o);
      break;
    }
  }
  return true;
}

// --- writing ---------------------------------------------------------------

class Writer {
 public:
  std::vector<std::uint8_t> out;

  void name(const Name& n, bool compress = true) {
    const std::size_t count = n.labels.size();
    // Suffixes are tried longest first; the first one already written becomes a pointer and ends
    // the name without a zero byte. After "_http._tcp.local", writing "box._http._tcp.local" gives
    // label "box" and then a pointer.
    for (std::size_t i = 0; i < count; ++i) {
      std::string suffix_key = suffix(n, i);
      if (compress) {
        auto it = offsets_.find(suffix_key);
        if (it != offsets_.end()) {
          put16(out, static_cast<std::uint16_t>(0xC000 | it->second));
          return;
        }
        // Offsets from 0x4000 upward do not fit in 14 bits, so they are never recorded as targets.
        if (out.size() < 0x4000) offsets_.emplace(std::move(suffix_key), out.size());
      }
      const std::string& label = n.labels[i];
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
  }

  void record(const Record& r) {
    name(r.name);
    put16(out, r.type);
    put16(out, static_cast<std::uint16_t>(r.klass | (r.cache_flush ? kTopBit : 0)));
    put32(out, r.ttl);
    const std::size_t length_at = out.size();
    // Placeholder for rdlength, filled in below once the possibly compressed data has been written
    // and its size is known.
    put16(out, 0);
    const std::size_t start = out.size();
    rdata(r.data, true);
    const std::size_t len = out.size() - start;
    out[length_at] = static_cast<std::uint8_t>(len >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(len);
  }

  // With compress set, PTR and SRV names may point at names written earlier in the same message.
  void rdata(const RData& d, bool compress) {
    if (auto* a = std::get_if<Ipv4>(&d)) {
      out.insert(out.end(), a->begin(), a->end());
    } else if (auto* n = std::get_if<Name>(&d)) {
      name(*n, compress);
    } else if (auto* s = std::get_if<Srv>(&d)) {
      put16(out, s->priority);
      put16(out, s->weight);
      put16(out, s->port);
      name(s->target, compress);
    } else if (auto* t = std::get_if<Txt>(&d)) {
      // An empty TXT record still holds one empty string.
      if (t->strings.empty()) out.push_back(0);
      for (const auto& s : t->strings) {
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
    } else if (auto* o = std::get_if<Opaque>(&d)) {
      out.insert(out.end(), o->bytes.begin(), o->bytes.end());
    }
  }

 private:
  // Labels are length-prefixed and lowercased, so "a.bc" and "ab.c" differ while case variants
  // share one pointer target.
  static std::string suffix(const Name& n, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      key.push_back(static_cast<char>(n.labels[i].size()));
      for (char c : n.labels[i]) key.push_back(ascii_lower(c));
    }
    return key;
  }
  std::unordered_map<std::string, std::size_t> offsets_;
};

}  // namespace

std::string Name::text() const {
  std::string out;
  for (const auto& label : labels) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  // A name with no labels is the root, written ".".
  if (labels.empty()) out = ".";
  return out;
}

std::string Name::key() const {
  std::string t = text();
  for (char& c : t) c = ascii_lower(c);
  return t;
}

std::optional<Name> Name::parse(std::string_view text) {
  Name n;
  // Empty text and "." both give the root name.
  if (text == "." || text.empty()) return n;
  std::string label;
  bool closed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // True only right after an unescaped dot, so a final dot adds no empty label.
    closed = false;
    if (c == '\\') {
      // A backslash at the very end has nothing to escape and fails.
      if (i + 1 >= text.size()) return std::nullopt;
      label.push_back(text[++i]);
    } else if (c == '.') {
      // Refuses empty labels, as in "a..b" or a leading dot.
      if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
      n.labels.push_back(std::move(label));
      label.clear();
      closed = true;
    } else {
      label.push_back(c);
    }
  }
  if (!closed) {
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    n.labels.push_back(std::move(label));
  }
  if (n.wire_size() > kMaxNameWire) return std::nullopt;
  return n;
}

std::size_t Name::wire_size() const {
  std::size_t size = 1;
  for (const auto& l : labels) size += 1 + l.size();
  return size;
}

bool Name::operator==(const Name& o) const {
  if (labels.size() != o.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (!ascii_iequal(labels[i], o.labels[i])) return false;
  return true;
}

bool Record::same_as(const Record& o) const {
  return type == o.type && klass == o.klass && name == o.name && data == o.data;
}

std::vector<std::uint8_t> Record::rdata_bytes() const {
  Writer w;
  // Uncompressed, so the bytes stand alone with no pointers into any message.
  w.rdata(data, false);
  return std::move(w.out);
}

std::optional<Message> parse(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return std::nullopt;
  Reader r(packet);
  Message m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags)) return std::nullopt;
  for (auto& c : counts)
    if (!r.u16(c)) return std::nullopt;
  // Every question takes at least 5 bytes and every record 11: counts that
  // cannot fit are refused before anything is reserved.
  const std::size_t rest = packet.size() - r.pos();
  // For example, a 12-byte packet whose header claims one answer has 0 bytes left, and 11 > 0
  // refuses it before any resize.
  if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 > rest) return std::nullopt;
  m.questions.resize(counts[0]);
  for (auto& q : m.questions)
    if (!read_question(r, q)) return std::nullopt;
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[1] to counts[3] belong to answers, authorities and additionals, in that order.
    sections[s]->resize(counts[s + 1]);
    for (auto& rec : *sections[s])
      if (!read_record(r, rec)) return std::nullopt;
  }
  return m;
}

std::vector<std::uint8_t> serialize(const Message& m) {
  Writer w;
  put16(w.out, m.id);
  put16(w.out, m.flags);
  put16(w.out, static_cast<std::uint16_t>(m.questions.size()));
  put16(w.out, static_cast<std::uint16_t>(m.answers.size()));
  put16(w.out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(w.out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    // One Writer holds the whole message, so question names and record names share one table of
    // pointer targets.
    w.name(q.name);
    put16(w.out, q.type);
    put16(w.out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section) w.record(rec);
  return std::move(w.out);
}

}  // namespace kelm::platform::mdns::dns
