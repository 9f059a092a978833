// The claim on the application's name, against another instance played on a bus connection of
// its own: the running one that activates, one that ends just as it is asked, one that fails to
// answer; and the interface the first instance serves.
#include "platform/desktop/single_instance.hpp"
#include "support/result_assertions.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using platform::desktop::SingleInstance;

// Only Activate is described, which is all that OtherInstance answers; its single a{sv} argument
// matches what the claim under test sends.
constexpr const char* interface_xml = R"XML(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" direction="in"/></method>
  </interface>
</node>)XML";

// Opens a new connection rather than the shared one, so the other instance gets a unique bus name
// of its own, separate from the one SingleInstance::claim uses. The message-bus flag registers it
// with the bus, so it can own names. It throws when no session bus is reachable, and the caller
// owns the returned reference.
GDBusConnection* private_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus)
    throw std::runtime_error("no session bus");
  return bus;
}

// The bus's answer to RequestName (1: now the owner) or ReleaseName.
guint32 name_call(GDBusConnection* bus, const char* method, GVariant* parameters) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // A failed call leaves 0, which never equals 1, so a failed RequestName reads as "not the
  // owner".
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  return answer;
}

// What the other instance does when asked to activate.
enum class Owner { Activates, EndsWhenAsked, FailsToAnswer };

// The other instance: owns the name on its own connection and answers from its own thread, while
// the claim under test waits on the main thread.
class OtherInstance {
public:
  // thread_ is declared last, so name_, behaviour_ and ready_ exist before serve starts on it. The
  // constructor blocks until serve has tried for the name, which also guarantees that context_ and
  // loop_ are set by the time it returns.
  OtherInstance(const std::string& name, Owner behaviour)
      : name_(name), behaviour_(behaviour), thread_([this] { serve(); }) {
    if (!ready_.get_future().get())
      throw std::runtime_error("the other instance did not get the name");
  }
  ~OtherInstance() {
    // Quits the loop from inside its own context, on the serving thread; serve then unregisters
    // the object and closes the connection before the join returns.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  int activations() const { return activations_; }

private:
  // The context is pushed as thread default before the connection is made, so the connection and
  // the method handler dispatch on this thread's loop. The test thread can then block in claim
  // while this thread answers.
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = private_connection();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    // Counts every call. Activates replies with success; the other two behaviours reply with a
    // "not now" error, and EndsWhenAsked first gives up the name.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* bus, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self_ptr) {
          auto& self = *static_cast<OtherInstance*>(self_ptr);
          ++self.activations_;
          if (self.behaviour_ == Owner::Activates) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
          }
          if (self.behaviour_ == Owner::EndsWhenAsked)
            name_call(bus, "ReleaseName", g_variant_new("(s)", self.name_.c_str()));
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.DBus.Error.Failed", "not now");
        },
        nullptr,
        nullptr,
        {}};
    // The object path comes from the name, so com.dembra.corvane.test.ends becomes
    // /com/dembra/corvane/test/ends, the path that call_application also derives.
    std::string path = "/" + name_;
    std::ranges::replace(path, '.', '/');
    const guint registration = g_dbus_connection_register_object(
        bus, path.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The object is registered before the name is requested, so an Activate arriving right after
    // ownership finds it. Flag 4 is DO_NOT_QUEUE in the D-Bus specification, so a taken name fails
    // at once instead of waiting in the queue; reply 1 means primary owner.
    ready_.set_value(name_call(bus, "RequestName", g_variant_new("(su)", name_.c_str(), 4u)) == 1);
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus, registration);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string name_;
  Owner behaviour_;
  // Atomic because the handler increments it on the serving thread while the test thread reads it.
  std::atomic<int> activations_{0};
  std::promise<bool> ready_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

struct Case {
  const char* name;
  Owner owner;
  // The expected standing after the claim, or nullopt when the claim must fail.
  std::optional<SingleInstance::Standing> standing; // nullopt: the claim fails
};

class ClaimAgainstAnotherInstance : public ::testing::TestWithParam<Case> {};

TEST_P(ClaimAgainstAnotherInstance, HandsOverOrTakesTheName) {
  // A name of its own per case: a name the bus has freed stays out of the next case.
  const std::string name = std::string("com.dembra.corvane.test.") + GetParam().name;
  OtherInstance other(name, GetParam().owner);
  // Blocks the main thread while OtherInstance answers from its own thread.
  const auto claim = SingleInstance::claim(name);
  EXPECT_EQ(other.activations(), 1);
  if (!GetParam().standing) {
    // The error carries the other instance's own error text, "not now".
    EXPECT_ERROR(claim, "the running instance did not answer: not now");
    return;
  }
  ASSERT_OK(claim);
  EXPECT_EQ(claim.value()->standing(), *GetParam().standing);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ClaimAgainstAnotherInstance,
    ::testing::Values(Case{"activates", Owner::Activates, SingleInstance::Standing::HandedOver},
                      Case{"ends", Owner::EndsWhenAsked, SingleInstance::Standing::First},
                      Case{"fails", Owner::FailsToAnswer, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A call from another connection, answered once the main context has run.
struct Answer {
  bool done = false;
  GError* error = nullptr;
};

// Sends the call asynchronously, then iterates the default main context until the callback sets
// done. That same iteration lets the instance under test, on this thread, receive and answer the
// call. The caller owns answer.error. answer lives on this frame, which is safe only because the
// loop does not return before the callback has run.
Answer call_application(GDBusConnection* bus, const std::string& name, const char* method,
                        GVariant* parameters) {
  Answer answer;
  std::string path = "/" + name;
  std::ranges::replace(path, '.', '/');
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), "org.freedesktop.Application", method, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer answer_ptr) {
        auto& answer = *static_cast<Answer*>(answer_ptr);
        if (GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &answer.error))
          g_variant_unref(reply);
        answer.done = true;
      },
      &answer);
  while (!answer.done)
    g_main_context_iteration(nullptr, TRUE);
  return answer;
}

TEST(SingleInstance, TheFirstServesActivateAndRefusesActionsAndFiles) {
  const std::string name = "com.dembra.corvane.test.first";
  const auto claim = SingleInstance::claim(name);
  ASSERT_OK(claim);
  ASSERT_EQ(claim.value()->standing(), SingleInstance::Standing::First);
  int activations = 0;
  claim.value()->on_activate([&] { ++activations; });

  GDBusConnection* bus = private_connection();
  const Answer activated =
      call_application(bus, name, "Activate", g_variant_new("(a{sv})", nullptr));
  EXPECT_EQ(activated.error, nullptr);
  EXPECT_EQ(activations, 1);

  // ActivateAction must be refused with NotSupported and must not count as an activation.
  const Answer action = call_application(
      bus, name, "ActivateAction",
      g_variant_new("(s@ava{sv})", "quit", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    nullptr));
  // A null-terminated empty list for the ^as argument, meaning no files.
  const char* const no_files[] = {nullptr};
  const Answer open =
      call_application(bus, name, "Open", g_variant_new("(^asa{sv})", no_files, nullptr));
  for (const Answer& refused : {action, open}) {
    ASSERT_NE(refused.error, nullptr);
    EXPECT_TRUE(g_error_matches(refused.error, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED))
        << refused.error->message;
    g_error_free(refused.error);
  }
  // Still one: neither refused call reached the on_activate callback.
  EXPECT_EQ(activations, 1);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

} // namespace
