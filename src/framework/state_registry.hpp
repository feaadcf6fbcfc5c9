#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>

#include "base/verify.hpp"

namespace velmo::framework {

// Objects shared by the whole application, one per type, registered once and kept until the
// application ends. Reads may come from any thread; registering a type twice is a bug.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    VELMO_VERIFY(object != nullptr);
    std::unique_lock lock(m_mutex);
    const auto [it, inserted] = m_objects.try_emplace(std::type_index(typeid(T)), std::move(object));
    (void)it;
    if (!inserted) ::velmo::fatal("a state object of this type is registered twice");
  }

  // The object registered for T, or null when none is (yet).
  template <class T>
  T* state() const {
    std::shared_lock lock(m_mutex);
    const auto it = m_objects.find(std::type_index(typeid(T)));
    if (it == m_objects.end()) return nullptr;
    return std::any_cast<const std::shared_ptr<T>&>(it->second).get();
  }

  // The shared owner of T's object, for users that keep a reference of their own.
  template <class T>
  std::shared_ptr<T> shared_state() const {
    std::shared_lock lock(m_mutex);
    const auto it = m_objects.find(std::type_index(typeid(T)));
    if (it == m_objects.end()) return nullptr;
    return std::any_cast<const std::shared_ptr<T>&>(it->second);
  }

 private:
  mutable std::shared_mutex m_mutex;                // guards m_objects; never held across a call out
  std::map<std::type_index, std::any> m_objects;    // each holds a std::shared_ptr<T>
};

}  // namespace velmo::framework
