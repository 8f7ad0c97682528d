#include "client/signin/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <tuple>

#include "client/common/environment.h"
#include "client/shell/gobject_ptr.h"

namespace corvex {
namespace {

constexpr char kUser[] = "refresh-token";
constexpr char kTarget[] = "default";
constexpr char kLocked[] = "钥匙串已锁定";

// The entry's service: "corvex", or OLV_KEYCHAIN_SERVICE, so that a demo
// or a development build keeps its sign-in apart from the installed one's.
std::string service_name() {
  return read_environment("OLV_KEYCHAIN_SERVICE").value_or(RefreshTokenStore::kService);
}

// Items are matched by their attributes alone, not by a schema name, so an
// entry made by other tools with the same attributes is the same entry.
const SecretSchema* schema() {
  static const SecretSchema value = {"org.corvex.RefreshToken",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

using ServicePtr = GObjectPtr<SecretService>;
using CollectionPtr = GObjectPtr<SecretCollection>;

void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
using ItemList = CHandle<GList, free_object_list>;

using ValuePtr = CHandle<SecretValue, secret_value_unref>;

KeychainError unreachable(const GError* error, const char* fallback) {
  return {KeychainError::Kind::kUnreachable, error ? error->message : fallback};
}

// The Secret Service, or why none answers. No session is opened here:
// reading a secret opens one when it needs it.
Result<ServicePtr, KeychainError> connect_service() {
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
  const GErrorPtr error(raw_error);
  if (!service) return unreachable(error.get(), "无法连接钥匙串");
  return service;
}

// Every item with the entry's service and user name, locked ones included.
Result<ItemList, KeychainError> find_items(SecretService* service) {
  const GHashTablePtr attributes(secret_attributes_build(
      schema(), "service", service_name().c_str(), "username", kUser, nullptr));
  GError* raw_error = nullptr;
  ItemList items(secret_service_search_sync(service, schema(), attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, &raw_error));
  const GErrorPtr error(raw_error);
  if (error) return unreachable(error.get(), "钥匙串搜索失败");
  return items;
}

// The item written last. The service counts time in whole seconds, so of
// two items written within one second the one created later counts; a
// service numbers its items in the order made, which the path's length and
// text then follow.
SecretItem* newest(GList* items) {
  SecretItem* best = nullptr;
  auto key = [](SecretItem* item) {
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    const std::string text = path ? path : "";
    return std::make_tuple(secret_item_get_modified(item), secret_item_get_created(item),
                           text.size(), text);
  };
  for (GList* at = items; at; at = at->next) {
    auto* item = SECRET_ITEM(at->data);
    if (!best || key(best) < key(item)) best = item;
  }
  return best;
}

// Whether the collection the service would store into is locked. A store
// that keeps its items out of sight while locked (KeePassXC, KWallet) shows
// no items at all then; this tells that from an empty one.
bool default_collection_locked(SecretService* service) {
  CollectionPtr collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
  return collection && secret_collection_get_locked(collection.get());
}

}  // namespace

Result<std::optional<std::string>, KeychainError> RefreshTokenStore::load() {
  auto service = connect_service();
  if (!service) return service.failure();
  auto items = find_items(service->get());
  if (!items) return items.failure();
  SecretItem* item = newest(items->get());
  if (!item) {
    if (default_collection_locked(service->get()))
      return KeychainError{KeychainError::Kind::kLocked, kLocked};
    return std::optional<std::string>{};
  }
  if (secret_item_get_locked(item)) return KeychainError{KeychainError::Kind::kLocked, kLocked};

  GError* raw_error = nullptr;
  const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw_error);
  const GErrorPtr error(raw_error);
  if (!loaded) {
    // Locked between the search and the read.
    if (secret_item_get_locked(item)) return KeychainError{KeychainError::Kind::kLocked, kLocked};
    return unreachable(error.get(), "读取钥匙串失败");
  }
  const ValuePtr value(secret_item_get_secret(item));
  // Null unless valid UTF-8 text.
  const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
  if (!text) return std::optional<std::string>{};
  return std::optional<std::string>(text);
}

Result<Unit, KeychainError> RefreshTokenStore::store(std::string_view token) {
  auto service = connect_service();
  if (!service) return service.failure();
  auto items = find_items(service->get());
  if (!items) return items.failure();
  const std::string secret(token);
  GError* raw_error = nullptr;
  SecretItem* kept = newest(items->get());
  if (kept) {
    if (secret_item_get_locked(kept)) return KeychainError{KeychainError::Kind::kLocked, kLocked};
    const ValuePtr value(secret_value_new(secret.c_str(), -1, "text/plain"));
    const gboolean stored = secret_item_set_secret_sync(kept, value.get(), nullptr, &raw_error);
    const GErrorPtr error(raw_error);
    if (!stored) return unreachable(error.get(), "钥匙串写入失败");
  } else {
    // Creating an item in a locked collection would bring up the service's
    // password prompt on a thread nobody watches.
    if (default_collection_locked(service->get()))
      return KeychainError{KeychainError::Kind::kLocked, kLocked};
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, (service_name() + " " + kUser).c_str(), secret.c_str(),
        nullptr, &raw_error, "service", service_name().c_str(), "username", kUser, "target",
        kTarget, nullptr);
    const GErrorPtr error(raw_error);
    if (!stored) return unreachable(error.get(), "钥匙串写入失败");
  }
  // The others would only stand beside it, and a later reader (an older
  // version of this client) would find more than one.
  for (GList* at = items->get(); at; at = at->next) {
    if (at->data == kept) continue;
    // A leftover is harmless: this one is newest.
    (void)secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, nullptr);
  }
  return Unit{};
}

void RefreshTokenStore::erase() {
  GError* raw_error = nullptr;
  // Clears every matching item, those other tools made included.
  (void)secret_password_clear_sync(schema(), nullptr, &raw_error, "service", service_name().c_str(),
                                   "username", kUser, nullptr);
  GErrorPtr ignored(raw_error);  // a missing entry or keychain changes nothing
}

namespace {

using UnlockDone = std::function<void(bool unlocked)>;

void on_unlocked(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<UnlockDone> done(static_cast<UnlockDone*>(data));
  GList* unlocked = nullptr;
  GError* raw_error = nullptr;
  const gint count =
      secret_service_unlock_finish(SECRET_SERVICE(source), result, &unlocked, &raw_error);
  const ItemList owned(unlocked);
  const GErrorPtr error(raw_error);  // a dismissed prompt or a vanished service: not unlocked
  try {
    (*done)(count > 0);
  } catch (...) {
    // A C callback: nothing may pass; the waiting flow still sees the change.
  }
}

}  // namespace

void RefreshTokenStore::request_unlock(std::function<void(bool unlocked)> done) {
  auto service = connect_service();
  CollectionPtr collection;
  if (service) {
    collection.reset(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, nullptr));
  }
  if (!collection || !secret_collection_get_locked(collection.get())) {
    done(false);
    return;
  }
  // The list is read before the call returns: a stack entry serves.
  GList objects{collection.get(), nullptr, nullptr};
  secret_service_unlock(service->get(), &objects, nullptr, on_unlocked,
                        new UnlockDone(std::move(done)));
}

}  // namespace corvex
