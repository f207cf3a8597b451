/*
 * Maps provider kinds to their names and connections to and from JSON. The kind's number is its
 * index in kConnTypeNames, which the name lookups and the JSON reader rely on. Reading is driven
 * by the table kFields: json::read_record matches members against it and its functions fill a
 * Connection, both for a whole document and for a record inside a larger one. Writing goes through
 * to_json(), whose member names must stay in step with that table.
 */
#include "src/config/connection.h"

#include <algorithm>
#include <nlohmann/json.hpp>


namespace vellora {

// There is no range check, so t must be one of the enumerators; a new one needs its name at the
// same index.
std::string_view conn_type_name(ConnType t) { return kConnTypeNames[static_cast<std::size_t>(t)]; }

std::string unknown_variant_error(std::string_view name) {
  return json::unknown_variant(name, kConnTypeNames);
}

// The index of the match becomes the enumerator: "sftp" stands at index 10, which is
// ConnType::Sftp.
std::expected<ConnType, std::string> conn_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kConnTypeNames.size(); ++i)
    if (kConnTypeNames[i] == name) return static_cast<ConnType>(i);
  return std::unexpected(unknown_variant_error(name));
}

bool is_oauth_kind(ConnType t) {
  return t == ConnType::Dropbox || t == ConnType::Onedrive || t == ConnType::GoogleDrive ||
         t == ConnType::Box;
}

std::vector<std::string> functional_types() {
  return {kConnTypeNames.begin(), kConnTypeNames.end()};
}

// An absent key and a key with an empty value look alike here; use fields directly where that
// matters.
std::string Connection::field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

std::string Connection::serialize() const { return to_json().dump(); }

// ordered_json keeps members in the order they are assigned, so the order of these lines is the
// order in the file.
nlohmann::ordered_json Connection::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["type"] = std::string(conn_type_name(type));
  j["endpoint"] = endpoint;
  j["region"] = region;
  j["access_key"] = access_key;
  j["bucket"] = bucket;
  // The map has no order of its own; sorted keys keep the files stable.
  std::vector<std::pair<std::string, std::string>> sorted(fields.begin(), fields.end());
  std::sort(sorted.begin(), sorted.end());
  auto f = nlohmann::ordered_json::object();
  for (auto& [k, v] : sorted) f[k] = v;
  j["fields"] = std::move(f);
  // Leaving out an empty time loses nothing, as the reader treats it as optional and leaves the
  // string empty.
  if (!updated_at.empty()) j["updated_at"] = updated_at;
  if (!secret_updated_at.empty()) j["secret_updated_at"] = secret_updated_at;
  return j;
}

namespace {

using json::Read;
using json::Reader;

// The record's fields; the first four must be present (and come first in the
// array form).
constexpr json::Field<Connection> kFields[] = {
    {"id", true, [](Reader& r, Connection& c) { return json::store(r.string(), c.id); }},
    {"name", true, [](Reader& r, Connection& c) { return json::store(r.string(), c.name); }},
    {"type", true,
     [](Reader& r, Connection& c) -> Read<void> {
       // Yields an index into the names it was given, which is why the cast below is enough.
       auto t = r.unit_variant(kConnTypeNames);
       if (!t) return std::unexpected(t.error());
       c.type = static_cast<ConnType>(*t);
       return {};
     }},
    {"endpoint", true, [](Reader& r, Connection& c) { return json::store(r.string(), c.endpoint); }},
    {"region", false, [](Reader& r, Connection& c) { return json::store(r.string(), c.region); }},
    {"access_key", false,
     [](Reader& r, Connection& c) { return json::store(r.string(), c.access_key); }},
    {"bucket", false, [](Reader& r, Connection& c) { return json::store(r.string(), c.bucket); }},
    {"fields", false,
     [](Reader& r, Connection& c) -> Read<void> {
       auto m = json::read_string_map(r);
       if (!m) return std::unexpected(m.error());
       c.fields = {m->begin(), m->end()};
       return {};
     }},
    {"updated_at", false,
     [](Reader& r, Connection& c) { return json::store(r.string(), c.updated_at); }},
    {"secret_updated_at", false,
     [](Reader& r, Connection& c) { return json::store(r.string(), c.secret_updated_at); }},
};

}  // namespace

Read<Connection> Connection::read(Reader& r) {
  // Optional members that are absent keep the defaults of the struct, such as "/" for the bucket
  // and an empty region.
  Connection c;
  if (auto read = json::read_record(r, "struct Connection", kFields, c); !read)
    return std::unexpected(read.error());
  return c;
}

std::expected<Connection, std::string> Connection::deserialize(std::string_view text,
                                                               bool with_position) {
  Connection c;
  // The lambda reads one record and stores it in c; c is returned only if the document as a whole
  // was read without error.
  auto done = json::read_document(text, with_position,
                                  [&](Reader& r) { return json::store(Connection::read(r), c); });
  if (!done) return std::unexpected(done.error());
  return c;
}

}  // namespace vellora
