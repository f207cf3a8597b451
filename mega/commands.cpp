/*
 * Turns commands into the JSON text of a batch, and JSON answers and event batches back into typed
 * values. For reading, a record is described by a list of Field entries whose readers write
 * through references into the record being filled, and read_record walks the JSON and runs them.
 * An answer does not say what it is, so parse_responses takes the request along and picks the
 * record by its type; events carry their own tag. Reading stops at the first bad value and hands
 * the error up, except that parse_event_batch then tries a second form.
 */
#include "mega/commands.h"

#include <functional>
#include <limits>
#include <type_traits>

namespace vellora::mega {

namespace {

using json::Value;
using Read = std::function<Result<void>(const Value&)>;

Error reading(std::string message) { return Error::json(std::move(message)); }

// For a value of the wrong JSON type; a number of the right type but outside its range is reported
// by read_int as an invalid value instead.
Error invalid_type(const Value& v, std::string_view expected) {
  return reading("invalid type: " + json::found(v) + ", expected " + std::string(expected));
}

// ---- scalar readers ----

template <class T>
Result<T> read_int(const Value& v, std::string_view name) {
  const json::Value::Number* n = v.number();
  // A number with neither whole nor negative set counts as the wrong type, not as a value out of
  // range.
  if (!n || (!n->whole && !n->negative)) return std::unexpected(invalid_type(v, name));
  // A negative number needs only the lower bound checked: for an i8, -128 passes and -129 does
  // not. With an unsigned T this branch is empty, so the number falls through to the error at the
  // end.
  if (n->negative) {
    if constexpr (std::is_signed_v<T>) {
      if (*n->negative >= std::numeric_limits<T>::min()) return static_cast<T>(*n->negative);
    }
  } else if (*n->whole <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    // The bound was compared in 64 bits before this cast, so 200 for an i8 is refused rather than
    // wrapped to -56.
    return static_cast<T>(*n->whole);
  }
  return std::unexpected(reading("invalid value: " + json::found(v) + ", expected " + std::string(name)));
}

Result<std::string> read_text(const Value& v) {
  if (!v.string()) return std::unexpected(invalid_type(v, "a string"));
  return *v.string();
}

// A JSON null gives an empty optional. Any other value must satisfy `read`, so a wrong type is an
// error and is not quietly treated as absent.
template <class T, class F>
Result<std::optional<T>> read_optional(const Value& v, F read) {
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

Result<NodeKind> read_kind(const Value& v) {
  auto n = read_int<std::uint8_t>(v, "u8");
  if (!n) return std::unexpected(n.error());
  // Numbers 5 to 255 become Unknown, so a node of a new kind does not fail the list it stands in.
  // 256 or a negative number is still an error, from read_int.
  return *n <= 4 ? static_cast<NodeKind>(*n) : NodeKind::Unknown;
}

// All or nothing: the first item that cannot be read fails the whole list, and the items read
// before it are dropped. An empty array gives an empty list.
template <class T, class F>
Result<std::vector<T>> read_list(const Value& v, F read) {
  const Value::Array* items = v.array();
  if (!items) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto r = read(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- record reader ----

enum class Presence { Required, Optional, Default };

// One field of a record. Presence matters only when the input leaves the field out: an object may
// omit Optional and Default fields, which then keep the value the record started with, while an
// array may end early only before Default ones. The reader refers to a slot in the record, so a
// Field must not outlive it.
struct Field {
  std::string_view key;
  Presence presence;
  Read read;
};

// Joins a value reader to the place its result goes. The slot is captured by reference and `read`
// by copy; the slot is written only when the read succeeds, so a failed one leaves it as it was.
template <class T, class F>
Read into(T& slot, F read) {
  return [&slot, read](const Value& v) -> Result<void> {
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
}

Read text(std::string& slot) { return into(slot, read_text); }
// Takes a string or null. Whether the key may be missing is not decided here but by the Presence
// next to it in the Field.
Read opt_text(std::optional<std::string>& slot) {
  return into(slot, [](const Value& v) { return read_optional<std::string>(v, read_text); });
}
// The reader keeps `name` as a view for its error messages, so the characters must outlive it; the
// wrappers below pass string literals.
template <class T>
Read integer(T& slot, std::string_view name) {
  return into(slot, [name](const Value& v) { return read_int<T>(v, name); });
}
Read i32(std::int32_t& slot) { return integer(slot, "i32"); }
Read i64(std::int64_t& slot) { return integer(slot, "i64"); }
Read u64(std::uint64_t& slot) { return integer(slot, "u64"); }

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// A record from an object (keys matched exactly, repeats refused, unknown keys
// skipped) or from an array (the fields in declared order).
Result<void> read_record(const Value& v, std::string_view name, const std::vector<Field>& fields) {
  const std::string struct_name = "struct " + std::string(name);
  if (const Value::Object* members = v.object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : *members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key) ++i;
      // Unknown keys leave before the repeat check, so only a repeated known key is refused.
      if (i == fields.size()) continue;
      if (seen[i]) return std::unexpected(reading("duplicate field `" + key + "`"));
      seen[i] = true;
      if (auto r = fields[i].read(value); !r) return r;
    }
    // Members may come in any order, so missing fields can be told only after the last one. The
    // error names the first missing field in declared order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required)
        return std::unexpected(reading("missing field `" + std::string(fields[i].key) + "`"));
    }
    return {};
  }
  if (const Value::Array* items = v.array()) {
    const std::size_t n = items->size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // In an array a field is known by its position alone. Optional fields are needed here as
      // well, as null if need be: one element for FileS gives "invalid length 1, expected struct
      // FileS with 2 elements".
      if (i >= n) {
        if (fields[i].presence == Presence::Default) continue;
        return std::unexpected(reading("invalid length " + std::to_string(n) + ", expected " +
                                       struct_name + " with " + elements(fields.size())));
      }
      if (auto r = fields[i].read((*items)[i]); !r) return r;
    }
    // Surplus elements are an error, unlike surplus members of an object, since without a key
    // nothing tells what they mean.
    if (n > fields.size())
      return std::unexpected(
          reading("invalid length " + std::to_string(n) + ", expected fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type(v, struct_name));
}

// Fills and returns one record, starting from the values in `out`; a field missing from the input
// keeps them. `name` is used only in error messages.
template <class T>
Result<T> record(const Value& v, std::string_view name, T out, const std::function<std::vector<Field>(T&)>& fields_of) {
  // The fields refer into this very `out`, so it has to stay in place until read_record is done;
  // only then is it handed back.
  auto fields = fields_of(out);
  if (auto r = read_record(v, name, fields); !r) return std::unexpected(r.error());
  return out;
}

// The records without fields: any object, or an empty array.
template <class T>
Result<T> fieldless(const Value& v, std::string_view name) {
  // The members are not looked at, so an object with unexpected content is accepted too.
  if (v.object()) return T{};
  if (const Value::Array* items = v.array()) {
    if (items->empty()) return T{};
    return std::unexpected(reading("invalid length " + std::to_string(items->size()) +
                                   ", expected fewer elements in array"));
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(name)));
}

using P = Presence;

// The order of the entries is also the order of the array form, so a field put in the middle
// shifts the ones behind it for such input. An object is not affected.
Result<FileNode> file_node(const Value& v) {
  return record<FileNode>(v, "FileNode", {}, [](FileNode& n) {
    return std::vector<Field>{
        {"t", P::Required, into(n.t, read_kind)},
        {"a", P::Required, text(n.a)},
        {"fa", P::Optional, opt_text(n.fa)},
        {"h", P::Required, text(n.h)},
        {"p", P::Required, text(n.p)},
        {"ts", P::Required, i64(n.ts)},
        {"u", P::Required, text(n.u)},
        {"k", P::Optional, opt_text(n.k)},
        {"su", P::Optional, opt_text(n.su)},
        {"sk", P::Optional, opt_text(n.sk)},
        {"s", P::Optional,
         into(n.s, [](const Value& x) {
           // Three outcomes: a missing key or null leaves n.s empty, a number that fits u64 fills
           // it, and a negative number or a string fails the node and with it the list around it.
           return read_optional<std::uint64_t>(x, [](const Value& y) { return read_int<std::uint64_t>(y, "u64"); });
         })},
    };
  });
}

// A missing key or null leaves the slot empty, while [] gives a list without items, so callers can
// tell the two apart.
template <class T, class F>
Read opt_list(std::optional<std::vector<T>>& slot, F read) {
  return into(slot, [read](const Value& v) {
    return read_optional<std::vector<T>>(v, [read](const Value& x) { return read_list<T>(x, read); });
  });
}

Result<FileMetadata> file_metadata(const Value& v) {
  return record<FileMetadata>(v, "FileMetadata", {}, [](FileMetadata& m) {
    return std::vector<Field>{{"h", P::Required, text(m.h)}, {"ha", P::Required, text(m.ha)},
                              {"k", P::Required, text(m.k)}};
  });
}
Result<FileS> file_s(const Value& v) {
  return record<FileS>(v, "FileS", {}, [](FileS& m) {
    return std::vector<Field>{{"h", P::Required, text(m.h)}, {"u", P::Required, text(m.u)}};
  });
}
Result<FileUser> file_user(const Value& v) {
  return record<FileUser>(v, "FileUser", {}, [](FileUser& m) {
    return std::vector<Field>{{"u", P::Required, text(m.u)}, {"c", P::Required, i32(m.c)},
                              {"m", P::Required, text(m.m)}};
  });
}
// `current` and `alive` have to be JSON numbers; a true or false in their place is refused as an
// invalid type.
Result<SessionInfo> session_info(const Value& v) {
  return record<SessionInfo>(v, "SessionInfo", {}, [](SessionInfo& s) {
    return std::vector<Field>{
        {"timestamp", P::Required, i64(s.timestamp)}, {"mru", P::Required, i64(s.mru)},
        {"user_agent", P::Required, text(s.user_agent)}, {"ip", P::Required, text(s.ip)},
        {"country", P::Required, text(s.country)}, {"current", P::Required, i32(s.current)},
        {"id", P::Required, text(s.id)}, {"alive", P::Required, i32(s.alive)}};
  });
}

// Does not use read_record, because the keys besides "v" and "av" are not known beforehand and
// have to be collected instead of skipped. For the same reason there is no array form.
Result<UserAttributesResponse> user_attributes(const Value& v) {
  const Value::Object* members = v.object();
  if (!members) return std::unexpected(invalid_type(v, "struct UserAttributesResponse"));
  UserAttributesResponse out;
  bool has_v = false, has_av = false;
  for (const auto& [key, value] : *members) {
    if (key == "v" || key == "av") {
      // A reference to the flag of the key at hand, so one piece of code checks and sets either of
      // them.
      bool& seen = key == "v" ? has_v : has_av;
      if (seen) return std::unexpected(reading("duplicate field `" + key + "`"));
      seen = true;
      auto t = read_text(value);
      if (!t) return std::unexpected(t.error());
      (key == "v" ? out.v : out.av) = std::move(*t);
    } else {
      // Kept as undecoded JSON, whatever its type. A repeated key overwrites the earlier value,
      // whereas a repeated "v" or "av" is an error.
      out.attributes[key] = value;
    }
  }
  if (!has_v) return std::unexpected(reading("missing field `v`"));
  if (!has_av) return std::unexpected(reading("missing field `av`"));
  return out;
}

// Takes any key, but each value must be a list of u64 numbers; one bad number fails the whole map.
Result<std::map<std::string, std::vector<std::uint64_t>>> quota_map(const Value& v) {
  const Value::Object* members = v.object();
  if (!members) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::vector<std::uint64_t>> out;
  for (const auto& [key, value] : *members) {
    auto list = read_list<std::uint64_t>(value, [](const Value& x) { return read_int<std::uint64_t>(x, "u64"); });
    if (!list) return std::unexpected(list.error());
    out[key] = std::move(*list);  // a repeated key keeps the later list
  }
  return out;
}

// Lifts the result for one record into a Response and passes an error on. The alternative is named
// explicitly as T, so the choice does not hang on which conversions the variant allows.
template <class T, class R>
Result<Response> as_response(R r) {
  if (!r) return std::unexpected(r.error());
  return Response(std::in_place_type<T>, std::move(*r));
}

// Picks the record by the type of the request, at compile time for each alternative. Numbers are
// taken out by parse_responses beforehand, so a plain error code does not end up here as a type
// error.
Result<Response> read_answer(const Request& req, const Value& v) {
  return std::visit(
      [&v](const auto& c) -> Result<Response> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::PreLogin>) {
          return as_response<PreLoginResponse>(record<PreLoginResponse>(v, "PreLoginResponse", {}, [](auto& r) {
            return std::vector<Field>{{"v", P::Required, i32(r.v)}, {"s", P::Optional, opt_text(r.s)}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::Login>) {
          return as_response<LoginResponse>(record<LoginResponse>(v, "LoginResponse", {}, [](auto& r) {
            return std::vector<Field>{{"ach", P::Required, i32(r.ach)},  {"csid", P::Optional, opt_text(r.csid)},
                                      {"k", P::Optional, opt_text(r.k)}, {"sek", P::Optional, opt_text(r.sek)},
                                      {"privk", P::Required, text(r.privk)}, {"u", P::Required, text(r.u)}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::Logout>) {
          return as_response<LogoutResponse>(fieldless<LogoutResponse>(v, "LogoutResponse"));
        } else if constexpr (std::is_same_v<C, cmd::UserInfo>) {
          // firstname and lastname may be missing from an object and then keep their initial
          // value, but null is refused because they are read as plain strings. The Optional fields
          // accept both.
          return as_response<UserInfoResponse>(record<UserInfoResponse>(v, "UserInfoResponse", {}, [](auto& r) {
            return std::vector<Field>{
                {"u", P::Required, text(r.u)},
                {"s", P::Required, i32(r.s)},
                {"email", P::Required, text(r.email)},
                {"firstname", P::Default, text(r.firstname)},
                {"lastname", P::Default, text(r.lastname)},
                {"country", P::Optional, opt_text(r.country)},
                {"birthday", P::Optional, opt_text(r.birthday)},
                {"birthmonth", P::Optional, opt_text(r.birthmonth)},
                {"birthyear", P::Optional, opt_text(r.birthyear)},
                {"name", P::Required, text(r.name)},
                {"k", P::Required, text(r.k)},
                {"c", P::Required, i32(r.c)},
                {"pubk", P::Required, text(r.pubk)},
                {"privk", P::Required, text(r.privk)},
                {"terms", P::Optional, opt_text(r.terms)},
                {"ts", P::Required, text(r.ts)}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::SessionList>) {
          // This answer is itself the list, with no record around it; [] is a valid answer without
          // sessions.
          return as_response<std::vector<SessionInfo>>(read_list<SessionInfo>(v, session_info));
        } else if constexpr (std::is_same_v<C, cmd::KillSessions>) {
          return as_response<KillSessionsResponse>(fieldless<KillSessionsResponse>(v, "KillSessionsResponse"));
        } else if constexpr (std::is_same_v<C, cmd::UserAttributes>) {
          return as_response<UserAttributesResponse>(user_attributes(v));
        } else if constexpr (std::is_same_v<C, cmd::Quota>) {
          return as_response<QuotaResponse>(record<QuotaResponse>(v, "QuotaResponse", {}, [](auto& r) {
            return std::vector<Field>{{"mstrg", P::Required, u64(r.mstrg)},
                                      {"cstrg", P::Required, u64(r.cstrg)},
                                      {"cstrgn", P::Required, into(r.cstrgn, quota_map)}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::FetchNodes>) {
          return as_response<FetchNodesResponse>(record<FetchNodesResponse>(v, "FetchNodesResponse", {}, [](auto& r) {
            return std::vector<Field>{
                {"f", P::Required, into(r.f, [](const Value& x) { return read_list<FileNode>(x, file_node); })},
                {"ok", P::Optional, opt_list(r.ok, file_metadata)},
                {"s", P::Optional, opt_list(r.s, file_s)},
                {"u", P::Optional, opt_list(r.u, file_user)},
                {"sn", P::Required, text(r.sn)}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::Download>) {
          // An error code can also sit inside an otherwise complete answer. It lands in `e`, and
          // the read still succeeds, so the caller has to look at it.
          return as_response<DownloadResponse>(record<DownloadResponse>(v, "DownloadResponse", {}, [](auto& r) {
            return std::vector<Field>{
                {"g", P::Required, text(r.g)},
                {"s", P::Required, u64(r.s)},
                {"at", P::Required, text(r.at)},
                {"e", P::Optional,
                 into(r.e, [](const Value& x) { return read_optional<ErrorCode>(x, parse_error_code); })}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::Upload>) {
          return as_response<UploadResponse>(record<UploadResponse>(v, "UploadResponse", {}, [](auto& r) {
            return std::vector<Field>{{"p", P::Required, text(r.p)}};
          }));
        } else if constexpr (std::is_same_v<C, cmd::UploadComplete>) {
          return as_response<UploadCompleteResponse>(
              record<UploadCompleteResponse>(v, "UploadCompleteResponse", {}, [](auto& r) {
                // The nodes have the same layout as in the FetchNodes answer and share its reader.
                return std::vector<Field>{
                    {"f", P::Required, into(r.f, [](const Value& x) { return read_list<FileNode>(x, file_node); })}};
              }));
        } else if constexpr (std::is_same_v<C, cmd::SetFileAttributes>) {
          return as_response<SetFileAttributesResponse>(
              fieldless<SetFileAttributesResponse>(v, "SetFileAttributesResponse"));
        } else if constexpr (std::is_same_v<C, cmd::Move>) {
          return as_response<MoveResponse>(fieldless<MoveResponse>(v, "MoveResponse"));
        } else if constexpr (std::is_same_v<C, cmd::Delete>) {
          return as_response<DeleteResponse>(fieldless<DeleteResponse>(v, "DeleteResponse"));
        } else if constexpr (std::is_same_v<C, cmd::UploadFileAttributes>) {
          return as_response<UploadFileAttributesResponse>(
              record<UploadFileAttributesResponse>(v, "UploadFileAttributesResponse", {}, [](auto& r) {
                return std::vector<Field>{{"p", P::Required, text(r.p)}};
              }));
        } else {
          // The branch for PutFileAttributes, whose answer is a bare string. It catches whatever
          // has no branch above, so a command added to Request without its own branch would be
          // read as a string too.
          auto t = read_text(v);
          if (!t) return std::unexpected(t.error());
          return Response(PutFileAttributesResponse{std::move(*t)});
        }
      },
      req);
}

// ---- events ----

Result<EventResponse> read_event(const Value& v) {
  // The array form is not accepted for an event, as the kind has to be found by its key before the
  // fields are known.
  const Value::Object* members = v.object();
  if (!members) return std::unexpected(invalid_type(v, "internally tagged enum EventResponse"));
  const Value* tag = nullptr;
  for (const auto& [key, value] : *members) {
    // The whole object is searched even after the tag is found, so that a second "a" is refused
    // and the tag may stand at any position.
    if (key != "a") continue;
    if (tag) return std::unexpected(reading("duplicate field `a`"));
    tag = &value;
  }
  if (!tag) return std::unexpected(reading("missing field `a`"));
  // 3 means a kind not known here. It gives event::Unknown and no error, because an error would
  // fail the whole list of events in read_list.
  int kind = 3;
  if (const std::string* name = tag->string()) {
    kind = *name == "t" ? 0 : *name == "u" ? 1 : *name == "d" ? 2 : 3;
  } else if (auto index = tag->u64()) {
    // The tag may also be a number that counts the kinds in order: 0 reads like "t", 1 like "u"
    // and 2 like "d".
    kind = *index <= 2 ? static_cast<int>(*index) : 3;
  } else {
    return std::unexpected(invalid_type(*tag, "variant identifier"));
  }
  // The tag is not a field of the kinds: drop it before reading them.
  Value::Object others = *members;
  std::erase_if(others, [](const Value::Member& m) { return m.key == "a"; });
  const Value rest(std::move(others));
  switch (kind) {
    case 0: {
      event::NewNodes e;
      // The readers refer to `e`, which is moved into the result only after read_record has
      // returned. "t" holds a record of its own, whose "f" is the list of nodes.
      auto r = read_record(rest, "NewNodes", {{"i", P::Optional, opt_text(e.i)},
                                              {"ou", P::Required, text(e.ou)},
                                              {"t", P::Required, into(e.t, [](const Value& x) {
                                                 return record<EventNodes>(x, "EventResponseNodes", {}, [](auto& n) {
                                                   return std::vector<Field>{{"f", P::Required, into(n.f, [](const Value& y) {
                                                                                return read_list<FileNode>(y, file_node);
                                                                              })}};
                                                 });
                                               })}});
      if (!r) return std::unexpected(r.error());
      return EventResponse(std::move(e));
    }
    case 1: {
      event::Update e;
      auto r = read_record(rest, "Update", {{"i", P::Optional, opt_text(e.i)},
                                            {"n", P::Required, text(e.n)},
                                            {"u", P::Required, text(e.u)},
                                            {"at", P::Required, text(e.at)},
                                            {"ts", P::Required, i64(e.ts)}});
      if (!r) return std::unexpected(r.error());
      return EventResponse(std::move(e));
    }
    case 2: {
      event::Deletion e;
      auto r = read_record(rest, "Deletion",
                           {{"i", P::Optional, opt_text(e.i)},
                            {"n", P::Required, text(e.n)},
                            {"m", P::Optional, into(e.m, [](const Value& x) {
                               return read_optional<std::int32_t>(x, [](const Value& y) { return read_int<std::int32_t>(y, "i32"); });
                             })},
                            {"ou", P::Required, text(e.ou)}});
      if (!r) return std::unexpected(r.error());
      return EventResponse(std::move(e));
    }
    default:
      // The remaining members are not checked, so an unknown kind passes with any content.
      return EventResponse(event::Unknown{});
  }
}

// ---- writing ----

class Writer {
 public:
  // Appends to the caller's string through a reference, so the writer must not outlive it.
  explicit Writer(std::string& out) : out_(out) {}
  // Puts the comma in front, so it may be used only when the object already has a member.
  // serialize_requests sees to that by writing "a" first: after {"a":"x" a call of text("n", "y")
  // adds ,"n":"y".
  void key(std::string_view k) {
    out_ += ',';
    out_ += json::quote(k);
    out_ += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    out_ += json::quote(v);
  }
  // An empty optional leaves the key out altogether. null_text and null_number write the key with
  // null instead, so swapping one for the other changes what is sent.
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void null_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) out_ += json::quote(*v);
    else out_ += "null";
  }
  template <class T>
  void number(std::string_view k, T v) {
    key(k);
    out_ += std::to_string(v);
  }
  template <class T>
  void opt_number(std::string_view k, const std::optional<T>& v) {
    if (v) number(k, *v);
  }
  template <class T>
  void null_number(std::string_view k, const std::optional<T>& v) {
    key(k);
    out_ += v ? std::to_string(*v) : "null";
  }
  // Also used directly by serialize_requests, which writes brackets and nested objects by hand.
  std::string& out_;
};

}  // namespace

// `levels` must be at least 1: it is unsigned, and 0 - 1 would wrap round to the largest value
// instead of giving a small depth.
Result<json::Value> read_json(std::string_view text, std::size_t levels) {
  auto v = json::parse(text, levels - 1);
  if (!v) return std::unexpected(Error::json(std::move(v.error())));
  return std::move(*v);
}

// Takes -128 to 127, the same range bare_error accepts for a code that stands alone as the body. A
// number outside it is an error and not an unknown code.
Result<ErrorCode> parse_error_code(const json::Value& v) {
  auto n = read_int<std::int8_t>(v, "i8");
  if (!n) return std::unexpected(n.error());
  return error_code_from_wire(*n);
}

std::string_view request_tag(const Request& r) {
  // Indexed by the position of the alternative in Request, so the 17 tags must stand in the order
  // of the variant. A command added or moved there needs the same change here, or requests go out
  // under another command's tag.
  static constexpr std::string_view kTags[] = {"us0", "us", "sml", "ug",  "usl", "usr", "uga", "uq", "f",
                                               "g",   "u",  "p",   "a",   "m",   "d",   "ufa", "pfa"};
  return kTags[r.index()];
}

// Appends one request as a JSON object. bw.first carries over between calls, so every request
// after the first one is preceded by a comma.
void serialize_requests(BatchWriter& bw, const Request& r) {
  if (!bw.first) bw.out += ',';
  bw.first = false;
  bw.out += "{\"a\":";
  bw.out += json::quote(request_tag(r));
  Writer w(bw.out);
  // The members depend on the type of the command. One without a branch here, such as cmd::Logout,
  // compiles all the same and sends nothing but its tag.
  std::visit(
      [&w](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::PreLogin>) {
          w.text("user", c.user);
        } else if constexpr (std::is_same_v<C, cmd::Login>) {
          w.opt_text("user", c.user);
          w.opt_text("uh", c.uh);
          w.opt_text("sek", c.sek);
          w.opt_text("si", c.si);
          w.opt_text("mfa", c.mfa);
        } else if constexpr (std::is_same_v<C, cmd::UserInfo>) {
          w.opt_number("v", c.v);
        } else if constexpr (std::is_same_v<C, cmd::SessionList>) {
          w.opt_number("x", c.x);
        } else if constexpr (std::is_same_v<C, cmd::KillSessions>) {
          w.opt_number("ko", c.ko);
          // The key is left out when there are no ids, so an empty list is never sent as [].
          if (!c.s.empty()) {
            w.key("s");
            w.out_ += '[';
            for (std::size_t i = 0; i < c.s.size(); ++i) {
              if (i) w.out_ += ',';
              w.out_ += json::quote(c.s[i]);
            }
            w.out_ += ']';
          }
        } else if constexpr (std::is_same_v<C, cmd::UserAttributes>) {
          w.text("u", c.u);
          w.text("ua", c.ua);
          w.number("v", c.v);
        } else if constexpr (std::is_same_v<C, cmd::Quota>) {
          w.number("xfer", c.xfer);
          w.number("strg", c.strg);
        } else if constexpr (std::is_same_v<C, cmd::FetchNodes>) {
          w.number("c", c.c);
          w.opt_number("r", c.r);
        } else if constexpr (std::is_same_v<C, cmd::Download>) {
          w.number("g", c.g);
          w.number("ssl", c.ssl);
          w.opt_text("p", c.p);
          w.opt_text("n", c.n);
        } else if constexpr (std::is_same_v<C, cmd::Upload>) {
          w.number("s", c.s);
          w.number("ssl", c.ssl);
        } else if constexpr (std::is_same_v<C, cmd::UploadComplete>) {
          w.text("t", c.t);
          w.key("n");
          // "n" is an array with a single node. Its first member is written by hand, since
          // Writer::key would put a comma right after the brace; the cast makes the kind go out as
          // a number.
          w.out_ += "[{\"t\":" + std::to_string(static_cast<unsigned>(c.n.t));
          w.text("a", c.n.a);
          w.text("k", c.n.k);
          w.text("h", c.n.h);
          // Sent as null when there is none, so the key is present either way.
          w.null_text("fa", c.n.fa);
          w.out_ += "}]";
          w.opt_text("i", c.i);
        } else if constexpr (std::is_same_v<C, cmd::SetFileAttributes>) {
          w.text("attr", c.attr);
          w.opt_text("key", c.key);
          w.text("n", c.n);
          w.text("i", c.i);
        } else if constexpr (std::is_same_v<C, cmd::Move>) {
          w.text("n", c.n);
          w.text("t", c.t);
          w.text("i", c.i);
        } else if constexpr (std::is_same_v<C, cmd::Delete>) {
          w.text("n", c.n);
          w.text("i", c.i);
        } else if constexpr (std::is_same_v<C, cmd::UploadFileAttributes>) {
          // h, fah, s and r go out as null when empty, unlike the optional members of most other
          // commands, which are left out.
          w.null_text("h", c.h);
          w.null_text("fah", c.fah);
          w.null_number("s", c.s);
          w.number("ssl", c.ssl);
          w.null_number("r", c.r);
        } else if constexpr (std::is_same_v<C, cmd::PutFileAttributes>) {
          w.text("n", c.n);
          w.text("fa", c.fa);
        }
      },
      r);
  bw.out += '}';
}

// Keeps the order of the requests, which run_batch relies on when it matches answers by position.
// No requests give "[]".
std::string serialize_batch(const std::vector<Request>& requests) {
  BatchWriter w;
  w.out = "[";
  for (const auto& r : requests) serialize_requests(w, r);
  w.out += ']';
  return w.out;
}

Result<Response> parse_responses(const Request& r, const json::Value& answer) {
  // A number is the code for this one request and counts as a successful read, so the other
  // answers of the batch are kept and the caller must check for an ErrorCode. A number outside the
  // i8 range is a read error and fails the batch.
  if (answer.is_number()) {
    auto code = parse_error_code(answer);
    if (!code) return std::unexpected(code.error());
    return Response(*code);
  }
  return read_answer(r, answer);
}

Result<FileNode> parse_file_node(const json::Value& v) { return file_node(v); }

// Tells the two forms apart by trying them in turn, as the body has no tag. Text that is not JSON
// fails before either is tried, with the parser's own message.
Result<EventBatchResponse> parse_event_batch(std::string_view body) {
  auto v = read_json(body);
  if (!v) return std::unexpected(v.error());
  {
    // Tried first, so a body with "a", "sn" and "w" counts as ready, because the extra "w" is
    // skipped. One bad event also fails this form, and the reason is not kept.
    EventBatchResponseReady ready;
    auto r = read_record(*v, "EventBatchResponseReady",
                         {{"a", P::Required, into(ready.a, [](const Value& x) { return read_list<EventResponse>(x, read_event); })},
                          {"sn", P::Required, text(ready.sn)}});
    if (r) return EventBatchResponse(std::move(ready));
  }
  {
    EventBatchResponseWait wait;
    // In the array form the length decides: two elements can be read only as the ready form, and a
    // single string only as this one.
    auto r = read_record(*v, "EventBatchResponseWait", {{"w", P::Required, text(wait.w)}});
    if (r) return EventBatchResponse(std::move(wait));
  }
  // Reached when both forms failed; the message is general because neither error can be said to be
  // the one that matters.
  return std::unexpected(reading("data did not match any variant of untagged enum EventBatchResponse"));
}

}  // namespace vellora::mega
