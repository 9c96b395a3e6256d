// An object made once for the life of the process and never destroyed: for what threads or
// exit handlers may still use while the process ends (the trace's secrets, the console's
// stream buffers, the trusted roots, the transport's loading thread).
#pragma once

#include <new>
#include <utility>

namespace base {

// Holds a T constructed in place in storage of its own (aligned for T) and never runs its
// destructor, so that a function-local `static NoDestructor<T>` stays usable after the
// static destructors of other objects have run. Neither copied nor moved.
template <typename T>
class NoDestructor {
 public:
  // Constructs the T from args.
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // the T is left as it is, on purpose

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace base
