/*
 * Seals small secrets with AES-256-GCM under a random key that is kept in the user's Secret
 * Service. Sealing looks up an existing key, creates and stores one when there is none, and writes
 * the key's ID into the blob's header; unsealing reads that ID back and asks for exactly that key.
 * The key is fetched anew for each call and wiped when its holder goes, so the Protector itself
 * keeps just the service connection. Trouble with the service or a damaged record, a missing key,
 * a malformed blob and a failed decryption come back as different errors.
 */
#include "platform/dataprotect/dataprotect.hpp"

#include <libsecret/secret.h>

#include <array>
#include <cstring>
#include <string_view>

#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::dataprotect {
namespace {

// Layout: magic, version, key ID, nonce, then AES-256-GCM ciphertext and tag.
// Everything before the ciphertext is authenticated as associated data.
constexpr std::string_view kMagic = "EKVS";
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyIdSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 4 + 1 + 16 + 12 = 33 bytes: the key ID sits at 5 to 20 and the nonce at 21 to 32. With the tag,
// the smallest blob, an empty secret, is 49 bytes.
constexpr size_t kHeaderSize = kMagic.size() + 1 + kKeyIdSize + kNonceSize;
constexpr std::string_view kRecordPrefix = "v1:";

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    // Value-initialised so that the entry after the last attribute has a null name, which is how
    // libsecret finds the end of the list.
    SecretSchema s{};
    s.name = "org.kestrowin.DataProtection";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"role", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The table owns and frees its strings, hence the duplicates. Leaving key-id out makes the search
// match a key with any ID.
TablePtr attributes(std::string_view key_id) {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("application"), g_strdup("kestrowin"));
  g_hash_table_insert(t, g_strdup("role"), g_strdup("seal-key"));
  if (!key_id.empty()) {
    g_hash_table_insert(t, g_strdup("key-id"), g_strndup(key_id.data(), key_id.size()));
  }
  return TablePtr(t);
}

// Takes null for failures that come without a GError, such as a bus name nobody owns.
base::Error unavailable(GError* e) {
  return ErrUnavailable.With(e != nullptr ? e->message : "no Secret Service answered");
}

// Handed round by unique_ptr, so passing a key on copies no key bytes and the destructor wipes the
// one place they are held.
struct Key {
  std::array<uint8_t, kKeyIdSize> id{};
  std::array<uint8_t, kKeySize> key{};
  ~Key() {
    crypto::Cleanse(id.data(), id.size());
    crypto::Cleanse(key.data(), key.size());
  }
};

// The stored record is text ("v1:" + hex ID + hex key) so that keyring tools
// show it as an opaque password rather than as binary.
Result<std::unique_ptr<Key>> parseRecord(SecretValue* value) {
  gsize n = 0;
  const gchar* text = secret_value_get(value, &n);
  std::string_view record(text, n);
  // 3 + 2 * (16 + 32) = 99 characters. With the length fixed here, the splits below, 32 digits of
  // ID and 64 of key, cannot run out of range.
  if (record.size() != kRecordPrefix.size() + 2 * (kKeyIdSize + kKeySize) ||
      record.substr(0, kRecordPrefix.size()) != kRecordPrefix) {
    return base::Fail(ErrUnavailable.With("the keyring holds a damaged sealing key"));
  }
  auto key = std::make_unique<Key>();
  record.remove_prefix(kRecordPrefix.size());
  if (!encoding::HexDecodeInto(record.substr(0, 2 * kKeyIdSize), key->id) ||
      !encoding::HexDecodeInto(record.substr(2 * kKeyIdSize), key->key)) {
    return base::Fail(ErrUnavailable.With("the keyring holds a damaged sealing key"));
  }
  return key;
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

// The old bytes are wiped before the new ones replace them, or they would be released uncleared.
// Without the self-check, assigning an object to itself would erase it.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

// Cleanse must come before clear, which sets the size to zero but does not overwrite the memory.
void SecretBytes::Wipe() {
  crypto::Cleanse(bytes_);
  bytes_.clear();
}

struct Protector::Impl {
  SecretService* service = nullptr;

  ~Impl() {
    if (service != nullptr) g_object_unref(service);
  }

  // A proxy can exist although no process owns its bus name, so having a service object does not
  // prove that a keyring is there.
  Status checkOwner() const {
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    if (owner == nullptr) return base::Fail(unavailable(nullptr));
    g_free(owner);
    return base::Ok();
  }

  // An empty key_id finds any of the user's keys.
  Result<std::unique_ptr<Key>> lookup(std::string_view key_id) {
    EKV_CHECK(checkOwner());
    TablePtr attrs = attributes(key_id);
    GError* err = nullptr;
    ValuePtr value(secret_service_lookup_sync(service, keySchema(), attrs.get(), nullptr, &err));
    if (err != nullptr) {
      ErrorPtr owned(err);
      return base::Fail(unavailable(err));
    }
    // No error and no value means no such key. That is a success holding null: Seal answers it by
    // creating a key, Unseal with ErrKeyMissing.
    if (!value) return std::unique_ptr<Key>();
    return parseRecord(value.get());
  }

  Result<std::unique_ptr<Key>> create() {
    auto key = std::make_unique<Key>();
    EKV_CHECK(crypto::RandomBytes(key->id));
    EKV_CHECK(crypto::RandomBytes(key->key));
    std::string id_hex = encoding::HexEncode(key->id);
    std::string record(kRecordPrefix);
    encoding::AppendHex(record, key->id);
    encoding::AppendHex(record, key->key);
    ValuePtr value(
        secret_value_new(record.data(), static_cast<gssize>(record.size()), "text/plain"));
    // The SecretValue holds its own copy by now, so the text form of the key can be overwritten.
    crypto::Cleanse(record.data(), record.size());
    TablePtr attrs = attributes(id_hex);
    GError* err = nullptr;
    gboolean ok =
        secret_service_store_sync(service, keySchema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  "Kestrowin sealing key", value.get(), nullptr, &err);
    ErrorPtr owned(err);
    // The key is returned only once it is stored; a secret sealed under an unsaved key could never
    // be opened again.
    if (!ok) return base::Fail(unavailable(err));
    return key;
  }
};

Protector::Protector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Protector::~Protector() = default;

Result<std::unique_ptr<Protector>> Protector::Open() {
  auto impl = std::make_unique<Impl>();
  GError* err = nullptr;
  impl->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  ErrorPtr owned(err);
  if (impl->service == nullptr) return base::Fail(unavailable(err));
  EKV_CHECK(impl->checkOwner());
  return std::unique_ptr<Protector>(new Protector(std::move(impl)));
}

Result<Bytes> Protector::Seal(ByteView secret) {
  if (secret.size() > kMaxSecret) return base::Fail(ErrTooLarge);
  std::unique_ptr<Key> key;
  {
    // Lookup and creation share one lock. Otherwise two callers of this Protector could both find
    // nothing and each store a key.
    std::lock_guard lock(create_mu_);
    key = EKV_TRY(impl_->lookup({}));
    if (!key) key = EKV_TRY(impl_->create());
  }
  Bytes out;
  out.reserve(kHeaderSize + secret.size() + kTagSize);
  base::Append(out, base::AsBytes(kMagic));
  out.push_back(kVersion);
  base::Append(out, key->id);
  // Adds the 12 nonce bytes, which the next line fills with fresh random ones; repeating a nonce
  // under the same key would break GCM.
  out.resize(kHeaderSize);
  EKV_CHECK(crypto::RandomBytes(base::MutableByteView(out).subspan(kHeaderSize - kNonceSize)));
  // A view into out, so out must not grow until AesGcmSeal has read it.
  ByteView header(out.data(), kHeaderSize);
  ByteView nonce = header.subspan(kHeaderSize - kNonceSize);
  Bytes sealed = EKV_TRY(crypto::AesGcmSeal(key->key, nonce, secret, header));
  base::Append(out, sealed);
  return out;
}

Result<SecretBytes> Protector::Unseal(ByteView sealed) {
  // The length test comes first because the magic and version checks read the leading bytes.
  if (sealed.size() < kHeaderSize + kTagSize ||
      base::AsText(sealed.first(kMagic.size())) != kMagic || sealed[kMagic.size()] != kVersion) {
    return base::Fail(ErrMalformed);
  }
  if (sealed.size() > kHeaderSize + kMaxSecret + kTagSize) return base::Fail(ErrMalformed);
  ByteView header = sealed.first(kHeaderSize);
  // The ID is used before anything is authenticated, since it names the key that does the
  // authenticating. A changed ID finds no key, or a key under which the tag fails.
  ByteView id = header.subspan(kMagic.size() + 1, kKeyIdSize);
  std::unique_ptr<Key> key = EKV_TRY(impl_->lookup(encoding::HexEncode(id)));
  if (!key) return base::Fail(ErrKeyMissing);
  auto plain = crypto::AesGcmOpen(key->key, header.subspan(kHeaderSize - kNonceSize),
                                  sealed.subspan(kHeaderSize), header);
  if (!plain) return base::Fail(ErrDoesNotOpen);
  return SecretBytes(std::move(*plain));
}

}  // namespace ekv::dataprotect
