/*
 * Claims a name on the session bus and, when another process already holds it, calls that
 * process's Activate method instead. claim_instance connects, registers the object and then asks
 * for the name; the outcome decides the role. In the primary process a later launch's call arrives
 * in on_method, which runs the function stored by set_instance_activation. That function and the
 * bus connection sit in statics, so both last until the program ends.
 */
#include "app/shell/single_instance.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace sonvex::shell {
namespace {

constexpr const char* kBusName = "com.quillmar.sonvex";
constexpr const char* kObjectPath = "/com/quillmar/sonvex";
constexpr const char* kInterface = "com.quillmar.sonvex.Instance";
// The interface name here must match kInterface, which the later launch calls, and the method name
// must match the one on_method compares.
constexpr const char* kIntrospection =
    "<node><interface name='com.quillmar.sonvex.Instance'><method name='Activate'/>"
    "</interface></node>";
// RequestName's flag and answers, as the bus daemon numbers them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// Generous: the running program may be busy starting its own windows.
constexpr gint kActivateTimeoutMs = 30'000;

std::function<void()>& activation() {
  static std::function<void()> activate;
  return activate;
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  // A call may come before set_instance_activation has stored anything; it is then answered
  // without effect. The answer follows the activation, so the waiting launch ends only after it
  // has run.
  if (activation()) activation()();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVtable = {on_method, nullptr, nullptr, {}};

// Sets the caller's pointer back to null as well as freeing the error, as GLib needs before the
// same variable can go into another call.
std::string take_message(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

void set_instance_activation(std::function<void()> activate) { activation() = std::move(activate); }

InstanceClaim claim_instance() {
  GError* error = nullptr;
  // Kept for the whole run: the name lasts as long as this connection.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    return {InstanceRole::Unguarded, 0,
            fmt::format("no session bus ({}); not checking for a running instance",
                        take_message(error))};
  }
  // The object is there before the name, so a launch that sees the name can call it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const guint object = g_dbus_connection_register_object(
      bus, kObjectPath, node->interfaces[0], &kVtable, nullptr, nullptr, nullptr);
  (void)object;
  // With kDoNotQueue the bus refuses at once instead of putting this process in line for the name.
  // The first launch gets 1 and is primary; a second one gets 3, which matches neither constant
  // below, and goes on to call Activate.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kBusName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (!reply) {
    return {InstanceRole::Unguarded, 0,
            fmt::format("cannot take the instance name: {}", take_message(error))};
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return {InstanceRole::Primary, 0, {}};

  GVariant* activated = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, kInterface, "Activate", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      kActivateTimeoutMs, nullptr, &error);
  if (!activated) {
    return {InstanceRole::Forwarded, 1,
            fmt::format("Sonvex is already running, but did not answer: {}", take_message(error))};
  }
  g_variant_unref(activated);
  return {InstanceRole::Forwarded, 0, "Sonvex is already running; its window was brought forward"};
}

}  // namespace sonvex::shell
