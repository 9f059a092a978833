#include "portal_standin.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace portal_test {

// Writes a session bus config that listens on a socket in folder_ and allows everything, then
// spawns dbus-daemon in the foreground with its address printed to descriptor 3.
PrivateSessionBus::PrivateSessionBus() {
  const auto config = folder_ / "bus.conf";
  {
    FILE* file = std::fopen(config.c_str(), "w");
    std::fprintf(
        file,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
        "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
        "</busconfig>\n",
        folder_.path().c_str());
    std::fclose(file);
  }
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the daemon except the write end that adddup2 copies to
  // 3, since a dup2'd descriptor loses the close-on-exec flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  std::string config_option = "--config-file=" + config.string();
  char* argv[] = {const_cast<char*>("dbus-daemon"), config_option.data(),
                  const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
  const int failed = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so the read loop below sees end of file if the daemon exits
  // without printing.
  close(pipe_fds[1]);
  if (failed) {
    close(pipe_fds[0]);
    throw std::runtime_error("dbus-daemon cannot be started");
  }
  // The daemon writes its address once it listens.
  char buffer[512];
  ssize_t got;
  // Reads until the first newline or end of file; a partial address accumulates across reads.
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    address_.append(buffer, static_cast<std::size_t>(got));
    if (address_.find('\n') != std::string::npos)
      break;
  }
  close(pipe_fds[0]);
  // Only trailing newlines are removed. When the text is all newlines or empty, find_last_not_of
  // gives npos, npos + 1 wraps to 0, and the whole string is erased.
  address_.erase(address_.find_last_not_of("\n") + 1);
  if (address_.empty())
    throw std::runtime_error("dbus-daemon gave no address");
  // The earlier address is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    previous_address_ = previous;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (previous_address_)
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // SIGTERM followed by a blocking waitpid, so the daemon has exited by the time the destructor
  // returns.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

namespace {

// Introspection data for the three interfaces served on the desktop object; Screenshot is
// registered only when the script offers it.
constexpr const char* portal_xml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/>
      <arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* request_xml = R"(<node>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
</node>)";

constexpr const char* session_xml = R"(<node>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal></interface>
</node>)";

// Turns a unique bus name into the path element used for requests and sessions: the leading colon
// is dropped and dots become underscores, so ':1.42' becomes '1_42'.
std::string sender_part(const char* sender) {
  std::string part = sender + 1; // without the colon
  std::replace(part.begin(), part.end(), '.', '_');
  return part;
}

// Gives an empty string when the key is missing or is not a string; the pointer borrowed through
// &s is copied into the returned std::string.
std::string option_string(GVariant* options, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

} // namespace

struct PortalStandin::Shared {
  std::weak_ptr<Shared> self;
  Script script;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* portal_info = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
  GDBusNodeInfo* request_info = g_dbus_node_info_new_for_xml(request_xml, nullptr);
  GDBusNodeInfo* session_info = g_dbus_node_info_new_for_xml(session_xml, nullptr);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool ready = false;
  std::map<std::string, guint> sessions; // open sessions and their registrations
  Handle last_session;
  Handle last_request;
  int restore_tokens = 0;
  // Counts NotifyKeyboardKeysym calls, so the call numbered script.failing_key_call, counting from
  // 1, can be refused.
  std::size_t key_calls = 0;

  // A Response on its way, or held until the test releases it.
  struct Answer {
    Shared* shared;
    std::string sender, path;
    std::uint32_t code;
    GVariant* results;
    guint request_id;
  };
  std::vector<Answer*> held; // touched on the stand-in's thread only

  // Idle callback on the loop thread: emits Response to the caller alone, then unregisters the
  // Request object.
  static gboolean send_answer(gpointer data) {
    auto* a = static_cast<Answer*>(data);
    g_dbus_connection_emit_signal(a->shared->connection, a->sender.c_str(), a->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", a->code, a->results), nullptr);
    g_dbus_connection_unregister_object(a->shared->connection, a->request_id);
    return G_SOURCE_REMOVE;
  }
  // Destroy notify of the idle source; the destructor also calls it for held answers that were
  // never sent.
  static void free_answer(gpointer data) {
    auto* a = static_cast<Answer*>(data);
    g_variant_unref(a->results);
    delete a;
  }
  // The idle source holds the answer, runs once on context, and then free_answer releases it.
  void schedule(Answer* answer) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, send_answer, answer, free_answer);
    g_source_attach(idle, context);
    g_source_unref(idle);
  }

  ~Shared() {
    g_dbus_node_info_unref(portal_info);
    g_dbus_node_info_unref(request_info);
    g_dbus_node_info_unref(session_info);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Appends under the mutex and wakes wait_for_call, which scans for a matching prefix.
  void record(std::string call) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }

  // Creates the Request object for a call and answers it as scripted once the call has returned.
  std::string open_request(const char* sender, GVariant* options, Reply reply, GVariant* results) {
    // Built from the caller's name and its handle_token: caller ':1.7' with token 't1' gives
    // .../request/1_7/t1, and a missing token leaves the last element empty.
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_part(sender) +
                             "/" + option_string(options, "handle_token");
    struct RequestState {
      Shared* shared;
      std::string path;
      guint id = 0;
    };
    // Owned by the registration; its destroy notify deletes it when the object is unregistered.
    auto* state = new RequestState{this, path};
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
          auto* request = static_cast<RequestState*>(data);
          request->shared->record("Request.Close");
          g_dbus_method_invocation_return_value(invocation, nullptr);
          // The id is passed before unregistering, because the destroy notify may free the
          // RequestState.
          g_dbus_connection_unregister_object(connection, request->id);
        },
        nullptr,
        nullptr,
        {}};
    state->id = g_dbus_connection_register_object(
        connection, path.c_str(), request_info->interfaces[0], &vtable, state,
        [](gpointer data) { delete static_cast<RequestState*>(data); }, nullptr);
    // Takes ownership of a floating results value, or adds a reference, so it is released below
    // whether or not an answer is made; the answer keeps its own reference.
    GVariant* owned_results = g_variant_ref_sink(results);
    // A Reply without a code sends no Response, which leaves the request pending; a held Reply
    // waits in held until release_held_answers.
    if (reply.code) {
      auto* answer =
          new Answer{this, sender, path, *reply.code, g_variant_ref(owned_results), state->id};
      if (reply.held)
        held.push_back(answer);
      else
        schedule(answer);
    }
    g_variant_unref(owned_results);
    {
      std::lock_guard lock(mutex);
      last_request = Handle{sender, path};
    }
    // The idle source can only run after handle has returned to the loop, so the caller receives
    // this path before the Response.
    return path;
  }

  // Registers the Session object and records it under the mutex, so Notify workers and the test
  // see that it is open.
  void open_session(const std::string& caller, const std::string& path) {
    struct SessionState {
      Shared* shared;
      std::string path;
    };
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* session = static_cast<SessionState*>(data);
          session->shared->record("Session.Close");
          g_dbus_method_invocation_return_value(invocation, nullptr);
          // Removes the session without emitting Closed, because the client asked for the close
          // itself.
          session->shared->end_session(session->path, false);
        },
        nullptr,
        nullptr,
        {}};
    const guint id = g_dbus_connection_register_object(
        connection, path.c_str(), session_info->interfaces[0], &vtable,
        new SessionState{this, path},
        [](gpointer data) { delete static_cast<SessionState*>(data); }, nullptr);
    std::lock_guard lock(mutex);
    sessions[path] = id;
    last_session = Handle{caller, path};
  }

  // Takes the session out of the map under the mutex, then emits Closed when asked and unregisters
  // outside the lock. An unknown or already ended path is ignored, so a second end has no effect.
  void end_session(const std::string& path, bool tell_client) {
    guint id = 0;
    {
      std::lock_guard lock(mutex);
      auto found = sessions.find(path);
      if (found == sessions.end())
        return;
      id = found->second;
      sessions.erase(found);
    }
    if (tell_client)
      g_dbus_connection_emit_signal(connection, nullptr, path.c_str(),
                                    "org.freedesktop.portal.Session", "Closed",
                                    g_variant_new_parsed("(@a{sv} {},)"), nullptr);
    g_dbus_connection_unregister_object(connection, id);
  }

  bool session_open(const char* path) {
    std::lock_guard lock(mutex);
    return sessions.count(path) != 0;
  }

  // Runs on the loop thread for each call on the desktop object. Screenshot, CreateSession, the
  // Select calls and Start each record a line, open a Request and return its path; every other
  // method, which means the Notify calls, goes to a worker thread.
  void handle(const char* sender, const char* method, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
    const std::string name = method;
    // Only the Select branch uses it; the others unref the unused floating value, which frees it.
    GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    if (name == "Screenshot") {
      const char* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
      gboolean interactive = TRUE;
      // Left at TRUE when the option is absent.
      g_variant_lookup(options, "interactive", "b", &interactive);
      record(std::string("Screenshot interactive=") + (interactive ? "true" : "false"));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "uri",
                            g_variant_new_string(script.screenshot_uri.c_str()));
      g_variant_unref(empty);
      const auto path =
          open_request(sender, options, script.screenshot, g_variant_builder_end(&results));
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      return;
    }
    if (name == "CreateSession") {
      GVariant* options = nullptr;
      g_variant_get(parameters, "(@a{sv})", &options);
      record("CreateSession");
      const std::string session = "/org/freedesktop/portal/desktop/session/" + sender_part(sender) +
                                  "/" + option_string(options, "session_handle_token");
      open_session(sender, session);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(session.c_str()));
      g_variant_unref(empty);
      const auto path = open_request(sender, options, Reply{}, g_variant_builder_end(&results));
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      return;
    }
    if (name == "SelectDevices" || name == "SelectSources") {
      const char* session = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&o@a{sv})", &session, &options);
      std::string line = name;
      guint32 number = 0;
      // Each option is appended only when present, so a call carrying only types of 3 is logged as
      // 'SelectDevices types=3'.
      if (g_variant_lookup(options, "types", "u", &number))
        line += " types=" + std::to_string(number);
      if (g_variant_lookup(options, "persist_mode", "u", &number))
        line += " persist_mode=" + std::to_string(number);
      const std::string token = option_string(options, "restore_token");
      if (!token.empty())
        line += " restore_token=" + token;
      record(line);
      const auto path = open_request(sender, options, Reply{}, empty);
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      return;
    }
    if (name == "Start") {
      const char* session = nullptr;
      const char* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&o&s@a{sv})", &session, &parent, &options);
      record("Start");
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(script.devices));
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      for (const auto& stream : script.streams)
        g_variant_builder_add_parsed(&streams, "(%u, {'position': <(%i, %i)>, 'size': <(%i, %i)>})",
                                     stream.node, stream.x, stream.y, stream.width, stream.height);
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
      // A fresh restore token for each Start from version 2 on: token-1, token-2 and so on.
      if (script.remote_desktop_version >= 2) {
        const std::string token = "token-" + std::to_string(++restore_tokens);
        g_variant_builder_add(&results, "{sv}", "restore_token",
                              g_variant_new_string(token.c_str()));
      }
      g_variant_unref(empty);
      const auto path =
          open_request(sender, options, script.start, g_variant_builder_end(&results));
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      return;
    }
    g_variant_unref(empty);
    // The Notify calls, each on a thread of its own as xdg-desktop-portal takes them: calls in
    // flight together are handled in any order.
    struct Job {
      std::shared_ptr<Shared> shared;
      std::string method;
      GVariant* parameters;
      GDBusMethodInvocation* invocation;
    };
    // The task has no source object or callback and serves only to run the job on GLib's thread
    // pool; the local reference is dropped at once because the running task holds its own.
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, new Job{self.lock(), name, g_variant_ref(parameters), invocation},
                         [](gpointer data) {
                           auto* job = static_cast<Job*>(data);
                           g_variant_unref(job->parameters);
                           delete job;
                         });
    g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
      auto* job = static_cast<Job*>(data);
      job->shared->notify(job->method, job->parameters, job->invocation);
    });
    g_object_unref(task);
  }

  // Runs on a worker thread and touches only the mutex-guarded session map and counters. A call
  // for a session that is not open gets an error, including after Session.Close or a close from
  // the desktop.
  void notify(const std::string& name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const char* session = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session);
    if (!session_open(session)) {
      g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                    "No such session");
      return;
    }
    if (name == "NotifyPointerMotionAbsolute") {
      guint32 node = 0;
      double x = 0, y = 0;
      g_variant_get(parameters, "(&o@a{sv}udd)", nullptr, nullptr, &node, &x, &y);
      // Coordinates are logged truncated to integers, so x 12.9 shows as 12.
      record("Motion node=" + std::to_string(node) + " x=" + std::to_string(int(x)) +
             " y=" + std::to_string(int(y)));
    } else {
      // Only Keysym calls raise the count. With failing_key_call 2, the second Keysym call is
      // refused and leaves no record.
      if (name == "NotifyKeyboardKeysym" && count_key_call() == script.failing_key_call) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                                      "The key was not taken");
        return;
      }
      gint32 code = 0;
      guint32 state = 0;
      g_variant_get(parameters, "(&o@a{sv}iu)", nullptr, nullptr, &code, &state);
      record((name == "NotifyPointerButton" ? "Button " : "Keysym ") + std::to_string(code) + " " +
             std::to_string(state));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Returns the count after incrementing, so the first call gets 1.
  std::size_t count_key_call() {
    std::lock_guard lock(mutex);
    return ++key_calls;
  }
};

// Starts the loop thread and blocks until it has connected, registered the objects and asked for
// the portal's name.
PortalStandin::PortalStandin(Script script) : shared_(std::make_shared<Shared>()) {
  shared_->self = shared_;
  shared_->script = std::move(script);
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The thread holds its own copy of the shared pointer, so Shared lives until the loop has
  // returned and the connection is closed.
  thread_ = std::thread([shared = shared_, address] {
    // With context as the thread default at connection time, GDBus dispatches this connection's
    // calls on this thread's loop.
    g_main_context_push_thread_default(shared->context);
    shared->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          static_cast<Shared*>(data)->handle(sender, method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar*,
           GError**, gpointer data) -> GVariant* {
          auto* shared = static_cast<Shared*>(data);
          const std::string name = interface;
          // The version property: the script's value for RemoteDesktop, 4 for ScreenCast and 2 for
          // Screenshot.
          return g_variant_new_uint32(name == "org.freedesktop.portal.RemoteDesktop"
                                          ? shared->script.remote_desktop_version
                                      : name == "org.freedesktop.portal.ScreenCast" ? 4
                                                                                    : 2);
        },
        nullptr,
        {}};
    // The interface array ends with a null entry; Screenshot is skipped unless the script offers
    // it.
    for (int i = 0; shared->portal_info->interfaces[i]; ++i)
      if (shared->script.offers_screenshot ||
          std::string(shared->portal_info->interfaces[i]->name) !=
              "org.freedesktop.portal.Screenshot")
        g_dbus_connection_register_object(shared->connection, "/org/freedesktop/portal/desktop",
                                          shared->portal_info->interfaces[i], &vtable, shared.get(),
                                          nullptr, nullptr);
    // The name is requested only after the objects are registered, so a client that sees the name
    // finds them already in place.
    GVariant* owned = g_dbus_connection_call_sync(
        shared->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned)
      g_variant_unref(owned);
    {
      std::lock_guard lock(shared->mutex);
      shared->ready = true;
    }
    shared->changed.notify_all();
    // Runs until the destructor quits the loop; the connection is then closed on the thread that
    // opened it.
    g_main_loop_run(shared->loop);
    g_dbus_connection_close_sync(shared->connection, nullptr, nullptr);
    g_object_unref(shared->connection);
    g_main_context_pop_thread_default(shared->context);
  });
  std::unique_lock lock(shared_->mutex);
  // record also notifies this variable, so the predicate keeps the wait going until ready is set.
  shared_->changed.wait(lock, [&] { return shared_->ready; });
}

PortalStandin::~PortalStandin() {
  // Runs on the loop thread: held answers are freed without being sent and the loop quits; join
  // then waits until the connection is closed.
  g_main_context_invoke(
      shared_->context,
      [](gpointer data) -> gboolean {
        auto* shared = static_cast<Shared*>(data);
        for (auto* answer : shared->held)
          Shared::free_answer(answer);
        shared->held.clear();
        g_main_loop_quit(shared->loop);
        return G_SOURCE_REMOVE;
      },
      shared_.get());
  thread_.join();
}

void PortalStandin::release_held_answers() {
  // Hands each held answer to an idle source on the loop thread, where it is sent and then freed.
  g_main_context_invoke(
      shared_->context,
      [](gpointer data) -> gboolean {
        auto* shared = static_cast<Shared*>(data);
        for (auto* answer : shared->held)
          shared->schedule(answer);
        shared->held.clear();
        return G_SOURCE_REMOVE;
      },
      shared_.get());
}

// Copied under the mutex, since the loop thread writes these fields.
PortalStandin::Handle PortalStandin::last_request() {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_request;
}

PortalStandin::Handle PortalStandin::last_session() {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_session;
}

std::vector<std::string> PortalStandin::calls() {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

// True as soon as any recorded call starts with prefix, including calls recorded before the wait
// began; false on timeout.
bool PortalStandin::wait_for_call(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(shared_->calls.begin(), shared_->calls.end(),
                       [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
  });
}

// Ends the last session as the desktop would, emitting Closed, and blocks until the loop thread
// has done so.
void PortalStandin::close_session_from_desktop() {
  std::string path;
  {
    std::lock_guard lock(shared_->mutex);
    path = shared_->last_session.path;
  }
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  struct Job {
    Shared* shared;
    std::string path;
    std::mutex* mutex;
    std::condition_variable* changed;
    bool* done;
  } job{shared_.get(), path, &done_mutex, &done_changed, &done};
  g_main_context_invoke(
      shared_->context,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->shared->end_session(job->path, true);
        std::lock_guard lock(*job->mutex);
        *job->done = true;
        job->changed->notify_all();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(done_mutex);
  done_changed.wait(lock, [&] { return done; });
}

namespace {

// Opens a new, unshared connection to the session bus named by the environment, so it has a unique
// name and filters of its own.
GDBusConnection* connect_to_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_error_free(error);
    throw std::runtime_error("no session bus");
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!connection)
    throw std::runtime_error("the session bus cannot be reached");
  return connection;
}

// A round trip to the bus itself: everything sent before has been passed on.
void sync_with_bus(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply)
    g_variant_unref(reply);
}

} // namespace

BusPeer::BusPeer() : connection_(connect_to_session_bus()) {}

BusPeer::~BusPeer() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Emits the signal twice, once addressed to destination and once as a broadcast, then makes a
// round trip to the bus so both have been passed on before returning.
void BusPeer::send_signal(const std::string& destination, const std::string& path,
                          const char* interface, const char* name, GVariant* parameters) {
  // Sinks a floating value so both emits can use it; the unref afterwards releases it.
  g_variant_ref_sink(parameters);
  g_dbus_connection_emit_signal(connection_, destination.c_str(), path.c_str(), interface, name,
                                parameters, nullptr);
  g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface, name, parameters,
                                nullptr);
  g_variant_unref(parameters);
  sync_with_bus(connection_);
}

// Claims the portal name with a connection whose filter swallows every incoming method call, so
// callers never get a reply; wait_for_call watches the count.
SilentPortal::SilentPortal() : connection_(connect_to_session_bus()) {
  // Method calls are taken away before GDBus could answer them.
  g_dbus_connection_add_filter(
      connection_,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
         gpointer data) -> GDBusMessage* {
        if (!incoming ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
          return message;
        auto& calls = *static_cast<Calls*>(data);
        {
          std::lock_guard lock(calls.mutex);
          ++calls.count;
        }
        calls.changed.notify_all();
        // The filter owns the message, and returning null drops it.
        g_object_unref(message);
        return nullptr;
      },
      // The connection is closed before the object goes, and a closed one filters nothing.
      calls_.get(), nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owned)
    g_variant_unref(owned);
}

SilentPortal::~SilentPortal() {
  // Closing first stops the filter from running before the reference is dropped.
  hang_up();
  g_object_unref(connection_);
}

bool SilentPortal::wait_for_call(std::chrono::milliseconds timeout) {
  std::unique_lock lock(calls_->mutex);
  return calls_->changed.wait_for(lock, timeout, [&] { return calls_->count > 0; });
}

// Closing the connection gives up the portal name; repeated calls close it only once.
void SilentPortal::hang_up() {
  if (!g_dbus_connection_is_closed(connection_))
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
}

} // namespace portal_test
