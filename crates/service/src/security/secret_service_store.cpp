// The Secret Service through libsecret's D-Bus path functions: they work on object paths and the
// one service proxy, so no collection or item proxy (with its signal subscriptions in a main
// context nobody iterates) is ever made. Messages name the reference and the reason, never a value.
// Built where libsecret-1 is found; secret_service_store_unavailable.cpp stands in elsewhere.
#include "service/security/secret_service_store.hpp"

// The D-Bus path functions are marked unstable, although unchanged since libsecret 0.16.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "security/secret_reference.hpp"
#include "unicode.hpp"

namespace service::security::secret_service_store {
namespace {

SecretStoreError unavailable(std::string message) {
  return SecretStoreError{SecretStoreErrorKind::BackendUnavailable, std::move(message)};
}

constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kContentType = "application/octet-stream";

// --- owning handles for GLib's reference-counted and allocated things -------------------------

struct ErrorFree {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct StrvFree {
  void operator()(gchar** strings) const noexcept { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Fills a GError** and hands the error to its owner afterwards.
class ErrorSlot {
 public:
  explicit ErrorSlot(ErrorPtr& owner) : owner_(owner) {}
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { owner_.reset(raw_); }
  operator GError**() noexcept { return &raw_; }

 private:
  ErrorPtr& owner_;
  GError* raw_ = nullptr;
};

// --- the time bound of one operation ------------------------------------------------------------

// Cancels every D-Bus call of one operation when its time is up: libsecret's sync functions and
// GDBus honour a GCancellable, and cancelling one from another thread is safe. The calls also get
// the remaining time as their own D-Bus timeout, so a reply that never comes ends them either way.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit), start_(std::chrono::steady_clock::now()), cancellable_(g_cancellable_new()) {
    // A plain thread and condition variable: libc++ 16 (the fuzz build) has no std::jthread.
    watchdog_ = std::thread([this] { watch(); });
  }

  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    watchdog_.join();
  }

  [[nodiscard]] GCancellable* cancellable() const noexcept { return cancellable_.get(); }
  [[nodiscard]] bool expired() const noexcept { return expired_.load(); }

  // What is left, in the milliseconds GDBus takes; at least 1, since 0 and -1 mean "no limit"
  // and "the default limit" to it.
  [[nodiscard]] int remaining_ms() const noexcept {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    const auto left = (limit_ - spent).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7fffffff));
  }

  [[nodiscard]] std::string timeout_message() const {
    return "the Secret Service did not answer within " + std::to_string(limit_.count()) + " ms";
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, limit_, [this] { return done_; })) return;
    expired_.store(true);
    g_cancellable_cancel(cancellable_.get());
  }

  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point start_;
  ObjectPtr<GCancellable> cancellable_;
  std::atomic<bool> expired_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread watchdog_;
};

// --- the service proxy that never prompts -------------------------------------------------------

// A Secret Service may answer an operation with a prompt (a window asking for the keyring's
// password, or whether to delete). libsecret runs prompts through the service class's prompt
// functions; this subclass fails them at once, so nothing ever waits for a person.
GQuark prompt_refused_quark() {
  return g_quark_from_static_string("service-secret-service-prompt");
}

constexpr const char* kPromptRefused =
    "the Secret Service asked for a prompt, which this store never shows";

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error_literal(error, prompt_refused_quark(), 1, kPromptRefused);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, nullptr, callback, user_data);
  g_task_return_new_error(task, prompt_refused_quark(), 1, "%s", kPromptRefused);
  g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

GType no_prompt_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "ServiceSecurityNoPromptSecretService", sizeof(SecretServiceClass),
      no_prompt_class_init, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// --- the schema ---------------------------------------------------------------------------------

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema made{};
    made.name = kSchemaName.data();
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = kReferenceAttribute.data();
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
  }();
  return value;
}

// The attributes that find the item of `reference`, or (no reference) every item of the schema;
// libsecret adds the schema's name. The table borrows `reference`.
HashTablePtr search_attributes(const std::string* reference) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  if (reference != nullptr) {
    g_hash_table_insert(table.get(), const_cast<char*>(kReferenceAttribute.data()),
                        const_cast<char*>(reference->c_str()));
  }
  return table;
}

// --- errors -------------------------------------------------------------------------------------

std::string text_of(const GError* error) {
  if (error == nullptr) return "unknown error";
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message != nullptr ? copy->message : "unknown error";
}

// Why the store cannot be used, when `error` says so; nothing when the error is about the
// operation itself.
std::optional<std::string> unavailable_reason(const GError* error, const Deadline& deadline) {
  if (deadline.expired()) return deadline.timeout_message();
  if (error == nullptr) return std::nullopt;
  if (error->domain == prompt_refused_quark()) return std::string(kPromptRefused);
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return "the default collection is locked";
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return "no Secret Service on the D-Bus session bus (" + text_of(error) + ")";
  }
  // Lost connections, timeouts, refused access, an object without the Secret Service's methods:
  // the service cannot be used at all. Errors the service itself sends back (Failed, InvalidArgs,
  // its own names) are about the operation.
  static constexpr GDBusError kBusFailures[] = {
      G_DBUS_ERROR_NO_REPLY,           G_DBUS_ERROR_TIMEOUT,
      G_DBUS_ERROR_TIMED_OUT,          G_DBUS_ERROR_DISCONNECTED,
      G_DBUS_ERROR_NO_SERVER,          G_DBUS_ERROR_ACCESS_DENIED,
      G_DBUS_ERROR_AUTH_FAILED,        G_DBUS_ERROR_SPAWN_EXEC_FAILED,
      G_DBUS_ERROR_SPAWN_CHILD_EXITED, G_DBUS_ERROR_SPAWN_FAILED,
      G_DBUS_ERROR_UNKNOWN_METHOD,     G_DBUS_ERROR_UNKNOWN_OBJECT,
      G_DBUS_ERROR_UNKNOWN_INTERFACE,  G_DBUS_ERROR_LIMITS_EXCEEDED};
  static constexpr GIOErrorEnum kConnectionFailures[] = {
      G_IO_ERROR_CLOSED,      G_IO_ERROR_CANCELLED,          G_IO_ERROR_TIMED_OUT,
      G_IO_ERROR_NOT_FOUND,   G_IO_ERROR_CONNECTION_REFUSED, G_IO_ERROR_NOT_CONNECTED,
      G_IO_ERROR_BROKEN_PIPE, G_IO_ERROR_CONNECTION_CLOSED,  G_IO_ERROR_PERMISSION_DENIED};
  const bool bus_failure =
      (error->domain == G_DBUS_ERROR &&
       std::ranges::find(kBusFailures, static_cast<GDBusError>(error->code)) !=
           std::end(kBusFailures)) ||
      (error->domain == G_IO_ERROR &&
       std::ranges::find(kConnectionFailures, static_cast<GIOErrorEnum>(error->code)) !=
           std::end(kConnectionFailures));
  if (bus_failure) return "the Secret Service cannot be used: " + text_of(error);
  return std::nullopt;
}

// The reference as D-Bus can carry it, or why not.
std::expected<std::string, SecretStoreError> checked_reference(std::string_view reference) {
  auto invalid = [&](std::string_view why) {
    std::string message(why);
    if (detail::is_valid_utf8(reference) && reference.find('\0') == std::string_view::npos) {
      message += ": ";
      message += reference;
    }
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::InvalidReference, message});
  };
  if (reference.empty()) return invalid("empty reference");
  if (reference.find('\0') != std::string_view::npos) return invalid("reference holds a NUL");
  if (!detail::is_valid_utf8(reference)) return invalid("reference is not valid UTF-8");
  return std::string(reference);
}

}  // namespace

bool built_with_secret_service() noexcept {
  return true;
}

// The connection to the service, made on first use and made again when the service went away
// or another process took its name, so that a restarted daemon (with new session objects) is found.
struct SecretServiceStore::Connection {
  // An unlocked default collection, ready for one operation.
  struct Session {
    SecretService* service;  // borrowed from `service`
    std::string collection;  // its object path
  };

  // The service proxy hears of its name's new owner through signals delivered to the main
  // context that was current when it was made. This one is current during each operation and
  // drained at its start, so those signals neither pile up nor go unheard.
  struct ContextScope {
    explicit ContextScope(GMainContext* context) : context_(context) {
      g_main_context_push_thread_default(context_);
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    ~ContextScope() { g_main_context_pop_thread_default(context_); }

   private:
    GMainContext* context_;
  };

  Connection() : context(g_main_context_new()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    service.reset();
    // Dropping the proxy ended its signal subscriptions; their clean-up runs in this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }

  std::mutex mutex;
  GMainContext* context;
  ObjectPtr<SecretService> service;
  // The unique bus name of the process that answered when `service` was made.
  std::string owner;

  std::expected<Session, SecretStoreError> open(const Deadline& deadline) {
    const bool reused = service != nullptr;
    auto session = open_once(deadline);
    // A daemon that restarted moments ago may not have announced itself yet: try once anew.
    if (!session && reused && !deadline.expired()) {
      service.reset();
      session = open_once(deadline);
    }
    return session;
  }

  std::expected<Session, SecretStoreError> open_once(const Deadline& deadline) {
    auto failed = [&](const GError* error, std::string_view what) {
      service.reset();
      if (auto reason = unavailable_reason(error, deadline)) return unavailable(*reason);
      return unavailable(std::string(what) + ": " + text_of(error));
    };

    ErrorPtr error;
    ObjectPtr<GDBusConnection> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), ErrorSlot(error)));
    if (!bus) {
      service.reset();
      if (deadline.expired()) return std::unexpected(unavailable(deadline.timeout_message()));
      return std::unexpected(unavailable("no D-Bus session bus: " + text_of(error.get())));
    }
    // GLib's shared session connection ends the whole process when the bus goes away; a service
    // must outlive its desktop session's bus, and this store reconnects instead.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (service) {
      CharPtr current(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
      if (g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())) != bus.get() ||
          g_dbus_connection_is_closed(bus.get()) || !current || owner != current.get()) {
        service.reset();
      }
    }

    if (!service) {
      service.reset(secret_service_open_sync(no_prompt_service_type(), nullptr,
                                             SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(),
                                             ErrorSlot(error)));
      if (!service)
        return std::unexpected(failed(error.get(), "the Secret Service cannot be used"));
      CharPtr current(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service.get())));
      owner = current ? current.get() : "";
    }
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), deadline.remaining_ms());

    CharPtr collection(secret_service_read_alias_dbus_path_sync(
        service.get(), "default", deadline.cancellable(), ErrorSlot(error)));
    if (error)
      return std::unexpected(failed(error.get(), "the default collection cannot be found"));
    if (!collection)
      return std::unexpected(unavailable("the Secret Service has no default collection"));

    auto locked = property(collection.get(), kCollectionInterface, "Locked", deadline);
    if (!locked) return std::unexpected(locked.error());
    if (!g_variant_is_of_type(locked->get(), G_VARIANT_TYPE_BOOLEAN)) {
      return std::unexpected(unavailable("the default collection's Locked property is no boolean"));
    }
    if (g_variant_get_boolean(locked->get())) {
      return std::unexpected(unavailable("the default collection is locked"));
    }
    return Session{service.get(), collection.get()};
  }

  // One D-Bus property of an object of the service, read with the operation's time bound.
  std::expected<VariantPtr, SecretStoreError> property(const char* path, const char* interface,
                                                       const char* name, const Deadline& deadline) {
    ErrorPtr error;
    GDBusProxy* proxy = G_DBUS_PROXY(service.get());
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, deadline.remaining_ms(),
        deadline.cancellable(), ErrorSlot(error)));
    if (!reply) {
      auto reason = unavailable_reason(error.get(), deadline);
      service.reset();
      return std::unexpected(unavailable(
          reason.value_or("the Secret Service cannot be read: " + text_of(error.get()))));
    }
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return VariantPtr(value);
  }

  // The object paths of the items in the session's collection that match `reference` (every
  // item of the schema when null). Items the service reports as locked in that collection make
  // the answer `BackendUnavailable`: a locked item is no proof of absence.
  std::expected<std::vector<std::string>, SecretStoreError> find(const Session& session,
                                                                 const std::string* reference,
                                                                 const Deadline& deadline) {
    HashTablePtr attributes = search_attributes(reference);
    ErrorPtr error;
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    const gboolean found = secret_service_search_for_dbus_paths_sync(
        session.service, &schema(), attributes.get(), deadline.cancellable(), &unlocked_raw,
        &locked_raw, ErrorSlot(error));
    StrvPtr unlocked(unlocked_raw);
    StrvPtr locked(locked_raw);
    if (!found) {
      auto reason = unavailable_reason(error.get(), deadline);
      service.reset();
      return std::unexpected(unavailable(
          reason.value_or("the Secret Service cannot be searched: " + text_of(error.get()))));
    }
    const std::string prefix = session.collection + "/";
    auto in_collection = [&](const gchar* path) {
      return std::string_view(path).starts_with(prefix);
    };
    for (gchar** path = locked.get(); path != nullptr && *path != nullptr; ++path) {
      if (in_collection(*path))
        return std::unexpected(unavailable("the default collection is locked"));
    }
    std::vector<std::string> paths;
    for (gchar** path = unlocked.get(); path != nullptr && *path != nullptr; ++path) {
      if (in_collection(*path)) paths.emplace_back(*path);
    }
    return paths;
  }
};

namespace {

// The steps every operation opens with: the connection's lock (one operation at a time on it),
// its main context, the operation's time bound and an unlocked default collection. `operation`
// then runs with the session and the deadline; a failure to get the session is its result.
template <class Connection, class Operation>
auto in_session(Connection& connection, std::chrono::milliseconds timeout, Operation&& operation)
    -> decltype(operation(std::declval<const typename Connection::Session&>(),
                          std::declval<const Deadline&>())) {
  const std::lock_guard lock(connection.mutex);
  const typename Connection::ContextScope scope(connection.context);
  const Deadline deadline(timeout);
  auto session = connection.open(deadline);
  if (!session) return std::unexpected(session.error());
  return operation(*session, deadline);
}

// A write the service did not make: the store cannot be used (and the connection is made anew
// next time), or the service refused this one write.
SecretStoreError write_failure(ObjectPtr<SecretService>& service, const GError* error,
                               const Deadline& deadline, std::string_view what,
                               const std::string& reference) {
  if (auto reason = unavailable_reason(error, deadline)) {
    service.reset();
    return unavailable(*reason);
  }
  return SecretStoreError{
      SecretStoreErrorKind::WriteFailed,
      "the Secret Service did not " + std::string(what) + " " + reference + ": " + text_of(error)};
}

SecretStoreError no_item(const std::string& reference) {
  return SecretStoreError{SecretStoreErrorKind::Missing, "no Secret Service item for " + reference};
}

}  // namespace

SecretServiceStore::SecretServiceStore(SecretServiceOptions options)
    : options_(options), connection_(std::make_unique<Connection>()) {}

SecretServiceStore::~SecretServiceStore() = default;

std::expected<void, SecretStoreError> SecretServiceStore::check() const {
  return in_session(*connection_, options_.timeout,
                    [](const Connection::Session&,
                       const Deadline&) -> std::expected<void, SecretStoreError> { return {}; });
}

std::expected<std::string, SecretStoreError> SecretServiceStore::get(
    std::string_view reference) const {
  auto checked = checked_reference(reference);
  if (!checked) return std::unexpected(checked.error());
  return in_session(
      *connection_, options_.timeout,
      [&](const Connection::Session& session,
          const Deadline& deadline) -> std::expected<std::string, SecretStoreError> {
        auto paths = connection_->find(session, &*checked, deadline);
        if (!paths) return std::unexpected(paths.error());
        if (paths->empty()) return std::unexpected(no_item(*checked));
        ErrorPtr error;
        SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(
            session.service, paths->front().c_str(), deadline.cancellable(), ErrorSlot(error)));
        if (!value) {
          // Deleted between the search and the read: as absent as if the search had not found it.
          if (!error || g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
            return std::unexpected(no_item(*checked));
          }
          auto reason = unavailable_reason(error.get(), deadline);
          connection_->service.reset();
          return std::unexpected(unavailable(reason.value_or(
              "the Secret Service cannot read " + *checked + ": " + text_of(error.get()))));
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
      });
}

std::expected<void, SecretStoreError> SecretServiceStore::set(std::string_view reference,
                                                              std::string_view value) {
  auto checked = checked_reference(reference);
  if (!checked) return std::unexpected(checked.error());
  if (auto problem = new_reference_problem(reference)) {
    return std::unexpected(
        SecretStoreError{SecretStoreErrorKind::InvalidReference, std::string(*problem)});
  }
  return in_session(
      *connection_, options_.timeout,
      [&](const Connection::Session& session,
          const Deadline& deadline) -> std::expected<void, SecretStoreError> {
        HashTablePtr properties(g_hash_table_new_full(
            g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
        g_hash_table_insert(properties.get(),
                            const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(checked->c_str())));
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", kReferenceAttribute.data(), checked->c_str());
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName.data());
        g_hash_table_insert(properties.get(),
                            const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&attributes)));
        // secret_value_new copies into libsecret's locked memory; an empty value needs a valid
        // pointer.
        SecretValuePtr secret(secret_value_new(value.empty() ? "" : value.data(),
                                               static_cast<gssize>(value.size()), kContentType));
        ErrorPtr error;
        CharPtr item(secret_service_create_item_dbus_path_sync(
            session.service, session.collection.c_str(), properties.get(), secret.get(),
            SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), ErrorSlot(error)));
        if (!item) {
          return std::unexpected(
              write_failure(connection_->service, error.get(), deadline, "store", *checked));
        }
        return {};
      });
}

std::expected<std::vector<std::string>, SecretStoreError> SecretServiceStore::list() const {
  return in_session(
      *connection_, options_.timeout,
      [&](const Connection::Session& session,
          const Deadline& deadline) -> std::expected<std::vector<std::string>, SecretStoreError> {
        auto paths = connection_->find(session, nullptr, deadline);
        if (!paths) return std::unexpected(paths.error());
        std::vector<std::string> references;
        for (const std::string& path : *paths) {
          auto attributes =
              connection_->property(path.c_str(), kItemInterface, "Attributes", deadline);
          if (!attributes) return std::unexpected(attributes.error());
          if (!g_variant_is_of_type(attributes->get(), G_VARIANT_TYPE("a{ss}"))) continue;
          const gchar* found = nullptr;
          if (g_variant_lookup(attributes->get(), kReferenceAttribute.data(), "&s", &found)) {
            references.emplace_back(found);
          }
        }
        std::sort(references.begin(), references.end());
        references.erase(std::unique(references.begin(), references.end()), references.end());
        return references;
      });
}

std::expected<void, SecretStoreError> SecretServiceStore::remove(std::string_view reference) {
  auto checked = checked_reference(reference);
  if (!checked) return std::unexpected(checked.error());
  return in_session(
      *connection_, options_.timeout,
      [&](const Connection::Session& session,
          const Deadline& deadline) -> std::expected<void, SecretStoreError> {
        auto paths = connection_->find(session, &*checked, deadline);
        if (!paths) return std::unexpected(paths.error());
        if (paths->empty()) return std::unexpected(no_item(*checked));
        for (const std::string& path : *paths) {
          ErrorPtr error;
          if (!secret_service_delete_item_dbus_path_sync(
                  session.service, path.c_str(), deadline.cancellable(), ErrorSlot(error))) {
            return std::unexpected(
                write_failure(connection_->service, error.get(), deadline, "delete", *checked));
          }
        }
        return {};
      });
}

}  // namespace service::security::secret_service_store
