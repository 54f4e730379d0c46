#pragma once
// The set of content hashes that a connection told the service about; emptied whenever the
// connection closes. Any thread.

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarnix::forward {

class ContentCache {
  public:
    void Clear() {
        std::unique_lock lock(mu_);
        cache_ = {};
    }
    std::size_t Size() const {
        std::shared_lock lock(mu_);
        return cache_.size();
    }
    bool Has(std::string_view hash) const {
        std::shared_lock lock(mu_);
        return cache_.count(std::string(hash)) > 0;
    }
    void Mark(std::string_view hash) {
        std::unique_lock lock(mu_);
        cache_.emplace(hash);
    }

  private:
    mutable std::shared_mutex mu_;
    std::unordered_set<std::string> cache_;
};

inline ContentCache NewContentCache() { return {}; }

}  // namespace tarnix::forward
