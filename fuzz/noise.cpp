// Reading Noise XX handshake and transport messages. One side is ours; its
// peer is a genuine counterpart with fixed keys. The input is a list of
// chunks, one per message the peer sends: a mode byte, a 16-bit big-endian
// length and that many bytes. An even mode sends the bytes themselves in
// place of the peer's message; an odd mode sends the peer's genuine message
// with the bytes as its payload, so the fuzzer also reaches the states after
// an authentic message. The first input byte picks our role.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/noise/noise.hpp"

namespace noise = kelm::platform::noise;
namespace crypto = kelm::platform::crypto;

namespace {

struct Chunk {
  bool genuine = false;
  noise::ByteView bytes;
};

class Reader {
 public:
  explicit Reader(noise::ByteView in) : in_(in) {}
  std::optional<Chunk> next() {
    if (in_.size() < 3) return std::nullopt;
    const bool genuine = (in_[0] & 1) != 0;
    std::size_t length = (std::size_t{in_[1]} << 8) | in_[2];
    in_ = in_.subspan(3);
    if (length > in_.size()) length = in_.size();
    Chunk c{genuine, in_.first(length)};
    in_ = in_.subspan(length);
    return c;
  }

 private:
  noise::ByteView in_;
};

crypto::Key32 key(std::uint8_t fill) {
  crypto::Key32 k;
  k.fill(fill);
  return k;
}

noise::HandshakeState make(bool initiator, std::uint8_t static_fill, std::uint8_t ephemeral_fill) {
  static constexpr std::uint8_t kPrologue[] = {'f', 'u', 'z', 'z'};
  noise::HandshakeOptions options;
  options.initiator = initiator;
  options.prologue = kPrologue;
  options.static_key = crypto::SecretKey(key(static_fill));
  options.ephemeral_key = crypto::SecretKey(key(ephemeral_fill));
  auto state = noise::HandshakeState::create(std::move(options));
  return std::move(state).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ours_initiates = (data[0] & 1) != 0;
  Reader chunks(noise::ByteView(data + 1, size - 1));

  noise::HandshakeState ours = make(ours_initiates, 0x11, 0x22);
  noise::HandshakeState peer = make(!ours_initiates, 0x33, 0x44);

  while (!ours.is_finished()) {
    if (ours.is_write_turn()) {
      auto message = ours.write_message({});
      if (!message) return 0;
      if (!peer.read_message(message.value())) return 0;
      continue;
    }
    const auto chunk = chunks.next();
    if (!chunk) return 0;
    noise::Bytes message;
    if (chunk->genuine) {
      auto written = peer.write_message(chunk->bytes);
      if (!written) return 0;
      message = std::move(written).value();
    } else {
      message.assign(chunk->bytes.begin(), chunk->bytes.end());
      // Keep the peer in step, so a later genuine message still fits.
      if (!peer.write_message({})) return 0;
    }
    if (!ours.read_message(message)) return 0;
  }

  auto our_transport = ours.into_transport();
  auto peer_transport = peer.into_transport();
  if (!our_transport || !peer_transport) return 0;
  while (const auto chunk = chunks.next()) {
    noise::Bytes message;
    if (chunk->genuine) {
      auto sealed = peer_transport.value().encrypt(chunk->bytes);
      if (!sealed) return 0;
      message = std::move(sealed).value();
    } else {
      message.assign(chunk->bytes.begin(), chunk->bytes.end());
    }
    (void)our_transport.value().decrypt(message);
  }
  return 0;
}
