// Caps on the connections the helper serves at once, so that no local user
// can make it run out of threads or descriptors by opening connections and
// sending nothing, and no user can take the places of the others:
//
// - at most kMaxConnections in all;
// - at most kMaxConnectionsPerUser for each user id but root's;
// - the last kReservedConnections only for root and the desktop user (the
//   configured one, or whoever sits at seat0), never for any other account
//   (users at further seats of a multi-seat machine), so that even many
//   users together cannot lock those two out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "helper/peer_check.h"

namespace corvex::helper {

inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::size_t kMaxConnectionsPerUser = 16;
inline constexpr std::size_t kReservedConnections = 16;

class ConnectionSlots {
 public:
  // One connection's place; returned when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          uid_(other.uid_),
          counted_(other.counted_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->give_back(uid_, counted_);
    }

   private:
    friend class ConnectionSlots;
    Slot(ConnectionSlots* owner, uid_t uid, bool counted)
        : owner_(owner), uid_(uid), counted_(counted) {}
    ConnectionSlots* owner_;
    uid_t uid_;
    bool counted_;  // counted against the user's own cap
  };

  ConnectionSlots(std::size_t limit = kMaxConnections,
                  std::size_t per_user = kMaxConnectionsPerUser,
                  std::size_t reserved = kReservedConnections)
      : limit_(limit), per_user_(per_user), reserved_(reserved) {}

  // A place for a served peer, or nothing when its share is used up. The
  // slots must outlive the Slot.
  std::optional<Slot> try_take(const Peer& peer) {
    const bool counted = peer.standing != Standing::kRoot;
    const bool may_use_reserve =
        peer.standing == Standing::kRoot || peer.standing == Standing::kDesktop;
    std::lock_guard guard(lock_);
    if (in_use_ >= (may_use_reserve ? limit_ : limit_ - reserved_)) return std::nullopt;
    if (counted) {
      std::size_t& mine = per_user_in_use_[peer.uid];
      if (mine >= per_user_) return std::nullopt;
      ++mine;
    }
    ++in_use_;
    return Slot(this, peer.uid, counted);
  }

 private:
  void give_back(uid_t uid, bool counted) {
    std::lock_guard guard(lock_);
    --in_use_;
    if (!counted) return;
    const auto it = per_user_in_use_.find(uid);
    if (--it->second == 0) per_user_in_use_.erase(it);
  }

  const std::size_t limit_;
  const std::size_t per_user_;
  const std::size_t reserved_;
  std::mutex lock_;  // guards the two counts below
  std::size_t in_use_ = 0;
  std::unordered_map<uid_t, std::size_t> per_user_in_use_;
};

}  // namespace corvex::helper
