#include "shell/gtk/tray_host.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace quillmar::shell::gtk {

namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

class Watch final : public TrayHostWatch {
 public:
  Watch() {
    x_display_ = xembed_display();
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcher, signal, kWatcherPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_change, this, nullptr);
    }
    // A watcher that comes or goes (with its hosts) is a change too.
    g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", "/org/freedesktop/DBus", kWatcher,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_change, this, nullptr);
    sni_host_ = ask_watcher();
  }
  // Lives as long as the shell, which is the life of the process.
  ~Watch() override = default;

  bool present() const override { return sni_host_ || xembed_tray(); }

 private:
  // Asks without starting a watcher that D-Bus could activate.
  bool ask_watcher() const {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
  }

  static void on_change(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant*, gpointer self) {
    auto* watch = static_cast<Watch*>(self);
    std::string name = signal;
    if (name == "StatusNotifierHostRegistered") {
      watch->sni_host_ = true;
    } else {
      // Unregistered: another host may remain. NameOwnerChanged: ask the new watcher.
      watch->sni_host_ = watch->ask_watcher();
    }
  }

  static Display* xembed_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
  }

  // Read at each call, on the main thread's connection: a tray may start at any time.
  bool xembed_tray() const {
    if (!x_display_) return false;
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_display_));
    Atom selection = XInternAtom(x_display_, name.c_str(), False);
    return XGetSelectionOwner(x_display_, selection) != None;
  }

  GDBusConnection* bus_ = nullptr;
  Display* x_display_ = nullptr;
  bool sni_host_ = false;  // followed by the signal handlers, on the main thread
};

}  // namespace

std::unique_ptr<TrayHostWatch> tray_host_watch() { return std::make_unique<Watch>(); }

}  // namespace quillmar::shell::gtk
