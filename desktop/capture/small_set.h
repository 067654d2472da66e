#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velto::capture {

// A set of a few integers. Gestures hold a handful of keys at most, so a
// flat vector beats a tree and keeps its storage across gestures.
template <typename T>
class SmallSet {
 public:
  bool insert(T value) {
    if (contains(value)) return false;
    items_.push_back(value);
    return true;
  }
  bool erase(T value) {
    auto it = std::find(items_.begin(), items_.end(), value);
    if (it == items_.end()) return false;
    *it = items_.back();
    items_.pop_back();
    return true;
  }
  bool contains(T value) const { return std::find(items_.begin(), items_.end(), value) != items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The members, in no particular order.
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace velto::capture
