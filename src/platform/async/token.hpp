#pragma once

#include <functional>
#include <memory>

#include "platform/async/notify.hpp"

namespace kelm::platform::async {

// A cancellation token in a tree: cancelling a token cancels its children.
// Dropping a token does not cancel it; a dropped child leaves its parent.
class CancellationToken {
 public:
  struct Node;

  // A registration made by on_cancel; dropping it removes the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancellationToken;
    std::weak_ptr<Node> node_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancelled.
  Task<void> cancelled() const;
  // Runs f once when cancelled (at once if already cancelled), on the
  // cancelling thread.
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;
  void subscribe(const Waker& w) const;

  bool operator==(const CancellationToken& o) const { return node_ == o.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace kelm::platform::async
