// rtkit over libdbus: the only file that sees the D-Bus headers. Each request opens a
// private connection of its own and closes it when done, so no bus thread or shared
// connection outlives it.
#include <dbus/dbus.h>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "sonvex-audio/thread/realtime_priority.hpp"

namespace sonvex_audio::thread {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

// Order matters: libdbus wants its owner to close a private connection before the last reference
// goes, so the unref alone would not do.
struct ConnectionDeleter {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageDeleter {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionDeleter>;
using MessagePtr = std::unique_ptr<DBusMessage, MessageDeleter>;

// A DBusError that frees itself.
class Error {
 public:
  Error() { dbus_error_init(&e_); }
  ~Error() { dbus_error_free(&e_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  DBusError* get() { return &e_; }
  [[nodiscard]] bool is_set() const { return dbus_error_is_set(&e_); }
  // Falls back from the message to the error name and then to "failed", so a DBusError with
  // neither set still gives a text and no null pointer reaches std::string.
  [[nodiscard]] std::string text() const {
    return e_.message ? std::string(e_.message) : std::string(e_.name ? e_.name : "failed");
  }

 private:
  DBusError e_;
};

// Owns one registered connection and sends its requests over it one at a time. The three requests
// share a pattern: build the message, append the arguments, hand it to send, which blocks for the
// answer.
class DbusRtkit final : public Rtkit {
 public:
  DbusRtkit(ConnectionPtr connection, int timeout_ms)
      : connection_(std::move(connection)), timeout_ms_(timeout_ms) {}

  // Calls Get of the standard Properties interface with two strings, the interface and the
  // property name. The answer wraps the value in a variant, and whichever 32- or 64-bit integer
  // type lies inside is widened to int64.
  std::expected<std::int64_t, std::string> property(std::string_view name) override {
    MessagePtr call(
        dbus_message_new_method_call(kService, kPath, "org.freedesktop.DBus.Properties", "Get"));
    if (!call) return std::unexpected(std::string("out of memory"));
    // The view need not end in a null byte, which libdbus needs, so the name is copied. The copy
    // must live until the arguments are appended.
    const std::string prop(name);
    // For a string argument libdbus takes the address of a char pointer, not the pointer itself,
    // hence these two variables.
    const char* interface = kInterface;
    const char* prop_name = prop.c_str();
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                  &prop_name, DBUS_TYPE_INVALID)) {
      return std::unexpected(std::string("out of memory"));
    }
    auto reply = send(call.get());
    if (!reply) return std::unexpected(reply.error());
    DBusMessageIter it;
    DBusMessageIter variant;
    if (!dbus_message_iter_init(reply->get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
      return std::unexpected(fmt::format("{} is not a variant", name));
    }
    dbus_message_iter_recurse(&it, &variant);
    // get_basic writes as many bytes as the value's own type has, so the buffer is chosen by type
    // first. A boolean or a string ends in the default case as an error.
    switch (dbus_message_iter_get_arg_type(&variant)) {
      case DBUS_TYPE_INT32: {
        dbus_int32_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        return v;
      }
      case DBUS_TYPE_UINT32: {
        dbus_uint32_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        return v;
      }
      case DBUS_TYPE_INT64: {
        dbus_int64_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        return v;
      }
      case DBUS_TYPE_UINT64: {
        dbus_uint64_t v = 0;
        dbus_message_iter_get_basic(&variant, &v);
        // A value that int64 cannot hold is capped: 9223372036854775808 comes back as
        // 9223372036854775807 instead of turning negative.
        if (v > static_cast<dbus_uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::numeric_limits<std::int64_t>::max();
        }
        return static_cast<std::int64_t>(v);
      }
      default:
        return std::unexpected(fmt::format("{} is not an integer", name));
    }
  }

  std::expected<void, std::string> make_thread_realtime(std::uint64_t thread_id,
                                                        std::uint32_t priority) override {
    MessagePtr call(
        dbus_message_new_method_call(kService, kPath, kInterface, "MakeThreadRealtime"));
    if (!call) return std::unexpected(std::string("out of memory"));
    // The append call is variadic and reads through pointers, so the compiler checks no widths.
    // These locals have exactly the types that the codes UINT64 and UINT32 name.
    dbus_uint64_t tid = thread_id;
    dbus_uint32_t prio = priority;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &prio,
                                  DBUS_TYPE_INVALID)) {
      return std::unexpected(std::string("out of memory"));
    }
    auto reply = send(call.get());
    if (!reply) return std::unexpected(reply.error());
    // No value is read from the answer; a reply without an error counts as success.
    return {};
  }

  std::expected<void, std::string> make_thread_high_priority(std::uint64_t thread_id,
                                                             std::int32_t nice) override {
    MessagePtr call(
        dbus_message_new_method_call(kService, kPath, kInterface, "MakeThreadHighPriority"));
    if (!call) return std::unexpected(std::string("out of memory"));
    dbus_uint64_t tid = thread_id;
    // A nice value can be negative, so it goes out as INT32, while the priority of
    // make_thread_realtime is unsigned.
    dbus_int32_t value = nice;
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &tid, DBUS_TYPE_INT32, &value,
                                  DBUS_TYPE_INVALID)) {
      return std::unexpected(std::string("out of memory"));
    }
    auto reply = send(call.get());
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

 private:
  // Blocks until the answer, an error or timeout_ms_. The caller keeps the call message; the reply
  // belongs to the returned pointer.
  std::expected<MessagePtr, std::string> send(DBusMessage* call) {
    Error error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(connection_.get(), call, timeout_ms_,
                                                               error.get()));
    // libdbus turns an error reply into a null result with the error filled in. Testing the error
    // first keeps its text; "no answer" is left for a null without one.
    if (error.is_set()) return std::unexpected(error.text());
    if (!reply) return std::unexpected(std::string("no answer"));
    return reply;
  }

  ConnectionPtr connection_;
  int timeout_ms_;
};

}  // namespace

std::expected<std::unique_ptr<Rtkit>, std::string> connect_rtkit(
    std::chrono::milliseconds timeout) {
  // Requests come from several threads; libdbus needs its locks set up first.
  if (!dbus_threads_init_default()) return std::unexpected(std::string("out of memory"));
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset and gives the default socket.
  const char* address = env && *env ? env : kDefaultSystemBus;
  Error error;
  // Opening makes the transport but does not introduce the client to the bus. The registration
  // below does that and must come before the first method call. On a failure there the smart
  // pointer closes the connection.
  ConnectionPtr connection(dbus_connection_open_private(address, error.get()));
  if (!connection) return std::unexpected(fmt::format("no system bus: {}", error.text()));
  // A lost bus must never end the process (the default of the shared bus connections).
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  if (!dbus_bus_register(connection.get(), error.get())) {
    return std::unexpected(fmt::format("no system bus: {}", error.text()));
  }
  return std::make_unique<DbusRtkit>(std::move(connection), static_cast<int>(timeout.count()));
}

}  // namespace sonvex_audio::thread
