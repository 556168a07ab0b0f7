/*
 * Reads, adds and lists keychain items through libsecret's blocking calls and turns failures into
 * KeychainStatus numbers. read, add and listAccounts first go through connect(), which opens the
 * connection kept in service_ on first use, then search with a table built by attributes(). A read
 * tries the unlocked object paths first and falls back to readLocked(), which works on item
 * proxies and may prompt. Search results and errors are put into owning wrappers before the errors
 * are examined, so early returns release them.
 */
#include "keychain/secret_service_keychain.h"

#include <memory>

#undef signals  // libsecret's GLib headers use the word as a field name
// The calls by object path (secret-paths.h), which libsecret marks as subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "keychain/keychain_status.h"

namespace lumavine {
namespace {

// Static, so the pointer stays valid for the whole program. SECRET_SCHEMA_DONT_MATCH_NAME makes
// searches compare attributes only, so an item stored under another schema name is found too. The
// nullptr name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema kSchemaDefinition = {
        SecretServiceKeychain::kSchema,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{SecretServiceKeychain::kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {SecretServiceKeychain::kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {SecretServiceKeychain::kDescriptionAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &kSchemaDefinition;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct PathsFree {
    void operator()(gchar** paths) const { g_strfreev(paths); }
};
using PathsPtr = std::unique_ptr<gchar*, PathsFree>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The items a search found, released together.
class ItemList {
public:
    // Takes over the list and one reference per item; a null list is simply an empty result.
    // Pointers taken from it are borrowed and end with it.
    explicit ItemList(GList* items) : items_(items) {}
    ~ItemList() { g_list_free_full(items_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    GList* get() const { return items_; }

private:
    GList* items_;
};

// With a null account the table holds just the service attribute and so matches every item of the
// service. The table frees its keys and values with g_free, hence a g_strdup for each string put
// in, here and by callers that add more.
TablePtr attributes(const std::string* account) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup(SecretServiceKeychain::kServiceAttribute),
                        g_strdup(SecretServiceKeychain::kService));
    if (account) {
        g_hash_table_insert(table.get(), g_strdup(SecretServiceKeychain::kAccountAttribute),
                            g_strdup(account->c_str()));
    }
    return table;
}

}  // namespace

SecretServiceKeychain::~SecretServiceKeychain() {
    if (service_) g_object_unref(service_);
}

std::int32_t SecretServiceKeychain::statusOf(const GError* error) {
    if (!error) return KeychainStatus::kSuccess;
    // Codes are numbered separately within each GError domain, so the domain is settled before a
    // code is compared. For example, G_DBUS_ERROR_NAME_HAS_NO_OWNER ends as kNoKeychain (-25294)
    // and G_DBUS_ERROR_ACCESS_DENIED as kAuthorisationFailed (-25293).
    if (error->domain == G_IO_ERROR) {
        if (error->code == G_IO_ERROR_CANCELLED) return KeychainStatus::kUserCancelled;
        if (error->code == G_IO_ERROR_TIMED_OUT) return KeychainStatus::kNotAvailable;
        // The session bus cannot be reached (no address, no socket, refused).
        return KeychainStatus::kNoKeychain;
    }
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED:
                return KeychainStatus::kInteractionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT:
                return KeychainStatus::kItemNotFound;
            case SECRET_ERROR_ALREADY_EXISTS:
                return KeychainStatus::kDuplicateItem;
            default:
                return KeychainStatus::kNotAvailable;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return KeychainStatus::kNoKeychain;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED:
                return KeychainStatus::kAuthorisationFailed;
            default:
                return KeychainStatus::kNotAvailable;
        }
    }
    return KeychainStatus::kNotAvailable;
}

// service_ is set only after a successful open, so a failed connect leaves it null and the next
// call tries again. The other methods use service_ without a check and rely on this having
// returned kSuccess.
std::int32_t SecretServiceKeychain::connect() {
    if (service_) return KeychainStatus::kSuccess;
    GError* raw = nullptr;
    // A connection of this object's own (not libsecret's shared one), with the session that
    // carries secrets: a provider that restarts in between is met afresh by the next object.
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (error || !service) {
        if (service) g_object_unref(service);
        return error ? statusOf(error.get()) : KeychainStatus::kNotAvailable;
    }
    service_ = service;
    return KeychainStatus::kSuccess;
}

std::int32_t SecretServiceKeychain::read(const std::string& account, Interaction interaction,
                                         SecretBuffer& value) {
    // Emptied before anything can fail, so a failed read does not leave an earlier key in value.
    value.wipe();
    if (std::int32_t status = connect()) return status;
    // An unlocked item is read by its object path, without an item proxy per item found: two calls
    // on the bus (SearchItems, GetSecret), as libsecret's own lookup makes, where item proxies
    // would add a property load and signal subscriptions for each item.
    GError* raw = nullptr;
    TablePtr query = attributes(&account);
    gchar** rawUnlocked = nullptr;
    gchar** rawLocked = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(
        service_, schema(), query.get(), nullptr, &rawUnlocked, &rawLocked, &raw);
    const PathsPtr unlocked(rawUnlocked);
    const PathsPtr locked(rawLocked);
    ErrorPtr error(raw);
    if (error) return statusOf(error.get());
    if (!searched) return KeychainStatus::kNotAvailable;
    // Prefer an unlocked item should the account exist twice (written by another program).
    if (unlocked && unlocked.get()[0]) {
        // raw is still null here, as GLib requires of an error slot, because a set error has
        // returned above. Only the first unlocked path is tried.
        ValuePtr secret(secret_service_get_secret_for_dbus_path_sync(service_, unlocked.get()[0],
                                                                     nullptr, &raw));
        ErrorPtr loadError(raw);
        if (loadError) return statusOf(loadError.get());
        // Gone (or locked) between the search and the read: read it again the long way.
        if (secret) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret.get(), &length);
            // The length comes from libsecret, not from a terminator, so zero bytes inside a key
            // survive. The bytes are copied before secret gives up its reference.
            value = SecretBuffer(bytes, length);
            return KeychainStatus::kSuccess;
        }
    } else if (!locked || !locked.get()[0]) {
        return KeychainStatus::kItemNotFound;
    }
    // Reached when only locked paths were found, or when the secret of an unlocked one came back
    // null without an error.
    return readLocked(account, interaction, value);
}

// Searches again instead of using the paths read() found, since those may be stale by now. Needs
// an open service_, which read() has ensured.
std::int32_t SecretServiceKeychain::readLocked(const std::string& account, Interaction interaction,
                                               SecretBuffer& value) {
    const bool mayPrompt = interaction == Interaction::Allowed;
    // SECRET_SEARCH_ALL returns every match, not just one, so the loop below can choose an
    // unlocked duplicate. SECRET_SEARCH_UNLOCK is what may raise the prompt, so Interaction::Never
    // leaves it out.
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (mayPrompt ? SECRET_SEARCH_UNLOCK : SECRET_SEARCH_NONE));
    GError* raw = nullptr;
    TablePtr query = attributes(&account);
    ItemList found(
        secret_service_search_sync(service_, schema(), query.get(), flags, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return statusOf(error.get());
    if (!found.get()) return KeychainStatus::kItemNotFound;
    SecretItem* item = nullptr;
    for (GList* l = found.get(); l; l = l->next) {
        auto* candidate = static_cast<SecretItem*>(l->data);
        // The first item is kept unless it is locked and a later one is not: locked, unlocked,
        // unlocked picks the second. item is borrowed from found and holds no reference of its
        // own.
        if (!item || (secret_item_get_locked(item) && !secret_item_get_locked(candidate))) {
            item = candidate;
        }
    }
    // Still locked after the search asked to unlock it: the user dismissed the prompt (or the
    // provider could not show one).
    if (secret_item_get_locked(item)) {
        return mayPrompt ? KeychainStatus::kUserCancelled : KeychainStatus::kInteractionNotAllowed;
    }
    // The search did not ask for secrets, so the value must be loaded before
    // secret_item_get_secret can return it.
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
        ErrorPtr loadError(raw);
        return loadError ? statusOf(loadError.get()) : KeychainStatus::kNotAvailable;
    }
    ValuePtr secret(secret_item_get_secret(item));
    if (!secret) return KeychainStatus::kMalformedData;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    value = SecretBuffer(bytes, length);
    return KeychainStatus::kSuccess;
}

std::int32_t SecretServiceKeychain::add(const Item& item) {
    if (std::int32_t status = connect()) return status;
    GError* raw = nullptr;
    TablePtr query = attributes(&item.account);
    // SECRET_SEARCH_NONE returns at most one match, which is enough to prove a duplicate, and a
    // locked one counts without being unlocked.
    ItemList found(secret_service_search_sync(service_, schema(), query.get(), SECRET_SEARCH_NONE,
                                              nullptr, &raw));
    ErrorPtr searchError(raw);
    if (searchError) return statusOf(searchError.get());
    if (found.get()) return KeychainStatus::kDuplicateItem;

    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr aliasError(raw);
    if (aliasError) return statusOf(aliasError.get());
    // No default collection: creating one would ask the user for a password.
    if (!collection) return KeychainStatus::kNoKeychain;
    // Creating an item in a locked collection could bring up an unlock prompt, and add must work
    // without interaction.
    if (secret_collection_get_locked(collection.get())) {
        return KeychainStatus::kInteractionNotAllowed;
    }

    // The description goes into the stored attributes but not into the search above, so an item
    // that differs only there is still a duplicate.
    TablePtr fields = attributes(&item.account);
    if (!item.description.empty()) {
        g_hash_table_insert(fields.get(), g_strdup(kDescriptionAttribute),
                            g_strdup(item.description.c_str()));
    }
    // The size is passed explicitly because a negative length would make libsecret stop at the
    // first zero byte and cut a binary value short.
    ValuePtr secret(secret_value_new(reinterpret_cast<const gchar*>(item.value.data()),
                                     static_cast<gssize>(item.value.size()),
                                     "application/octet-stream"));
    ObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), schema(), fields.get(),
                                                          item.label.c_str(), secret.get(),
                                                          SECRET_ITEM_CREATE_NONE, nullptr, &raw));
    ErrorPtr createError(raw);
    if (createError) return statusOf(createError.get());
    return created ? KeychainStatus::kSuccess : KeychainStatus::kNotAvailable;
}

std::int32_t SecretServiceKeychain::listAccounts(std::vector<std::string>& accounts) {
    accounts.clear();
    if (std::int32_t status = connect()) return status;
    GError* raw = nullptr;
    TablePtr query = attributes(nullptr);
    // Neither unlocks nor loads secrets: the Secret Service gives out the attributes of locked
    // items too, so their accounts are listed without a prompt. No match leaves the list empty
    // with kSuccess.
    ItemList found(secret_service_search_sync(service_, schema(), query.get(), SECRET_SEARCH_ALL,
                                              nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return statusOf(error.get());
    for (GList* l = found.get(); l; l = l->next) {
        TablePtr fields(secret_item_get_attributes(static_cast<SecretItem*>(l->data)));
        const auto* account =
            static_cast<const char*>(g_hash_table_lookup(fields.get(), kAccountAttribute));
        // One item without an account fails the whole listing, and the names gathered so far stay
        // in accounts, so callers must go by the status.
        if (!account) return KeychainStatus::kMalformedData;
        accounts.emplace_back(account);
    }
    return KeychainStatus::kSuccess;
}

}  // namespace lumavine
