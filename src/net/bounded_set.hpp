#pragma once
// A small thread-safe set of texts with a fixed capacity and no expiry. When full, a new entry
// takes the place of the oldest one. Used for the processed request identifiers of a connection
// and the service's memory of content hashes already sent.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarnix::net {

class BoundedSet {
  public:
    static constexpr std::size_t kDefaultCapacity = 17;

    explicit BoundedSet(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    bool Has(std::string_view key) const {
        std::lock_guard lock(mu_);
        return set_.count(std::string(key)) > 0;
    }

    /// Inserts the key; returns false when it was already present.
    bool Add(std::string_view key) {
        std::lock_guard lock(mu_);
        auto [it, inserted] = set_.emplace(key);
        if (!inserted) return false;
        order_.push_back(*it);
        while (order_.size() > capacity_) {
            set_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }

    void Clear() {
        std::lock_guard lock(mu_);
        set_.clear();
        order_.clear();
    }

    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return set_.size();
    }

    std::size_t Capacity() const { return capacity_; }

  private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_set<std::string> set_;
    std::deque<std::string> order_;
};

}  // namespace tarnix::net
