#pragma once

#include <utility>

#include <sigc++/signal.h>

namespace tarn {

// An object whose published fields announce every change, before it takes effect,
// through one signal. Observers read the object again when they are told.
class ObservableObject {
 public:
  ObservableObject() = default;
  ObservableObject(const ObservableObject&) = delete;
  ObservableObject& operator=(const ObservableObject&) = delete;

  sigc::signal<void()> objectWillChange;
};

// A field of an ObservableObject. Every assignment and every in-place change goes
// through set() or mutate(), which announce it first, whether or not the value differs.
template <class T>
class Published {
 public:
  explicit Published(ObservableObject& owner, T initial = T{}) : owner_(owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    owner_.objectWillChange.emit();
    value_ = std::move(value);
  }

  // Calls f with the value for an in-place change; returns what f returns.
  template <class F>
  decltype(auto) mutate(F&& f) {
    owner_.objectWillChange.emit();
    return std::forward<F>(f)(value_);
  }

 private:
  ObservableObject& owner_;
  T value_;
};

}  // namespace tarn
