#include "app/sender_document.hpp"

namespace quillmoor::app {

// A page can start many navigations that never commit (cancelled, replaced); the
// ones still waiting are kept to a few.
constexpr std::size_t kMaxStarting = 16;

void SenderDocument::navigation_starting(std::uint64_t navigation_id, std::string_view url) {
    if (!starting_.contains(navigation_id) && starting_.size() >= kMaxStarting) starting_.erase(starting_.begin());
    starting_[navigation_id] = std::string(url);
}

void SenderDocument::navigation_dropped(std::uint64_t navigation_id) {
    starting_.erase(navigation_id);
}

void SenderDocument::document_committed(std::uint64_t navigation_id, bool error_page) {
    const auto it = starting_.find(navigation_id);
    current_ = (it == starting_.end() || error_page) ? std::string() : it->second;
    if (it != starting_.end()) starting_.erase(it);
}

}  // namespace quillmoor::app
