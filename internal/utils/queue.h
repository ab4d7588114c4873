#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrune::utils {

// A bounded first-in-first-out queue shared between tasks. Never closed: takers leave through
// a stop token or a deadline, so one that gives up never takes a value it cannot pass on.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full.
  void Put(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
  }

  // Waits while the queue is full; false (and the value dropped) once stop is requested.
  // (The token by reference: a copy's release inlined here makes GCC 12 for armhf warn of a
  // use after free that is not there.)
  bool Put(T value, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false (and the value dropped) when the queue is full.
  bool TryPut(T value) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits while the queue is empty; nothing once stop is requested.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  // Waits while the queue is empty, at most until deadline.
  template <typename Clock, typename Duration>
  std::optional<T> TakeUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  // Waits while the queue is empty, at most until deadline; nothing once stop is requested.
  template <typename Clock, typename Duration>
  std::optional<T> TakeUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, stop, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    return popLocked(lock);
  }

  std::optional<T> TryTake() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked(lock);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  T popLocked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
};

}  // namespace kestrune::utils
