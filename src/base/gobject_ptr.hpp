#pragma once

// Ownership of GLib and GObject values. Header-only over GLib alone, so that every library that wraps
// a GLib library may use it; link velmo_gobject_ptr for GLib's headers.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace velmo {

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// (transfer full): takes the reference the call handed out; sinks a floating one.
template <class T>
GObjectPtr<T> adopt(T* p) {
  if (p != nullptr && g_object_is_floating(p)) g_object_ref_sink(p);
  return GObjectPtr<T>(p);
}
// (transfer none), kept past the call.
template <class T>
GObjectPtr<T> retain(T* p) {
  return GObjectPtr<T>(p == nullptr ? nullptr : static_cast<T*>(g_object_ref(p)));
}

struct GFreeDeleter {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The owner of a value released by one call: GOwned<GUri, g_uri_unref>. For the types of a
// library above GLib, the library's own file spells it out with that library's release call.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};
template <class T, auto Release>
using GOwned = std::unique_ptr<T, ReleaseWith<Release>>;

using GUriPtr = GOwned<GUri, g_uri_unref>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;

// A signal handler connected for the lifetime of this object; disconnected when it goes.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data,
                   GConnectFlags flags = GConnectFlags(0))
      : m_instance(static_cast<GObject*>(g_object_ref(instance))),
        m_id(g_signal_connect_data(instance, signal, handler, data, nullptr, flags)) {}
  SignalConnection(SignalConnection&& other) noexcept
      : m_instance(std::move(other.m_instance)), m_id(std::exchange(other.m_id, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      m_instance = std::move(other.m_instance);
      m_id = std::exchange(other.m_id, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  void disconnect() noexcept {
    if (m_instance && m_id != 0 && g_signal_handler_is_connected(m_instance.get(), m_id))
      g_signal_handler_disconnect(m_instance.get(), m_id);
    m_id = 0;
    m_instance.reset();
  }

 private:
  GObjectPtr<GObject> m_instance;
  gulong m_id = 0;
};

}  // namespace velmo
