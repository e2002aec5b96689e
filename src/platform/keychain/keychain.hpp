#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Generic-password items: (service, account) -> secret bytes. Items are
// written once and read at every start.
namespace kelm::platform::keychain {

// Bytes of a secret; overwritten with zeros when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { clear(); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  // Wipes and empties.
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The outcomes callers tell apart; any other failure is `failed`.
enum class ItemStatus {
  ok,
  duplicate_item,  // add: an item with this service and account exists already
  item_not_found,  // update, copy: no such item
  failed,
};

struct CopyResult {
  ItemStatus status = ItemStatus::failed;
  SecretBytes data;  // the item's bytes when status is ok
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds a new item; never replaces one (duplicate_item instead).
  virtual ItemStatus add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) = 0;
  // Replaces the data of an existing item.
  virtual ItemStatus update(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) = 0;
  // Reads the data of an item.
  virtual CopyResult copy(std::string_view service, std::string_view account) = 0;
};

// One file per item in one folder (0700). Files are 0600, written under a
// temporary name and renamed into place, never rewritten in place. File names
// are the hex forms of service and account, so no item text can name a path.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path folder);

  // The folder beside a data directory: its path with ".keychain" appended.
  static std::filesystem::path folder_for(const std::filesystem::path& data_dir);

  const std::filesystem::path& folder() const noexcept { return folder_; }

  ItemStatus add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override;
  ItemStatus update(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override;
  CopyResult copy(std::string_view service, std::string_view account) override;

  // Largest item accepted on reading; keys are far smaller.
  static constexpr std::size_t kMaxItemSize = std::size_t{64} * 1024;

 private:
  std::filesystem::path folder_;
};

// In-memory items for tests; each call kind can be told to fail and is counted.
class MemoryKeychain final : public Keychain {
 public:
  ItemStatus add(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override;
  ItemStatus update(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) override;
  CopyResult copy(std::string_view service, std::string_view account) override;

  // Puts an item in place directly (no counting, no failure).
  void put(std::string_view service, std::string_view account, std::span<const std::uint8_t> data);
  bool contains(std::string_view service, std::string_view account) const;
  std::size_t size() const;

  struct Counts {
    int add = 0;
    int update = 0;
    int copy = 0;
    int total() const { return add + update + copy; }
  };
  Counts counts() const;

  void fail_add(bool on);
  void fail_update(bool on);
  void fail_copy(bool on);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, SecretBytes, std::less<>> items_;
  Counts counts_;
  bool fail_add_ = false;
  bool fail_update_ = false;
  bool fail_copy_ = false;
};

}  // namespace kelm::platform::keychain
