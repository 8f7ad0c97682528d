// A cap on the connections the helper serves at once, so that no local user
// can make it run out of threads or descriptors by opening connections and
// sending nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace corvex::helper {

inline constexpr std::size_t kMaxConnections = 256;

class ConnectionSlots {
 public:
  // One connection's place; returned when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->in_use_.fetch_sub(1);
    }

   private:
    friend class ConnectionSlots;
    explicit Slot(ConnectionSlots* owner) : owner_(owner) {}
    ConnectionSlots* owner_;
  };

  explicit ConnectionSlots(std::size_t limit = kMaxConnections) : limit_(limit) {}

  // A place, or nothing when all are taken. The slots must outlive the Slot.
  std::optional<Slot> try_take() {
    if (in_use_.fetch_add(1) >= limit_) {
      in_use_.fetch_sub(1);
      return std::nullopt;
    }
    return Slot(this);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace corvex::helper
