// SPDX-License-Identifier: MIT
// For the implementations of the OS seam: the platform's own object inside a Lock or Event.
#ifndef EXPORT_PLATFORM_STORAGE_H
#define EXPORT_PLATFORM_STORAGE_H

#include <new>
#include <utility>

namespace export_component::platform {

template <typename Object, typename Holder>
constexpr void CheckFits() {
  static_assert(sizeof(Object) <= sizeof(Holder::storage), "the object does not fit");
  static_assert(alignof(Object) <= alignof(Holder), "the object needs a stricter alignment");
}

// Creates the object in the holder's storage.
template <typename Object, typename Holder, typename... Arguments>
Object& Emplace(Holder& holder, Arguments&&... arguments) {
  CheckFits<Object, Holder>();
  return *new (holder.storage) Object(std::forward<Arguments>(arguments)...);
}

// The object that Emplace created in the holder.
template <typename Object, typename Holder>
Object& Held(Holder& holder) {
  CheckFits<Object, Holder>();
  return *std::launder(reinterpret_cast<Object*>(holder.storage));
}

}  // namespace export_component::platform

#endif
