#include "client/signin/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace corvex {
namespace {

constexpr char kService[] = "corvex";
constexpr char kUser[] = "refresh-token";
constexpr char kTarget[] = "default";
constexpr char kLabel[] = "corvex refresh-token";

// Items are matched by their attributes alone, not by a schema name, so an
// entry made by other tools with the same attributes is the same entry.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "org.corvex.RefreshToken",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

}  // namespace

std::optional<std::string> RefreshTokenStore::load() {
  GError* raw_error = nullptr;
  // SECRET_SEARCH_ALL so that a second matching item is seen and refused
  // rather than one of them picked at random. No unlock: a locked keychain
  // counts as no token, and start-up never waits on a password prompt.
  ItemList items(secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &raw_error,
                                             "service", kService, "username", kUser, nullptr));
  ErrorPtr error(raw_error);
  if (error || !items || items->next) return std::nullopt;

  auto* item = SECRET_RETRIEVABLE(items->data);
  raw_error = nullptr;
  ValuePtr value(secret_retrievable_retrieve_secret_sync(item, nullptr, &raw_error));
  error.reset(raw_error);
  if (error || !value) return std::nullopt;
  const gchar* text = secret_value_get_text(value.get());  // null unless valid UTF-8 text
  if (!text) return std::nullopt;
  return std::string(text);
}

Status RefreshTokenStore::store(std::string_view token) {
  const std::string secret(token);
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret.c_str(), nullptr, &raw_error, "service",
      kService, "username", kUser, "target", kTarget, nullptr);
  ErrorPtr error(raw_error);
  if (!stored) return Error{error ? error->message : "钥匙串写入失败"};
  return ok_status();
}

void RefreshTokenStore::erase() {
  GError* raw_error = nullptr;
  (void)secret_password_clear_sync(schema(), nullptr, &raw_error, "service", kService, "username",
                                   kUser, nullptr);
  ErrorPtr ignored(raw_error);  // a missing entry or keychain changes nothing
}

}  // namespace corvex
