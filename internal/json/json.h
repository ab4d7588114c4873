#pragma once

// The one JSON mapping of every record the agent exchanges. Encoding writes the exact bytes
// the server receives (key order of the member table, omit rules, null for an absent list,
// HTML-safe string escapes, shortest round-trip numbers); decoding matches keys exactly or
// else without regard to case, ignores unknown keys, reads null as empty and fails on any
// value of the wrong JSON type.
//
// Supported member types: std::string, bool, integers, double, utils::Time, records with a
// JSONRecord table, std::vector<T> (always a list), std::map<std::string, T> (keys sorted)
// and std::optional<T> of any of these (absent: null; for lists and maps this is the
// "never created" state, written null, while an empty one is written [] or {}).

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/json/members.h"
#include "internal/utils/result.h"
#include "internal/utils/timezone.h"

namespace kestrune::json {

// Appends text as a JSON string with the agent's escapes: \" \\ \b \f \n \r \t, \u00XX for other
// controls, \u003c \u003e \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not
// part of a valid UTF-8 sequence.
void AppendJSONString(std::string& out, std::string_view text);

// Builds one JSON text. Number and time writers record the first encoding error (NaN,
// infinities, years outside 0..9999); later writes still happen but the result is discarded.
//
// The text is written into a buffer sized up front (Reserve) and cut to its length by Out(),
// so that encoding a large record allocates once and never holds a second copy.
class JSONWriter {
 public:
  // The text written so far.
  std::string& Out() {
    out_.resize(size_);
    return out_;
  }
  void Reserve(std::size_t bytes) {
    if (bytes > out_.size()) out_.resize(bytes);
  }
  void Raw(char c) {
    if (size_ == out_.size()) grow(1);
    out_.data()[size_++] = c;
  }
  void Raw(std::string_view text) {
    if (out_.size() - size_ < text.size()) grow(text.size());
    std::memcpy(out_.data() + size_, text.data(), text.size());
    size_ += text.size();
  }
  void Null() { Raw("null"); }
  void Bool(bool value) { Raw(value ? std::string_view("true") : std::string_view("false")); }
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Float(double value);
  void String(std::string_view text);
  void Time(const utils::Time& time);

  bool Failed() const { return !status_.Ok(); }
  // The first encoding error, if any.
  const utils::Status& Check() const { return status_; }

 private:
  void grow(std::size_t extra);
  void fail(std::string message);

  std::string out_;  // out_.size() is the buffer; only the first size_ bytes are text
  std::size_t size_ = 0;
  utils::Status status_;
};

namespace detail {

using Value = nlohmann::ordered_json;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
inline constexpr bool kUnsupported = false;

template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (IsOptional<T>::value) {
    // An optional list or map stands for one that may never have been created: empty when
    // absent or without elements. An optional record or time is empty only when absent.
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsStringMap<Inner>::value) {
      return !value.has_value() || value->empty();
    } else {
      return !value.has_value();
    }
  } else {
    return false;  // records and times are never empty themselves
  }
}

template <typename T>
void encodeValue(JSONWriter& w, const T& value);

template <typename Record, typename Member>
void encodeMember(JSONWriter& w, const Record& record, const Member& member, bool& first) {
  const auto& value = record.*(member.Pointer);
  if (member.OmitRule == Omit::WhenEmpty && isEmpty(value)) return;
  if (!first) w.Raw(',');
  first = false;
  w.String(member.Key);
  w.Raw(':');
  encodeValue(w, value);
}

template <typename List>
void encodeArray(JSONWriter& w, const List& list) {
  w.Raw('[');
  bool first = true;
  for (const auto& element : list) {
    if (!first) w.Raw(',');
    first = false;
    encodeValue(w, element);
    if (w.Failed()) return;
  }
  w.Raw(']');
}

// std::map<std::string> iterates in ascending byte order, which is the order required.
template <typename Map>
void encodeMap(JSONWriter& w, const Map& map) {
  w.Raw('{');
  bool first = true;
  for (const auto& [key, element] : map) {
    if (!first) w.Raw(',');
    first = false;
    w.String(key);
    w.Raw(':');
    encodeValue(w, element);
  }
  w.Raw('}');
}

template <typename T>
void encodeValue(JSONWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    w.Int(value);
  } else if constexpr (kIsInteger<T>) {
    w.Uint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    w.Time(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value.has_value()) {
      encodeValue(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    encodeArray(w, value);
  } else if constexpr (IsStringMap<T>::value) {
    encodeMap(w, value);
  } else if constexpr (JSONRecordType<T>) {
    w.Raw('{');
    bool first = true;
    std::apply([&](const auto&... member) { (encodeMember(w, value, member, first), ...); }, JSONRecord<T>::Members);
    w.Raw('}');
  } else {
    static_assert(kUnsupported<T>, "type has no JSON mapping");
  }
}

// About the length of value's JSON text, from the lengths of its texts and the omit rules,
// so that the output is allocated once. Escapes are not counted (they are rare; the caller
// adds a margin) and numbers count their widest form.
template <typename T>
std::size_t estimateSize(const T& value);

template <typename Record, typename Member>
std::size_t estimateMember(const Record& record, const Member& member) {
  const auto& value = record.*(member.Pointer);
  if (member.OmitRule == Omit::WhenEmpty && isEmpty(value)) return 0;
  return member.Key.size() + 4 + estimateSize(value);  // "key": and the comma
}

template <typename T>
std::size_t estimateSize(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.size() + 2;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? 4 : 5;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 24;
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    return 38;
  } else if constexpr (IsOptional<T>::value) {
    return value.has_value() ? estimateSize(*value) : 4;
  } else if constexpr (IsVector<T>::value) {
    std::size_t size = 2;
    for (const auto& element : value) size += estimateSize(element) + 1;
    return size;
  } else if constexpr (IsStringMap<T>::value) {
    std::size_t size = 2;
    for (const auto& [key, element] : value) size += key.size() + 4 + estimateSize(element);
    return size;
  } else if constexpr (JSONRecordType<T>) {
    return std::apply([&](const auto&... member) { return (std::size_t{2} + ... + estimateMember(value, member)); },
                      JSONRecord<T>::Members);
  } else {
    static_assert(kUnsupported<T>, "type has no JSON mapping");
  }
}

// Where a value sits, for error messages ("UpdateResponse.autoUpdate.shouldUpdate").
struct Path {
  const Path* Parent;
  std::string_view Part;
};
std::string pathText(const Path& path);
utils::Error typeError(const Value& value, const Path& path, std::string_view typeName);

template <typename T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    return "time";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (JSONRecordType<T>) {
    return std::string(JSONRecord<T>::Name);
  } else {
    return "value";
  }
}

// Decodes a null or scalar json into out, moving a text out of json rather than copying it.
// Objects and arrays are decoded by decodeInto.
template <typename T>
utils::Status decodeValue(Value& json, T& out, const Path& path);

bool keyFoldEquals(std::string_view a, std::string_view b);
// Reads an RFC 3339 time ("2025-03-04T05:06:07.5+02:00"), keeping its offset.
utils::Status decodeTime(const std::string& text, utils::Time& out, const Path& path);

// A fraction or exponent form is a float to the parser and fails here, as does any integer
// outside T's range.
template <typename T>
utils::Status decodeInteger(const Value& json, T& out, const Path& path) {
  if (json.is_number_unsigned()) {
    const auto v = json.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return typeError(json, path, typeName<T>());
    out = static_cast<T>(v);
    return {};
  }
  if (!json.is_number_integer()) return typeError(json, path, typeName<T>());
  const auto v = json.template get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0) return typeError(json, path, typeName<T>());
  } else {
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return typeError(json, path, typeName<T>());
    }
  }
  out = static_cast<T>(v);
  return {};
}

template <typename T>
utils::Status decodeValue(Value& json, T& out, const Path& path) {
  if constexpr (IsOptional<T>::value) {
    if (json.is_null()) {
      out.reset();
      return {};
    }
    if (!out.has_value()) out.emplace();
    return decodeValue(json, *out, path);
  } else {
    if (json.is_null()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!json.is_string()) return typeError(json, path, typeName<T>());
      out = std::move(json.template get_ref<std::string&>());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!json.is_boolean()) return typeError(json, path, typeName<T>());
      out = json.template get<bool>();
    } else if constexpr (kIsInteger<T>) {
      return decodeInteger(json, out, path);
    } else if constexpr (std::is_same_v<T, utils::Time>) {
      if (!json.is_string()) return typeError(json, path, typeName<T>());
      return decodeTime(json.template get_ref<const std::string&>(), out, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!json.is_number()) return typeError(json, path, typeName<T>());
      const double v = json.template get<double>();
      if (v - v != 0) return typeError(json, path, typeName<T>());  // overflowed to infinity
      out = static_cast<T>(v);
    } else if constexpr (IsVector<T>::value || IsStringMap<T>::value || JSONRecordType<T>) {
      // Their contents come through frames (decodeInto): a scalar here is always wrong.
      return typeError(json, path, typeName<T>());
    } else {
      static_assert(kUnsupported<T>, "type has no JSON mapping");
    }
    return {};
  }
}

// Decoding straight from the parser's events into the record, without a document tree: each
// value that starts goes to a Slot (the C++ object it fills and how), each object or array
// that opens becomes a Frame that hands out the slots of its members or elements. Values of
// keys that no member takes are skipped without being built, and a value of the wrong kind
// ends the parsing with the type error at once. Nulls and scalars go to decodeValue.
struct Frame;

struct SlotOps {
  // A null, boolean, number or string.
  utils::Status (*scalar)(void* target, Value& value, const Path& path);
  // An object (object true) or array opens; sets frame's target and child, or fails.
  utils::Status (*open)(void* target, bool object, Frame& frame);
};

struct Slot {
  void* target = nullptr;
  const SlotOps* ops = nullptr;
  Path path{nullptr, {}};
};

struct Frame {
  void* target = nullptr;
  // The slot of the value that comes next: after key (objects) or as the next element (arrays,
  // key null). False: the value is skipped.
  bool (*child)(Frame& frame, const std::string* key, Slot& slot) = nullptr;
  Path path{nullptr, {}};  // the path of the object or array itself
  std::string key;         // the current key of a map, which its value's path names
};

// Parses text (bytes that are not UTF-8 and escapes of lone surrogates read as U+FFFD) into
// root's target.
utils::Status decodeInto(std::string_view text, const Slot& root);

template <typename T>
const SlotOps* slotOps();

template <typename T>
utils::Status scalarInto(void* target, Value& value, const Path& path) {
  return decodeValue(value, *static_cast<T*>(target), path);
}

template <typename T>
utils::Status wrongOpen(bool object, const Path& path) {
  return typeError(Value(object ? Value::value_t::object : Value::value_t::array), path, typeName<T>());
}

template <typename Record>
bool recordChild(Frame& frame, const std::string* key, Slot& slot) {
  Record& record = *static_cast<Record*>(frame.target);
  bool found = false;
  const auto tryMember = [&](const auto& member, bool exact) {
    if (found) return;
    if (exact ? member.Key != *key : !keyFoldEquals(member.Key, *key)) return;
    found = true;
    using Type = std::remove_reference_t<decltype(record.*(member.Pointer))>;
    slot = Slot{&(record.*(member.Pointer)), slotOps<Type>(), Path{&frame.path, member.Key}};
  };
  std::apply([&](const auto&... member) { (tryMember(member, true), ...); }, JSONRecord<Record>::Members);
  if (!found) {
    std::apply([&](const auto&... member) { (tryMember(member, false), ...); }, JSONRecord<Record>::Members);
  }
  return found;
}

template <typename List>
bool listChild(Frame& frame, const std::string*, Slot& slot) {
  List& list = *static_cast<List*>(frame.target);
  list.emplace_back();
  // Elements share their list's path, as in decodeValue.
  slot = Slot{&list.back(), slotOps<typename List::value_type>(), frame.path};
  return true;
}

template <typename Map>
bool mapChild(Frame& frame, const std::string* key, Slot& slot) {
  Map& map = *static_cast<Map*>(frame.target);
  frame.key = *key;
  auto& item = map[frame.key];
  item = typename Map::mapped_type{};
  slot = Slot{&item, slotOps<typename Map::mapped_type>(), Path{&frame.path, frame.key}};
  return true;
}

template <typename T>
utils::Status openInto(void* target, bool object, Frame& frame) {
  T& out = *static_cast<T*>(target);
  if constexpr (IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    return slotOps<typename T::value_type>()->open(&*out, object, frame);
  } else if constexpr (IsVector<T>::value) {
    if (object) return wrongOpen<T>(object, frame.path);
    out.clear();
    frame.target = &out;
    frame.child = &listChild<T>;
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!object) return wrongOpen<T>(object, frame.path);
    frame.target = &out;
    frame.child = &mapChild<T>;
    return {};
  } else if constexpr (JSONRecordType<T>) {
    if (!object) return wrongOpen<T>(object, frame.path);
    frame.target = &out;
    frame.child = &recordChild<T>;
    return {};
  } else {
    return wrongOpen<T>(object, frame.path);
  }
}

template <typename T>
const SlotOps* slotOps() {
  static constexpr SlotOps kOps{&scalarInto<T>, &openInto<T>};
  return &kOps;
}

}  // namespace detail

// The JSON text of value, or the encoding error.
template <typename T>
utils::Result<std::string> EncodeJSON(const T& value) {
  JSONWriter writer;
  const std::size_t estimate = detail::estimateSize(value);
  writer.Reserve(estimate + estimate / 32 + 64);
  detail::encodeValue(writer, value);
  if (!writer.Check().Ok()) return writer.Check().Err();
  return std::move(writer.Out());
}

// Reads text into a new T; any syntax error or wrongly typed value fails the whole decoding.
template <typename T>
utils::Result<T> DecodeJSON(std::string_view text) {
  const std::string rootName = detail::typeName<T>();
  T value{};
  const detail::Slot root{&value, detail::slotOps<T>(), detail::Path{nullptr, rootName}};
  if (auto decoded = detail::decodeInto(text, root); !decoded.Ok()) return decoded.Err();
  return value;
}

}  // namespace kestrune::json
