/*
 * Reads, writes and removes a secret in the desktop Secret Service through libsecret, with each
 * entry picked out by its service and account attributes. Every operation opens the service
 * afresh, and only when a session bus can be found. Each runs under a Deadline whose watcher
 * thread cancels the blocking libsecret calls once the time limit passes. ErrorText and Attributes
 * free their GLib objects on every return. A missing bus or service gives no_credential_store, a
 * libsecret error gives a "credential store: " message, and a missing entry reads as none.
 */
#include "account/secret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const SecretSchema* token_schema() {
  // A function-local static, so the schema is built once and its pointer stays valid for the
  // program's life.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.orvane.desktop.SignIn";
    // Entries are found by service and account alone, as other tools see them.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels the call in flight when it outlives its time limit.
class Deadline {
 public:
  // The watcher waits until done_ is set or the limit passes. Only in the second case does it
  // cancel, and a libsecret call still using the cancellable then returns with a cancelled error.
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // done_ is set under the mutex, and the wait checks its predicate, so a watcher that has not
  // begun waiting still sees it. join finishes before the cancellable is released.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

struct ErrorText {
  GError* error = nullptr;
  ~ErrorText() {
    if (error) g_error_free(error);
  }
  // Uses libsecret's message when one was set, else a plain "failed".
  std::string store_text() const { return std::string("credential store: ") + (error ? error->message : "failed"); }
};

// Owns the attribute table that selects an entry by service and account, and releases it when the
// operation returns.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(token_schema(), "service", service.c_str(), "account", account.c_str(),
                                      nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

// Without a session bus address GLib would start a bus of its own that outlives
// the program: there is no store then.
bool has_session_bus(const EnvLookup& env) {
  // A set, non-empty DBUS_SESSION_BUS_ADDRESS is enough. Otherwise $XDG_RUNTIME_DIR/bus must exist
  // and be a socket.
  if (std::optional<std::string> address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  std::optional<std::string> runtime = env("XDG_RUNTIME_DIR");
  struct stat info {};
  return runtime && !runtime->empty() && ::stat((*runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The service with an open session, or none when nothing answers on the bus.
SecretService* open_service(const EnvLookup& env, GCancellable* cancellable) {
  if (!has_session_bus(env)) return nullptr;
  GError* error = nullptr;
  // The error detail is dropped, so any failure to reach the service reads as no store. The caller
  // releases the returned service with g_object_unref.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (error) g_error_free(error);
  return service;
}

}  // namespace

SecretServiceStore::SecretServiceStore(EnvLookup env, std::chrono::milliseconds time_limit)
    : env_(std::move(env)), time_limit_(time_limit) {}

Result<std::optional<std::string>> SecretServiceStore::read(const std::string& service, const std::string& account) {
  Deadline deadline(time_limit_);
  SecretService* store = open_service(env_, deadline.cancellable());
  if (!store) return Error{no_credential_store};
  ErrorText failure;
  Attributes attributes(service, account);
  SecretValue* value =
      secret_service_lookup_sync(store, token_schema(), attributes.table, deadline.cancellable(), &failure.error);
  g_object_unref(store);
  if (failure.error) return Error{failure.store_text()};
  // A lookup that matches nothing returns null without setting an error, which reads as an empty
  // optional rather than a failure.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copied with its length before the value is released, so bytes after a zero byte are kept.
  std::string secret(bytes, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Status SecretServiceStore::write(const std::string& service, const std::string& account, const std::string& label,
                                 const std::string& secret) {
  Deadline deadline(time_limit_);
  SecretService* store = open_service(env_, deadline.cancellable());
  if (!store) return Error{no_credential_store};
  ErrorText failure;
  Attributes attributes(service, account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  // Stores into the default collection. An item whose attributes already match is updated instead
  // of duplicated.
  secret_service_store_sync(store, token_schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                            deadline.cancellable(), &failure.error);
  secret_value_unref(value);
  g_object_unref(store);
  if (failure.error) return Error{failure.store_text()};
  return ok_status();
}

Status SecretServiceStore::remove(const std::string& service, const std::string& account) {
  Deadline deadline(time_limit_);
  SecretService* store = open_service(env_, deadline.cancellable());
  if (!store) return Error{no_credential_store};
  ErrorText failure;
  Attributes attributes(service, account);
  // Only a set error counts as failure, so clearing an entry that does not exist succeeds.
  secret_service_clear_sync(store, token_schema(), attributes.table, deadline.cancellable(), &failure.error);
  g_object_unref(store);
  if (failure.error) return Error{failure.store_text()};
  return ok_status();
}
