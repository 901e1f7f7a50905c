/*
 * Edits a scope's tags and breadcrumbs: a linear search keeps tag keys unique, and a full
 * breadcrumb deque loses its front entry before taking another.
 */
#include "crash/scope.hpp"

#include <algorithm>

namespace kp::crash {

void Scope::set_tag(std::string key, std::string value) {
  auto it = std::find_if(tags_.begin(), tags_.end(), [&](const auto& tag) { return tag.first == key; });
  if (it != tags_.end()) {
    it->second = std::move(value);
  } else {
    tags_.emplace_back(std::move(key), std::move(value));
  }
}

void Scope::add_breadcrumb(Breadcrumb crumb) {
  if (breadcrumbs_.size() >= max_breadcrumbs) breadcrumbs_.pop_front();
  breadcrumbs_.push_back(std::move(crumb));
}

}  // namespace kp::crash
