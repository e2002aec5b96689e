/*
 * Declares the typed control-channel messages: each alternative of Body's variant is one message
 * kind, with its payload members as plain fields. The envelope code's type-string table and body
 * reader are indexed by the variant's order, which ties each alternative to its wire type.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kelm::network::protocol {

// The typed content of one control-channel message.
struct Body {
  // Carries its two strings as payload; envelope validation checks the name by the identity rules
  // and bounds the version's length.
  struct Hello {
    std::string device_name;
    std::string app_version;
    bool operator==(const Hello&) const = default;
  };
  // Approve through Pong carry no payload; on the wire their payload member is absent or null.
  struct Approve {
    bool operator==(const Approve&) const = default;
  };
  struct Deny {
    bool operator==(const Deny&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct Clipboard {
    std::string event_id;
    std::string content;
    std::string hash;
    bool operator==(const Clipboard&) const = default;
  };
  struct Ack {
    std::string event_id;
    bool operator==(const Ack&) const = default;
  };
  // Validation requires UUID event and transfer ids, a token of exactly 64 hex digits, a non-zero
  // port and a bounded file count.
  struct FileOffer {
    std::string event_id;
    std::string transfer_id;
    std::string token;
    std::uint16_t port = 0;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    bool operator==(const FileOffer&) const = default;
  };
  struct FileAccept {
    std::string transfer_id;
    bool operator==(const FileAccept&) const = default;
  };
  struct FileReject {
    std::string transfer_id;
    bool operator==(const FileReject&) const = default;
  };
  struct FileCancel {
    std::string transfer_id;
    bool operator==(const FileCancel&) const = default;
  };
  struct FileComplete {
    std::string transfer_id;
    bool operator==(const FileComplete&) const = default;
  };
  struct FileError {
    std::string transfer_id;
    bool operator==(const FileError&) const = default;
  };

  // Alternative order is the wire contract: reordering shifts every index into the type-string
  // table and so changes which type string each message carries.
  std::variant<Hello, Approve, Deny, Ready, Ping, Pong, Clipboard, Ack, FileOffer, FileAccept, FileReject, FileCancel,
               FileComplete, FileError>
      value;

  bool operator==(const Body&) const = default;
};

// The six file messages: what a session passes on to the runtime once it has
// told them from every other body.
using FileBody = std::variant<Body::FileOffer, Body::FileAccept, Body::FileReject, Body::FileCancel, Body::FileComplete,
                              Body::FileError>;

}  // namespace kelm::network::protocol
