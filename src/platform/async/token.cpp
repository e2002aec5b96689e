/*
 * Cancellation tokens form a tree of shared nodes. Each token holds a Node, and child() links a
 * new node into its parent's list. Cancelling a node cancels its live children, runs its
 * registered callbacks and wakes its observers. A Registration removes its callback by id when
 * dropped, and a node leaves its parent's list when its last token goes.
 */
#include "platform/async/token.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace kelm::platform::async {

struct CancellationToken::Node {
  std::mutex m;
  bool cancelled = false;
  std::shared_ptr<Node> parent;
  // Each child is kept by raw pointer and by weak pointer. The weak one lets cancel skip children
  // already gone; the raw one lets ~Node find its own entry, since its weak pointer has already
  // expired by then.
  std::vector<std::pair<Node*, std::weak_ptr<Node>>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_id = 1;
  Observers observers;

  ~Node() {
    if (!parent) return;
    std::lock_guard lock(parent->m);
    std::erase_if(parent->children, [this](auto& c) { return c.first == this; });
  }

  void cancel() {
    std::vector<std::pair<Node*, std::weak_ptr<Node>>> kids;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lock(m);
      if (cancelled) return;
      cancelled = true;
      // The flag is set and the lists are taken under the lock, then everything runs after the
      // lock is released. This lets callbacks use this token without deadlocking, and a repeated
      // cancel returns early, so each callback runs once.
      kids.swap(children);
      cbs.swap(callbacks);
    }
    for (auto& [raw, weak] : kids)
      if (auto k = weak.lock()) k->cancel();
    for (auto& [id, f] : cbs) f();
    observers.notify_all();
  }
};

CancellationToken::CancellationToken() : node_(std::make_shared<Node>()) {}

CancellationToken CancellationToken::child() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  {
    std::lock_guard lock(node_->m);
    // A child of a cancelled token starts cancelled and is never linked, since its parent will not
    // cancel again.
    if (node_->cancelled) {
      n->cancelled = true;
    } else {
      node_->children.emplace_back(n.get(), n);
    }
  }
  return CancellationToken(std::move(n));
}

void CancellationToken::cancel() const { node_->cancel(); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(node_->m);
  return node_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  auto waker = std::make_shared<Notify>();
  subscribe(waker);
  while (!is_cancelled()) co_await waker->wait();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> f) const {
  Registration r;
  {
    std::lock_guard lock(node_->m);
    if (!node_->cancelled) {
      r.node_ = node_;
      r.id_ = node_->next_id++;
      node_->callbacks.emplace_back(r.id_, std::move(f));
      return r;
    }
  }
  f();
  return r;
}

void CancellationToken::subscribe(const Waker& w) const { node_->observers.add(w); }

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  auto n = node_.lock();
  if (!n || id_ == 0) return;
  // Declared before the lock so the removed callback, and whatever it captures, is destroyed after
  // the mutex is released.
  std::function<void()> doomed;
  std::lock_guard lock(n->m);
  auto it = std::find_if(n->callbacks.begin(), n->callbacks.end(), [&](auto& c) { return c.first == id_; });
  if (it != n->callbacks.end()) {
    doomed = std::move(it->second);
    n->callbacks.erase(it);
  }
}

}  // namespace kelm::platform::async
