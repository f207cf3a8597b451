/*
 * Turns a vault into compact JSON and back, seals that JSON as base64 over encrypted bytes, and
 * merges a pulled vault with this machine's data. On the way in, open_blob decodes, decrypts,
 * parses and checks the schema; on the way out, seal_blob runs to_json, encrypts and encodes.
 * Between the two, merge settles one id at a time: the newer updated_at decides who supplies the
 * entry, and the secrets are then settled on times of their own. Entries are held in a canonical
 * form, so that comparing written text is enough to tell whether an upload is due. The merge reads
 * no clock, file or secret store; the caller passes in everything it needs.
 */
#include "src/sync/vault.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/sync/account.h"
#include "src/sync/crypto.h"

namespace vellora::sync::vault {

namespace {

// Stripped in both directions: entry_from_connection drops these before upload, and
// connection_from_entry drops them from whatever arrives. The client secret travels in
// field_secrets instead.
constexpr std::string_view kLocalOnlyFields[] = {"key_bookmark", "auto_mount", "mfa",
                                                 "client_secret"};

// Wipes the values alone; the keys are connection ids or field names.
void wipe_map(SecretMap& m) {
  for (auto& [k, v] : m) wipe(v);
}

// Objects with their keys in byte order, the last of a repeated key kept, at
// every depth: equal values then write equal text.
json::Value canonical(const json::Value& v) {
  if (const auto* obj = v.object()) {
    // The map sorts the keys, and insert_or_assign lets a later value replace an earlier one:
    // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    std::map<std::string, json::Value> sorted;
    for (const auto& m : *obj) sorted.insert_or_assign(m.key, canonical(m.value));
    json::Value::Object out;
    out.reserve(sorted.size());
    for (auto& [k, val] : sorted) out.push_back({k, std::move(val)});
    return json::Value(std::move(out));
  }
  // The order of an array is part of its value, so elements stay in place and only the objects
  // inside them are rearranged.
  if (const auto* arr = v.array()) {
    json::Value::Array out;
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(canonical(e));
    return json::Value(std::move(out));
  }
  return v;
}

void write_string_map(std::string& out, const SecretMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += json::quote(k);
    out += ':';
    // The quoted copy holds the secret in clear, so it is wiped as soon as it is appended. The
    // text in out is the caller's to wipe.
    std::string q = json::quote(v);
    out += q;
    wipe(q);
  }
  out += '}';
}

// The members in connection are written flat, beside the fixed ones and not under a key of their
// own. The map must therefore not hold "deleted" or another fixed name, or the object would repeat
// a key; read_entry keeps to this by routing those names to the struct.
void write_entry(std::string& out, const VaultEntry& e) {
  out += "{\"id\":";
  out += json::quote(e.id);
  out += ",\"updated_at\":";
  out += json::quote(e.updated_at);
  // Left out when empty, which reads back as the same empty string.
  if (!e.secret_updated_at.empty()) {
    out += ",\"secret_updated_at\":";
    out += json::quote(e.secret_updated_at);
  }
  out += e.deleted ? ",\"deleted\":true" : ",\"deleted\":false";
  for (const auto& [k, v] : e.connection) {
    out += ',';
    out += json::quote(k);
    out += ':';
    out += json::write(v);
  }
  out += '}';
}

using json::Read;
using json::Reader;

// A repeated fixed name is an error, while a repeated unknown name keeps its last value.
Read<VaultEntry> read_entry(Reader& r) {
  VaultEntry e;
  // Indexes: 0 id, 1 updated_at, 2 secret_updated_at, 3 deleted.
  bool seen[4] = {false, false, false, false};
  auto once = [&](int k, const std::string& key) -> Read<void> {
    if (seen[k]) return std::unexpected(json::ReadError{"duplicate field `" + key + "`"});
    seen[k] = true;
    return {};
  };
  auto read = r.object("struct VaultEntry", [&](std::string key) -> Read<void> {
    if (key == "id") {
      if (auto d = once(0, key); !d) return d;
      return json::store(r.string(), e.id);
    }
    if (key == "updated_at") {
      if (auto d = once(1, key); !d) return d;
      return json::store(r.string(), e.updated_at);
    }
    if (key == "secret_updated_at") {
      if (auto d = once(2, key); !d) return d;
      return json::store(r.string(), e.secret_updated_at);
    }
    if (key == "deleted") {
      if (auto d = once(3, key); !d) return d;
      return json::store(r.boolean(), e.deleted);
    }
    // Members with no field of their own are stored in canonical form, because same_entry later
    // compares their written text.
    auto v = r.value();
    if (!v) return std::unexpected(v.error());
    e.connection.insert_or_assign(std::move(key), canonical(*v));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Only the id is required. A missing updated_at stays empty, which instant() reads as the epoch,
  // so such an entry counts as the oldest.
  if (!seen[0]) return std::unexpected(json::ReadError{"missing field `id`"});
  return e;
}

// The reading half of the format; to_json writes the same six names by hand. A new member needs a
// row here, a line there and a comparison in same_vault, or a change to it would not cause an
// upload.
constexpr json::Field<Vault> kVaultFields[] = {
    {"schema", false, [](Reader& r, Vault& v) { return json::store(r.u32(), v.schema); }},
    {"updated_at", false,
     [](Reader& r, Vault& v) { return json::store(r.string(), v.updated_at); }},
    {"connections", false,
     [](Reader& r, Vault& v) {
       return r.sequence("a sequence", [&]() -> Read<void> {
         auto e = read_entry(r);
         if (!e) return std::unexpected(e.error());
         v.connections.push_back(std::move(*e));
         return {};
       });
     }},
    {"secrets", false,
     [](Reader& r, Vault& v) { return json::store(json::read_string_map(r), v.secrets); }},
    {"field_secrets", false,
     [](Reader& r, Vault& v) {
       return r.object("a map", [&](std::string key) -> Read<void> {
         auto m = json::read_string_map(r);
         if (!m) return std::unexpected(m.error());
         // A repeated id replaces the earlier map whole; the two are not combined.
         v.field_secrets.insert_or_assign(std::move(key), std::move(*m));
         return {};
       });
     }},
    {"known_hosts", false,
     [](Reader& r, Vault& v) { return json::store(r.string(), v.known_hosts); }},
};

// Bad base64, a failed decryption and JSON that does not parse all give this one error, so the
// user sees the same advice for each.
SyncError unreadable() { return error(code::crypto, kUnreadable); }

}  // namespace

// Declaring a destructor suppresses the implicit moves, which is why the class defaults them
// explicitly. Each copy of a vault wipes its own strings here.
Vault::~Vault() {
  wipe_map(secrets);
  for (auto& [id, m] : field_secrets) wipe_map(m);
}

// --- payload and blob ----------------------------------------------------------

std::string to_json(const Vault& vault) {
  // The result holds every secret in clear, so a caller must wipe it after use, as seal_blob does.
  std::string out = "{\"schema\":" + std::to_string(vault.schema) + ",\"updated_at\":";
  out += json::quote(vault.updated_at);
  out += ",\"connections\":[";
  for (std::size_t i = 0; i < vault.connections.size(); ++i) {
    if (i) out += ',';
    write_entry(out, vault.connections[i]);
  }
  out += "],\"secrets\":";
  write_string_map(out, vault.secrets);
  out += ",\"field_secrets\":{";
  bool first = true;
  for (const auto& [id, m] : vault.field_secrets) {
    if (!first) out += ',';
    first = false;
    out += json::quote(id);
    out += ':';
    write_string_map(out, m);
  }
  out += "},\"known_hosts\":";
  out += json::quote(vault.known_hosts);
  out += '}';
  return out;
}

std::optional<Vault> from_json(std::string_view text) {
  Vault vault;
  auto read = json::read_document(text, false, [&](Reader& r) {
    return json::read_record(r, "struct Vault", kVaultFields, vault, Reader::Form::map);
  });
  // The reader's error is dropped here, and the half-filled vault wipes whatever secrets it had
  // read as it goes out of scope.
  if (!read) return std::nullopt;
  return vault;
}

SyncResult<std::string> seal_blob(const Vault& vault, const Key32& vault_key) {
  std::string text = to_json(vault);
  std::string sealed = crypto::encrypt(vault_key, text);
  // Wiped before the size check, so the early return leaves no plaintext behind.
  wipe(text);
  std::string blob = base64::encode(sealed);
  // The limit applies to the base64 text. Four characters carry three bytes, so 2,097,152
  // characters hold 1,572,864 sealed bytes, 40 more than the JSON limit given in the header.
  if (blob.size() > kMaxBlob) return std::unexpected(error(code::too_large, kTooLarge));
  return blob;
}

SyncResult<Vault> open_blob(const Key32& vault_key, std::string_view blob) {
  // What this side would never send is not taken in either.
  if (blob.size() > kMaxBlob) return std::unexpected(error(code::too_large, kTooLarge));
  auto sealed = base64::decode(blob);
  if (!sealed) return std::unexpected(unreadable());
  // SecretBytes wipes the plaintext on every path.
  auto plain = crypto::decrypt(vault_key, *sealed);
  if (!plain) return std::unexpected(unreadable());
  auto vault = from_json(plain->view());
  if (!vault) return std::unexpected(unreadable());
  // A higher schema must stop here: Merger::run stamps schema 1 on its result, so merging such a
  // vault would upload it marked as the older form.
  if (vault->schema > 1) return std::unexpected(error(code::outdated, kOutdated));
  return std::move(*vault);
}

VaultEntry entry_from_connection(const Connection& c) {
  VaultEntry e;
  e.id = c.id;
  // An unreadable time becomes the epoch, so this entry loses to a remote one with any later time.
  e.updated_at = normalize_time(c.updated_at);
  e.secret_updated_at = c.secret_updated_at;
  // Copying into a std::map puts the fields in key-byte order, the order canonical() gives on
  // reading. Without it, an unchanged connection could look different in same_entry and be
  // uploaded again.
  std::map<std::string, std::string> fields(c.fields.begin(), c.fields.end());
  for (std::string_view k : kLocalOnlyFields) fields.erase(std::string(k));
  json::Value::Object f;
  f.reserve(fields.size());
  for (auto& [k, v] : fields) f.push_back({k, json::Value(v)});
  e.connection.emplace("access_key", json::Value(c.access_key));
  e.connection.emplace("bucket", json::Value(c.bucket));
  e.connection.emplace("endpoint", json::Value(c.endpoint));
  e.connection.emplace("fields", json::Value(std::move(f)));
  e.connection.emplace("name", json::Value(c.name));
  e.connection.emplace("region", json::Value(c.region));
  e.connection.emplace("type", json::Value(std::string(conn_type_name(c.type))));
  return e;
}

// Holds no connection members; updated_at carries the time of the deletion.
VaultEntry tombstone_entry(std::string_view id, std::string_view deleted_at) {
  VaultEntry e;
  e.id = std::string(id);
  e.updated_at = normalize_time(deleted_at);
  e.deleted = true;
  return e;
}

// Gives none both for a deletion and for an entry the connection record rejects. local, when
// present, supplies the values that never travel.
std::optional<Connection> connection_from_entry(const VaultEntry& entry, const Connection* local) {
  if (entry.deleted) return std::nullopt;
  // The entry's members as one object, read with the connection record's
  // own rules.
  json::Value::Object obj;
  obj.reserve(entry.connection.size() + 3);
  for (const auto& [k, v] : entry.connection) {
    // These three are appended below from the struct, so a copy in the map would make the object
    // repeat a key.
    if (k == "id" || k == "updated_at" || k == "secret_updated_at") continue;
    obj.push_back({k, v});
  }
  obj.push_back({"id", json::Value(entry.id)});
  obj.push_back({"updated_at", json::Value(entry.updated_at)});
  obj.push_back({"secret_updated_at", json::Value(entry.secret_updated_at)});
  auto read = Connection::deserialize(json::write(json::Value(std::move(obj))));
  if (!read) return std::nullopt;
  Connection c = std::move(*read);
  for (std::string_view k : kLocalOnlyFields) c.fields.erase(std::string(k));
  if (local) {
    if (auto it = local->fields.find("auto_mount"); it != local->fields.end())
      c.fields["auto_mount"] = it->second;
    // auto_mount above is carried over whatever the entry says, but key_bookmark only while the
    // trimmed key is unchanged. With " /k/a" here and "/k/a" arriving the bookmark stays; with
    // "/k/b" arriving it is dropped.
    const std::string local_key(text::trim(local->field("key")));
    const std::string new_key(text::trim(c.field("key")));
    auto mark = local->fields.find("key_bookmark");
    if (local_key == new_key && mark != local->fields.end()) c.fields["key_bookmark"] = mark->second;
  }
  return c;
}

bool valid_id(std::string_view id) {
  // One to 100 ASCII letters, digits, hyphens or underscores, with "account" refused. In a merge,
  // remote entries that fail this pass through to the vault untouched, and local connections that
  // fail it are not uploaded.
  if (id.empty() || id.size() > 100 || id == "account") return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

// Readable text is kept as written, offset included, so one instant can have several spellings:
// 01:00:00+01:00 and 00:00:00Z on the same day. Order must therefore be judged through instant(),
// not by comparing strings.
std::string normalize_time(std::string_view text) {
  if (util::parse_rfc3339(text)) return std::string(text);
  return std::string(kEpoch);
}

util::SystemTime instant(std::string_view text) {
  return util::parse_rfc3339(text).value_or(util::SystemTime{});
}

// --- merge ------------------------------------------------------------------------

std::string merge_known_hosts(std::string_view first, std::string_view second) {
  // "a \nb\n" with "b\nc" gives "a\nb\nc\n". The first argument sets the order, and an empty
  // second one makes this a plain clean-up, which same_vault relies on.
  std::string out;
  std::unordered_set<std::string_view> seen;
  // Views into the two arguments, which outlive the call.
  for (std::string_view text : {first, second}) {
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      // Without a line feed, lf is npos and substr takes the rest; text then becomes empty, which
      // ends the loop after an unterminated last line.
      std::string_view line = text.substr(0, lf);
      text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
      // Trimming before the lookup makes a line ending in CR LF equal to the same line ending in
      // LF.
      line = text::trim_end(line);
      if (line.empty() || !seen.insert(line).second) continue;
      out += line;
      out += '\n';
    }
  }
  return out;
}

namespace {

using Instant = util::SystemTime;

// An edit to the connection also counts as an edit to its secret: updated at 10:00 with a secret
// time of 09:00 gives 10:00. An empty secret time reads as the epoch and leaves updated_at to
// decide.
Instant secret_time(std::string_view updated_at, std::string_view secret_updated_at) {
  return std::max(instant(updated_at), instant(secret_updated_at));
}

bool same_entry(const VaultEntry& a, const VaultEntry& b) {
  if (a.id != b.id || a.updated_at != b.updated_at || a.secret_updated_at != b.secret_updated_at ||
      a.deleted != b.deleted || a.connection.size() != b.connection.size())
    return false;
  // The sizes are equal by now, so both iterators reach the end together.
  for (auto ia = a.connection.begin(), ib = b.connection.begin(); ia != a.connection.end();
       ++ia, ++ib) {
    if (ia->first != ib->first || json::write(ia->second) != json::write(ib->second)) return false;
  }
  return true;
}

void sort_entries(std::vector<VaultEntry>& entries) {
  // Stable, so entries that share an id keep their relative order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VaultEntry& a, const VaultEntry& b) { return a.id < b.id; });
}

// The order-free form that decides whether the server is behind.
bool same_vault(const Vault& remote, const Vault& result) {
  // The updated_at texts match unless one was restamped, because run() copies the remote's time
  // and stamps a new one only after this check. Host lines are compared cleaned up, so blank lines
  // or trailing spaces alone cause no upload.
  if (remote.schema != result.schema || remote.updated_at != result.updated_at ||
      remote.connections.size() != result.connections.size() || remote.secrets != result.secrets ||
      remote.field_secrets != result.field_secrets ||
      merge_known_hosts(remote.known_hosts, "") != merge_known_hosts(result.known_hosts, ""))
    return false;
  std::vector<const VaultEntry*> a, b;
  for (const auto& e : remote.connections) a.push_back(&e);
  for (const auto& e : result.connections) b.push_back(&e);
  auto by_id = [](const VaultEntry* x, const VaultEntry* y) { return x->id < y->id; };
  std::stable_sort(a.begin(), a.end(), by_id);
  std::stable_sort(b.begin(), b.end(), by_id);
  // Equal list sizes were checked above, so i is valid for both.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_entry(*a[i], *b[i])) return false;
  return true;
}

// Only the field secrets this version keeps here count as a local change:
// others stay in the vault for the version that knows them.
FieldSecrets kept_here(const FieldSecrets& all) {
  FieldSecrets out;
  for (const auto& [id, m] : all) {
    // An id without a client secret gets no entry at all, so its other keys do not register as a
    // difference.
    auto it = m.find(std::string(kClientSecret));
    if (it != m.end()) out[id].emplace(it->first, it->second);
  }
  return out;
}

// Serves one run, which moves the result out, and refers to its arguments, so they must outlive
// it. A removed connection leaves an empty slot in slots_ and nothing shifts, which keeps the
// stored indexes valid throughout.
class Merger {
 public:
  // With no remote vault, remote_ points at empty_, so lookups need no null test. That address
  // also tells "no vault yet" from a vault that happens to be empty.
  Merger(const LocalSyncData& local, const std::optional<Vault>& remote, Instant now)
      : local_(local), remote_(remote ? &*remote : &empty_), now_(now),
        cutoff_(now - std::chrono::seconds(kTombstoneMaxAgeSeconds)) {}

  MergeResult run() {
    Vault& v = out_.vault;
    v.schema = 1;
    v.updated_at = remote_->updated_at;
    // The vault keeps the remote order and this machine keeps its own, so neither side is
    // rewritten just because the lines are ordered differently.
    v.known_hosts = merge_known_hosts(remote_->known_hosts, local_.known_hosts);
    LocalSyncData& l = out_.local;
    l = local_;
    l.known_hosts = merge_known_hosts(local_.known_hosts, remote_->known_hosts);
    slots_.assign(l.connections.begin(), l.connections.end());

    // Indexes, each built once.
    for (std::size_t i = 0; i < local_.connections.size(); ++i)
      if (!local_index_.try_emplace(local_.connections[i].id, i).second)
        duplicated_.insert(local_.connections[i].id);
    // Slots start as the local list, so the indexes match at first; they part as connections are
    // removed or added.
    result_index_ = local_index_;
    for (std::size_t i = 0; i < remote_->connections.size(); ++i) {
      const VaultEntry& e = remote_->connections[i];
      if (valid_id(e.id)) {
        // Of repeated valid ids the last one counts and the others drop out of the result. Entries
        // with invalid ids are carried over as they are and never become local connections.
        remote_index_.insert_or_assign(e.id, i);
      } else {
        v.connections.push_back(e);
      }
    }

    // The views point into local_ and remote_, which stay unchanged during the merge. Each valid
    // id is queued once, local connections first, so newly received ones are appended in the
    // vault's order.
    std::vector<std::string_view> order;
    std::unordered_set<std::string_view> queued;
    auto queue = [&](std::string_view id) {
      if (valid_id(id) && queued.insert(id).second) order.push_back(id);
    };
    for (const auto& c : local_.connections) queue(c.id);
    for (const auto& e : remote_->connections) queue(e.id);
    for (const auto& [id, t] : local_.tombstones) queue(id);

    for (std::string_view id : order) decide(std::string(id));

    // Expiry comes after the decisions, so an old tombstone still takes part in settling its id
    // before it is dropped.
    for (auto it = l.tombstones.begin(); it != l.tombstones.end();) {
      it = fresh(instant(it->second)) ? std::next(it) : l.tombstones.erase(it);
    }
    l.connections.clear();
    for (auto& c : slots_)
      if (c) l.connections.push_back(std::move(*c));
    sort_entries(v.connections);

    out_.changed = local_.connections != l.connections || local_.secrets != l.secrets ||
                   kept_here(local_.field_secrets) != kept_here(l.field_secrets) ||
                   local_.tombstones != l.tombstones || local_.known_hosts != l.known_hosts;
    // An absent vault is pushed even if there is nothing in it. The comparison must precede the
    // new timestamp, which would otherwise make every merge look like a change.
    out_.push = remote_ == &empty_ || !same_vault(*remote_, v);
    if (out_.push) v.updated_at = now_rfc3339(now_);
    return std::move(out_);
  }

 private:
  // The boundary is inclusive: a deletion exactly 90 days old is kept, one a second older is not.
  bool fresh(Instant t) const { return t >= cutoff_; }

  const Connection* local_connection(const std::string& id) const {
    auto it = local_index_.find(id);
    return it == local_index_.end() ? nullptr : &local_.connections[it->second];
  }
  // Null for a removed connection too. The pointer is into slots_, so it is good only until
  // apply_live appends another slot.
  std::optional<Connection>* result_connection(const std::string& id) {
    auto it = result_index_.find(id);
    if (it == result_index_.end() || !slots_[it->second]) return nullptr;
    return &slots_[it->second];
  }
  const std::string* remote_secret(const std::string& id) const {
    auto it = remote_->secrets.find(id);
    return it == remote_->secrets.end() ? nullptr : &it->second;
  }
  const SecretMap* remote_fields(const std::string& id) const {
    auto it = remote_->field_secrets.find(id);
    return it == remote_->field_secrets.end() ? nullptr : &it->second;
  }
  const SecretMap* local_fields(const std::string& id) const {
    auto it = local_.field_secrets.find(id);
    return it == local_.field_secrets.end() ? nullptr : &it->second;
  }

  // Returns an index because a later append may move the entries.
  std::size_t push_entry(VaultEntry e) {
    out_.vault.connections.push_back(std::move(e));
    return out_.vault.connections.size() - 1;
  }
  void push_tombstone(const std::string& id, const std::string& at) {
    if (fresh(instant(at))) push_entry(tombstone_entry(id, at));
  }
  // Live entries are copied at any age; deletions are copied only while fresh, so expired ones
  // leave the vault.
  void copy_remote(const VaultEntry& e, bool only_if_fresh) {
    if (!only_if_fresh || fresh(instant(e.updated_at))) push_entry(e);
  }

  // The later updated_at wins. On a tie a deletion beats a live connection, whichever side it is
  // on, and between two live ones the remote entry is kept. The entry must be appended before
  // resolve or apply_live runs, since both write to it.
  void decide(const std::string& id) {
    const Connection* lc = local_connection(id);
    // Looked up only without a live connection, so a leftover tombstone cannot delete a connection
    // that exists here.
    const std::string* lt = nullptr;
    if (!lc) {
      auto it = local_.tombstones.find(id);
      if (it != local_.tombstones.end()) lt = &it->second;
    }
    const VaultEntry* re = nullptr;
    if (auto it = remote_index_.find(id); it != remote_index_.end())
      re = &remote_->connections[it->second];

    if (!re) {
      if (lc) {
        const std::size_t at = push_entry(entry_from_connection(*lc));
        // With no remote entry to compete, a null remote makes resolve take the local secrets.
        resolve(id, lc, nullptr, at);
      } else if (lt) {
        push_tombstone(id, *lt);
      }
      return;
    }
    const Instant r = instant(re->updated_at);
    if (!lc && !lt) {
      copy_remote(*re, re->deleted);
      if (re->deleted) {
        apply_deletion(id, *re);
      } else {
        apply_live(id, *re, lc);
      }
      return;
    }
    const Instant l = instant(lc ? lc->updated_at : *lt);
    if (lc && !re->deleted) {
      // With local at 10:05 and remote at 10:00 the local entry goes up, yet resolve still gets
      // the remote one, because its secret may be the newer.
      if (l > r) {
        const std::size_t at = push_entry(entry_from_connection(*lc));
        resolve(id, lc, re, at);
      } else if (l < r) {
        copy_remote(*re, false);
        apply_live(id, *re, lc);
      } else {
        // The local connection is left as it is; only the secrets remain to be settled.
        const std::size_t at = push_entry(*re);
        resolve(id, lc, re, at);
      }
    } else if (lc) {  // remote deleted
      // An edit made after the remote deletion brings the connection back.
      if (l > r) {
        const std::size_t at = push_entry(entry_from_connection(*lc));
        resolve(id, lc, nullptr, at);
      } else {
        copy_remote(*re, true);
        apply_deletion(id, *re);
      }
    } else if (!re->deleted) {  // local tombstone, remote live
      if (l >= r) {
        push_tombstone(id, *lt);
      } else {
        copy_remote(*re, false);
        apply_live(id, *re, nullptr);
      }
    } else {  // two deletions
      // The later deletion time survives on both sides; when they are equal this machine already
      // has it, and only the vault copy is needed.
      if (l > r) {
        push_tombstone(id, *lt);
      } else if (l < r) {
        copy_remote(*re, true);
        apply_deletion(id, *re);
      } else {
        copy_remote(*re, true);
      }
    }
  }

  // The caller must have just appended re to the vault, because resolve is pointed at the last
  // entry.
  void apply_live(const std::string& id, const VaultEntry& re, const Connection* lc) {
    std::optional<Connection>* slot = result_connection(id);
    auto built = connection_from_entry(re, slot ? &**slot : nullptr);
    Vault& v = out_.vault;
    if (!built) {
      // An entry that can't be read as a connection changes nothing here, but its secrets are
      // carried along with it so that an upload does not lose them.
      if (const std::string* s = remote_secret(id)) v.secrets[id] = *s;
      if (const SecretMap* f = remote_fields(id); f && !f->empty()) v.field_secrets[id] = *f;
      return;
    }
    if (slot) {
      *slot = std::move(*built);
    } else {
      // The size before the append is the new slot's index.
      result_index_[id] = slots_.size();
      slots_.push_back(std::move(*built));
    }
    // The connection is live again, so its older deletion record must go.
    out_.local.tombstones.erase(id);
    resolve(id, lc, &re, v.connections.size() - 1);
  }

  void apply_deletion(const std::string& id, const VaultEntry& re) {
    if (std::optional<Connection>* slot = result_connection(id)) {
      slot->reset();
      // A later duplicate of the id, if any, becomes the first one.
      result_index_.erase(id);
      // The slot was emptied first, so this search can't find it again; the set spares the scan
      // when the id was unique.
      if (duplicated_.contains(id)) {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
          if (slots_[i] && slots_[i]->id == id) {
            result_index_[id] = i;
            break;
          }
        }
      }
      out_.removed.push_back(id);
    }
    LocalSyncData& l = out_.local;
    if (auto it = l.secrets.find(id); it != l.secrets.end()) {
      wipe(it->second);
      l.secrets.erase(it);
    }
    l.field_secrets.erase(id);
    l.unreadable_secrets.erase(id);
    // Recorded even if the deletion has expired; run() drops stale ones at the end.
    l.tombstones[id] = normalize_time(re.updated_at);
  }

  // remote: the live remote entry, or null when there is none (or it is a
  // deletion). at: the vault entry just appended for the id.
  void resolve(const std::string& id, const Connection* lc, const VaultEntry* remote,
               std::size_t at) {
    Vault& v = out_.vault;
    LocalSyncData& l = out_.local;
    // Stays empty when there is no local connection.
    std::optional<Instant> ls;
    if (lc) ls = secret_time(lc->updated_at, lc->secret_updated_at);
    const Instant rs = remote ? secret_time(remote->updated_at, remote->secret_updated_at) : Instant{};
    // Three outcomes: a local secret time of 12:00 against 11:00 is a local win, the reverse a
    // remote win, and equal times neither. A null remote always means a local win, so callers may
    // pass it only with a non-null lc, which that branch dereferences.
    const bool local_wins = !remote || (ls && *ls > rs);
    const bool remote_wins = !local_wins && (!ls || rs > *ls);

    const std::string* rsecret = remote_secret(id);
    const SecretMap* rfields = remote_fields(id);
    // Sets the winner's secret time on both the vault entry and the resulting connection, so the
    // two copies agree.
    auto set_secret_time = [&](const std::string& t) {
      v.connections[at].secret_updated_at = t;
      if (std::optional<Connection>* slot = result_connection(id)) (*slot)->secret_updated_at = t;
    };

    if (local_wins) {
      // A secret that is plainly absent here is left out of the vault, so its removal spreads. One
      // that merely could not be read keeps the vault's copy.
      if (auto it = local_.secrets.find(id); it != local_.secrets.end()) {
        v.secrets[id] = it->second;
      } else if (local_.unreadable_secrets.contains(id) && rsecret) {
        v.secrets[id] = *rsecret;
      }
      // Local keys go in first and try_emplace never overrides them. A client secret found only in
      // the vault is not restored, so removing it here takes effect there.
      SecretMap fields;
      if (const SecretMap* lf = local_fields(id)) fields = *lf;
      // Keys a later version keeps stay in the vault for it.
      if (rfields)
        for (const auto& [k, val] : *rfields)
          if (k != kClientSecret) fields.try_emplace(k, val);
      if (!fields.empty()) v.field_secrets[id] = std::move(fields);
      set_secret_time(lc->secret_updated_at);
    } else if (remote_wins) {
      if (rsecret) {
        v.secrets[id] = *rsecret;
        l.secrets[id] = *rsecret;
        // The stored value is about to be replaced by a readable one.
        l.unreadable_secrets.erase(id);
      }
      if (rfields && !rfields->empty()) {
        v.field_secrets[id] = *rfields;
        l.field_secrets[id] = *rfields;
      }
      set_secret_time(remote->secret_updated_at);
    } else {
      // On a tie the vault's value stands and the local one only fills a gap, so matching data
      // causes no upload.
      if (rsecret) {
        v.secrets[id] = *rsecret;
      } else if (auto it = local_.secrets.find(id); it != local_.secrets.end()) {
        v.secrets[id] = it->second;
      }
      const SecretMap* lf = local_fields(id);
      if (rfields) {
        if (!rfields->empty()) v.field_secrets[id] = *rfields;
      } else if (lf && !lf->empty()) {
        v.field_secrets[id] = *lf;
      }
      // Equal secret times: both sides hold the same secret, so one that is
      // missing here (a store write that never happened, an item removed by
      // hand) is filled from the vault.
      if (rsecret && !local_.secrets.contains(id) && !local_.unreadable_secrets.contains(id))
        l.secrets[id] = *rsecret;
      if (rfields) {
        auto cs = rfields->find(std::string(kClientSecret));
        // An empty value is skipped because apply_job does not gather empty client secrets;
        // storing one would show up as a change on each sync.
        if (cs != rfields->end() && !cs->second.empty() &&
            !(lf && lf->contains(std::string(kClientSecret))))
          l.field_secrets[id][cs->first] = cs->second;
      }
    }
  }

  const LocalSyncData& local_;
  const Vault empty_{};
  const Vault* remote_;
  Instant now_;
  Instant cutoff_;
  MergeResult out_;
  std::vector<std::optional<Connection>> slots_;  // the result's list; removed ones empty
  std::unordered_map<std::string, std::size_t> local_index_;   // first local connection
  std::unordered_map<std::string, std::size_t> result_index_;  // first result slot
  std::unordered_map<std::string, std::size_t> remote_index_;  // last valid remote entry
  std::unordered_set<std::string> duplicated_;  // ids the local list holds more than once
};

}  // namespace

MergeResult merge(const LocalSyncData& local, const std::optional<Vault>& remote,
                  util::SystemTime now) {
  return Merger(local, remote, now).run();
}

}  // namespace vellora::sync::vault
