// The Secret Service through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>

#include "internal/platform/secretservice/item_data.h"
#include "internal/platform/secretservice/keyring.h"

namespace quarrix::platform::secretservice {

namespace {

// unique_ptr does not call its deleter on null, so an ErrorPtr made after a successful call is
// harmless.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
// Frees the list nodes and drops the reference held on each item.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Items are matched by service and account alone, like generic passwords:
// an item made by another tool under the same pair is the same secret.
const SecretSchema* Schema() {
  // Built once, on first use, and kept for the life of the program, so the returned pointer stays
  // valid.
  static const SecretSchema schema = [] {
    SecretSchema s;
    // Zeroing leaves the name after the last attribute null, which is how libsecret finds the end
    // of the list.
    std::memset(&s, 0, sizeof s);
    s.name = "com.sorvane.quarrix.Password";
    // Leaves the schema name out of searches; without this flag, items stored under another schema
    // name would not be found.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Copies the message into the new error, so the GError may be freed afterwards.
base::Error FromGError(std::string_view what, const GError* e) {
  return base::Error(base::Sprintf("%s: %s", what, e != nullptr ? e->message : "unknown error"));
}

// The attribute table borrows the strings, which outlive every call below.
class Attributes {
 public:
  // Copies both views because the table needs NUL-terminated strings, which a string_view does not
  // promise. The strings are declared before the table, so they exist when it is filled and are
  // destroyed after it. The object has to stay where it is, as the table points into its members.
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table was created without destroy functions and never frees or changes a key; the cast
    // only satisfies its signature.
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* Get() const { return table_.get(); }

 private:
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, HashUnref> table_;
};

base::Result<ObjectPtr<SecretService>> Connect() {
  GError* raw = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  // Takes ownership at once so that each return path frees the error, while raw remains readable
  // until then. The other calls below follow the same pattern.
  ErrorPtr err(raw);
  // The tag lets callers recognise ErrUnavailable while the message keeps the cause.
  if (svc == nullptr) return FromGError(ErrUnavailable.Message(), raw).Tagged(ErrUnavailable);
  return ObjectPtr<SecretService>(svc);
}

// Each operation connects, builds the attribute table and makes its calls, testing the reported
// error before the result. That order matters because libsecret returns null or false both for a
// failure and for nothing found.
class SystemKeyringImpl final : public Keyring {
 public:
  base::Result<std::string> Lookup(std::string_view service, std::string_view account) override {
    auto svc = TRY(Connect());
    Attributes attrs(service, account);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_lookup_sync(svc.get(), Schema(), attrs.Get(), nullptr, &raw));
    ErrorPtr err(raw);
    if (raw != nullptr) return FromGError("look up keyring item", raw);
    // No value and no error means that nothing matched.
    if (!value) return ErrNotFound;
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    // The view points into value, which is still alive here; the decoder returns a string of its
    // own.
    return DecodeItemData(std::string_view(data, len));
  }

  base::Status Store(std::string_view service, std::string_view account,
                     std::string_view text) override {
    auto svc = TRY(Connect());
    Attributes attrs(service, account);
    GError* raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr err(raw);
    if (raw != nullptr) return FromGError("open default keyring", raw);
    if (!collection) return base::Error("the secret service has no default keyring");
    // Refuses a known duplicate before anything is written. It cannot rule out a writer that comes
    // in between this count and the creation, hence the second count below.
    if (TRY(Count(svc.get(), attrs)) > 0) return ErrExists;

    std::string data = EncodeItemData(text);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    // The label is what keyring programs display; matching goes by the attributes.
    std::string label = base::Sprintf("%s %s", service, account);
    // Creating never replaces an item here; a second item with the same
    // attributes is what a concurrent writer would leave instead.
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), Schema(), attrs.Get(),
                                                       label.c_str(), value.get(),
                                                       SECRET_ITEM_CREATE_NONE, nullptr, &raw));
    // raw is still null when the creation call receives it, as GLib requires, because an earlier
    // error would have returned already.
    err.reset(raw);
    if (raw != nullptr) return FromGError("create keyring item", raw);
    if (!item) return base::Error("create keyring item: no item returned");

    // The Secret Service has no create-if-absent: when another writer added
    // the same secret meanwhile, withdraw ours so that one value stays.
    auto count = Count(svc.get(), attrs);
    // A count of 1 means that ours is the only match. With 2, say, another writer got in after the
    // first count, and the call goes on to withdraw its item.
    if (count && *count == 1) return base::Ok();
    // The outcome is ignored, so the caller gets the reason for the withdrawal and not an error
    // from the cleanup.
    secret_item_delete_sync(item.get(), nullptr, nullptr);
    if (!count) return count.error();
    return ErrExists;
  }

  base::Status Delete(std::string_view service, std::string_view account) override {
    auto svc = TRY(Connect());
    Attributes attrs(service, account);
    GError* raw = nullptr;
    // Clears matching items, not a particular one. False without an error means nothing was
    // removed.
    gboolean removed = secret_service_clear_sync(svc.get(), Schema(), attrs.Get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (raw != nullptr) return FromGError("delete keyring item", raw);
    if (!removed) return ErrNotFound;
    return base::Ok();
  }

 private:
  // Counts the items under the pair for both checks in Store.
  static base::Result<size_t> Count(SecretService* svc, const Attributes& attrs) {
    GError* raw = nullptr;
    std::unique_ptr<GList, ItemListFree> items(
        secret_service_search_sync(svc, Schema(), attrs.Get(), SECRET_SEARCH_ALL, nullptr, &raw));
    ErrorPtr err(raw);
    if (raw != nullptr) return FromGError("search keyring", raw);
    // An empty result is a null list, whose length is 0.
    return static_cast<size_t>(g_list_length(items.get()));
  }
};

}  // namespace

// Makes no contact with the bus; an unreachable service shows only when an operation is called.
std::shared_ptr<Keyring> SystemKeyring() { return std::make_shared<SystemKeyringImpl>(); }

}  // namespace quarrix::platform::secretservice
