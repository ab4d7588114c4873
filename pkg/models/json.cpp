/*
 * Writes and reads the JSON of the model records. On the way out, JSONWriter and AppendJSONString
 * share one string escaper, and values JSON cannot express are recorded as an error while null is
 * written in their place. On the way in, parse repairs invalid UTF-8 and then drives
 * FilteringBuilder, which builds only the parts of the document that the schema names. The
 * json_detail helpers turn time texts into values and describe mismatches with the dotted path of
 * the member concerned.
 */
#include "pkg/models/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "internal/utils/floats.h"
#include "internal/utils/lines.h"

namespace kestrune::models {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the bytes written as they are without a further look: printable ASCII except the
// escaped " \ < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // The range takes in 0x7F as well, which JSON allows unescaped.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Length of the valid UTF-8 sequence starting text[i], 0 when text[i] does not start one.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t validSequence(std::string_view text, std::size_t i, char32_t& rune) {
  // Needs i < text.size(). ASCII also gives 0, so callers must handle bytes below 0x80 first. The
  // rune is meaningful only when the result is not 0, as it may be partly built by then.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  // The allowed range of the next continuation byte. Some lead bytes narrow it: after E0 and F0 a
  // low byte would make an overlong form, after ED a high one a surrogate, after F4 a high one a
  // code point past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Rejects a cut-off sequence before its bytes are read; subtracting is fine because i is below
  // the size.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < low || b > high) return 0;
    // The narrowed range holds for the first continuation byte only.
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: C3 84 gives 0x03, then 0x03 << 6 | 0x04 = 0xC4.
    rune = (rune << 6) | (b & 0x3F);
  }
  return length;
}

template <typename Sink>
void appendUnicodeEscape(Sink& out, unsigned int code) {
  // Writes the low 16 bits only. That is enough here, since callers pass ASCII, U+2028 or U+2029
  // and no surrogate pair is needed.
  const char escape[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                          kHex[code & 0xF]};
  out.Raw(std::string_view(escape, sizeof escape));
}

// Writes text as a JSON string into out (anything with Raw(char) and Raw(std::string_view)).
template <typename Sink>
void appendEscaped(Sink& out, std::string_view text) {
  out.Raw('"');
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.Raw(std::string_view(data + start, i - start)); };
  while (i < size) {
    // Plain ASCII is copied in runs; only the bytes that stop a run are looked at further.
    while (i < size && kPlain[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      char32_t rune = 0;
      const std::size_t length = validSequence(text, i, rune);
      // A valid sequence simply joins the pending run. U+2028 and U+2029 are legal in JSON but
      // were line terminators in JavaScript string literals, so they are escaped.
      if (length != 0 && rune != 0x2028 && rune != 0x2029) {
        i += length;
        continue;
      }
      flush();
      // One replacement for each bad byte, moving on by one: a cut-off E2 82 gives two of them.
      if (length == 0) {
        out.Raw("\\ufffd");
        ++i;
      } else {
        appendUnicodeEscape(out, static_cast<unsigned int>(rune));
        i += length;
      }
      start = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.Raw("\\\"");
        break;
      case '\\':
        out.Raw("\\\\");
        break;
      case '\b':
        out.Raw("\\b");
        break;
      case '\f':
        out.Raw("\\f");
        break;
      case '\n':
        out.Raw("\\n");
        break;
      case '\r':
        out.Raw("\\r");
        break;
      case '\t':
        out.Raw("\\t");
        break;
      default:  // other controls and < > &
        appendUnicodeEscape(out, c);
        break;
    }
    // Steps past the escaped byte and starts the next run after it; otherwise the raw byte would
    // be copied as well.
    start = ++i;
  }
  flush();
  out.Raw('"');
}

// Gives a std::string the Raw interface that appendEscaped expects. It holds a reference, so the
// string must outlive it.
struct StringSink {
  std::string& Out;
  void Raw(char c) { Out.push_back(c); }
  void Raw(std::string_view text) { Out.append(text); }
};

bool validUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t length = validSequence(text, i, rune);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  // Only a first guess: each invalid byte turns into the three bytes of U+FFFD, so the result may
  // need more room.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t length =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : validSequence(text, i, rune);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// The parser's message without the library's "[json.exception.parse_error.101] " tag.
std::string parserMessage(const nlohmann::json::exception& error) {
  // A message without a leading "[" or a closing "] " is returned whole.
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Builds the document as the library's own parser does, except that the value of an object
// key that no member of the record takes is skipped: nothing of it is allocated, and a large
// answer full of keys the agent does not know costs little more than reading it.
class FilteringBuilder {
 public:
  using Value = json_detail::Value;
  using Schema = json_detail::Schema;

  // Keeps a reference and a pointer, so the root value and the schema must outlive the builder.
  FilteringBuilder(Value& root, const Schema& schema) : root_(root), rootSchema_(&schema) {}

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool value) { return scalar(Value(value)); }
  bool number_integer(Value::number_integer_t value) { return scalar(Value(value)); }
  bool number_unsigned(Value::number_unsigned_t value) { return scalar(Value(value)); }
  bool number_float(Value::number_float_t value, const Value::string_t&) { return scalar(Value(value)); }
  bool string(Value::string_t& value) { return scalar(Value(std::move(value))); }
  bool binary(Value::binary_t& value) { return scalar(Value(std::move(value))); }
  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& key) {
    // Leaves key_ and next_ alone, as a key inside a dropped value has no place in the document.
    if (skipDepth_ > 0) return true;
    const Schema* container = stack_.back().schema;
    switch (container->kind) {
      case Schema::Kind::Record:
        next_ = container->member(key);
        // Null when no member takes the key, which makes the coming value a dropped one.
        break;
      case Schema::Kind::Map:
        next_ = container->element;
        break;
      default:
        next_ = &json_detail::kAnySchema;
        break;
    }
    if (next_ == nullptr) skipNext_ = true;
    // One key_ is enough for all levels: place uses it as soon as a value starts, before a nested
    // object can bring its own keys.
    key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    message = parserMessage(error);
    // False stops the parse; the message is then picked up by parse.
    return false;
  }

  std::string message;

 private:
  // An open container and the schema for its contents. The pointer leads into the parent's storage
  // and stays valid because the parent takes no further value until this one is closed and popped.
  struct Frame {
    Value* value;
    const Schema* schema;
  };

  // Whether the value now starting is dropped (inside a skipped one, or a key nobody takes).
  bool skipping() {
    if (skipDepth_ > 0) return true;
    if (!skipNext_) return false;
    // The flag covers a single value. If that value is a container, open counts it in skipDepth_,
    // and the depth drops everything up to its matching end.
    skipNext_ = false;
    return true;
  }

  // The schema of the value now starting.
  const Schema* slotSchema() const {
    if (stack_.empty()) return rootSchema_;
    const Schema* container = stack_.back().schema;
    switch (container->kind) {
      case Schema::Kind::Record:
        // Not null here, because skipping has already taken the values whose key had no schema.
        return next_;
      case Schema::Kind::List:
      case Schema::Kind::Map:
        return container->element;
      default:
        return container;
    }
  }

  // Stores the value as the root, the next array element or the member under key_, and returns
  // where it now lives so that open can push it.
  Value* place(Value&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& container = *stack_.back().value;
    if (container.is_array()) {
      container.get_ref<Value::array_t&>().push_back(std::move(value));
      return &container.get_ref<Value::array_t&>().back();
    }
    Value& slot = container[key_];  // a repeated key keeps its place and takes the later value
    slot = std::move(value);
    return &slot;
  }

  // Scalars are stored whatever the schema's kind, as no type is checked at this stage.
  bool scalar(Value&& value) {
    if (skipping()) return true;
    place(std::move(value));
    return true;
  }

  bool open(Value::value_t type) {
    if (skipping()) {
      // For an unknown key with the value [{"a":1},2] the depth goes 1 at "[", 2 at "{", back to 1
      // at "}" and 0 at "]"; the next key is then handled normally.
      ++skipDepth_;
      return true;
    }
    const Schema* schema = slotSchema();
    // A container of the wrong kind fails the decoding as a whole; it is kept as it is.
    const bool fits = type == Value::value_t::object
                          ? schema->kind == Schema::Kind::Record || schema->kind == Schema::Kind::Map
                          : schema->kind == Schema::Kind::List;
    // Also keeps slotSchema right: an array left with a Record schema would give its elements
    // whatever next_ held last.
    if (!fits) schema = &json_detail::kAnySchema;
    stack_.push_back(Frame{place(Value(type)), schema});
    return true;
  }

  bool close() {
    // Only containers inside a dropped value are counted, so at depth 0 the end belongs to the top
    // frame.
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  Value& root_;
  const Schema* rootSchema_;
  std::vector<Frame> stack_;
  std::string key_;               // the key of the value about to come in the open object
  const Schema* next_ = nullptr;  // its schema
  bool skipNext_ = false;         // the value about to come is dropped
  std::size_t skipDepth_ = 0;     // open containers inside a dropped value
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  StringSink sink{out};
  appendEscaped(sink, text);
}

void JSONWriter::String(std::string_view text) { appendEscaped(*this, text); }

void JSONWriter::grow(std::size_t extra) {
  // Only reached when the size estimate was short (many escapes): grow by half instead of
  // doubling, into a new buffer, so the old and new buffers together stay near 2.5 times the
  // text.
  std::string bigger;
  // size_ counts the bytes written, out_.size() the room. With 1000 bytes full and 1 more needed
  // this gives max(1001, 1564) = 1564; the 64 lets an empty buffer grow too.
  bigger.resize(std::max(size_ + extra, out_.size() + out_.size() / 2 + 64));
  std::memcpy(bigger.data(), out_.data(), size_);
  out_.swap(bigger);
}

void JSONWriter::Int(std::int64_t value) {
  // The longest value, the minimum of 64 bits, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  Raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void JSONWriter::Uint(std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  Raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void JSONWriter::Float(double value) {
  // JSON has no NaN or infinity. The error is recorded and null keeps the text well formed.
  if (!std::isfinite(value)) {
    fail("json: unsupported value: " + utils::FormatFloat(value));
    Null();
    return;
  }
  const utils::DecimalDigits digits = utils::ShortestDigits(value);
  const double magnitude = std::fabs(value);
  std::string text;
  // Plain digits from 1e-6 up to but not including 1e21, exponent form outside. Zero is tested
  // first because it would otherwise count as too small.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    utils::AppendExponentDecimal(text, digits, 1);
  } else {
    utils::AppendPlainDecimal(text, digits);
  }
  Raw(text);
}

void JSONWriter::Time(const utils::Time& time) {
  using namespace std::chrono;
  // Shifting by the offset lets the calendar arithmetic give local fields: 23:30 UTC at +3600
  // seconds becomes 00:30 of the next day.
  const auto wall = time.Instant + seconds(time.OffsetSeconds);
  // floor, not truncation, so an instant before 1970 falls on its own day and the time since
  // midnight is never negative.
  const auto day = floor<days>(wall);
  const year_month_day date(day);
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {
    fail("json: unsupported time: year outside of range [0,9999]");
    Null();
    return;
  }
  const auto sinceMidnight = wall - day;
  const auto secondsOfDay = duration_cast<seconds>(sinceMidnight).count();
  const auto nanos = (sinceMidnight - seconds(secondsOfDay)).count();
  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "\"%04d-%02u-%02uT%02lld:%02lld:%02lld", year,
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long long>(secondsOfDay / 3600), static_cast<long long>(secondsOfDay / 60 % 60),
                        static_cast<long long>(secondsOfDay % 60));
  Raw(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (nanos != 0) {
    // Nine digits, then trailing zeros go: 500000000 becomes ".5". The loop ends because a
    // non-zero digit remains.
    n = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    std::string_view fraction(buffer, static_cast<std::size_t>(n));
    while (fraction.back() == '0') fraction.remove_suffix(1);
    Raw(fraction);
  }
  if (time.OffsetSeconds == 0) {
    Raw("Z\"");
  } else {
    // The sign is written apart from the size: -12600 gives 210 minutes and so "-03:30".
    const int minutes = std::abs(time.OffsetSeconds) / 60;
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d\"", time.OffsetSeconds < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    Raw(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void JSONWriter::fail(std::string message) {
  // Keeps the first error; later ones are dropped.
  if (!error_) error_.emplace(std::move(message));
}

namespace json_detail {

std::string pathText(const Path& path) {
  std::vector<std::string_view> parts;
  // The chain runs from the innermost part to the root, so the parts are gathered first and joined
  // in reverse, as in "a.b". An empty root part adds no dot.
  for (const Path* p = &path; p != nullptr; p = p->Parent) parts.push_back(p->Part);
  std::string text;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!text.empty()) text.push_back('.');
    text += *it;
  }
  return text;
}

utils::Error typeError(const Value& value, const Path& path, std::string_view typeName) {
  std::string kind;
  switch (value.type()) {
    case Value::value_t::string:
      kind = "string";
      break;
    case Value::value_t::boolean:
      kind = "bool";
      break;
    case Value::value_t::array:
      kind = "array";
      break;
    case Value::value_t::object:
      kind = "object";
      break;
    default:
      kind = "number " + value.dump();
      break;
  }
  return utils::Error("json: cannot unmarshal " + kind + " into " + pathText(path) + " of type " +
                      std::string(typeName));
}

bool keyFoldEquals(std::string_view a, std::string_view b) { return utils::EqualFold(a, b); }

// Reads the text left to right with one cursor and writes out only on success, so a failed call
// leaves it unchanged.
std::optional<utils::Error> decodeTime(const std::string& text, utils::Time& out, const Path& path) {
  using namespace std::chrono;
  const auto bad = [&] {
    return utils::Error("json: cannot parse \"" + text + "\" as an RFC 3339 time into " + pathText(path));
  };
  // Shared by number and literal, which advance it; the conditions below rely on || evaluating
  // from left to right.
  std::size_t i = 0;
  // Reads exactly n digits.
  const auto number = [&](std::size_t n, int& value) {
    if (text.size() - i < n) return false;
    value = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  const auto literal = [&](char c) { return i < text.size() && text[i++] == c; };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!number(4, y) || !literal('-') || !number(2, mo) || !literal('-') || !number(2, d) || !literal('T') ||
      !number(2, h) || !literal(':') || !number(2, mi) || !literal(':') || !number(2, sec)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" gives 25, times ten seven times, 250000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!number(2, oh) || !literal(':') || !number(2, om) || oh > 23 || om > 59) return bad();
    // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600. It is subtracted below, since the text holds
    // local time.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Refuses trailing text, dates such as 30 February, and a leap second written as 60.
  if (i != text.size() || !date.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // Times are held as 64-bit nanoseconds: about the years 1678 to 2262.
  const std::int64_t secs = static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 +
                            h * 3600 + mi * 60 + sec - offset;
  // Both bounds are excluded, so adding up to 999999999 nanoseconds to the seconds cannot
  // overflow.
  if (secs <= std::numeric_limits<std::int64_t>::min() / 1000000000 ||
      secs >= std::numeric_limits<std::int64_t>::max() / 1000000000) {
    return bad();
  }
  out.Instant = utils::Nanoseconds(seconds(secs) + nanoseconds(nanos));
  out.OffsetSeconds = offset;
  return std::nullopt;
}

// With this schema no key is dropped, so the whole document is built.
utils::Result<Value> parse(std::string_view text) { return parse(text, kAnySchema); }

utils::Result<Value> parse(std::string_view text, const Schema& schema) {
  // Declared out here because text may point into it until the parse is done. The repair comes
  // first, as the library's parser refuses invalid UTF-8.
  std::string sanitized;
  if (!validUTF8(text)) {
    sanitized = replaceInvalidUTF8(text);
    text = sanitized;
  }
  Value value;
  FilteringBuilder builder(value, schema);
  if (Value::sax_parse(text.begin(), text.end(), &builder)) return value;
  return utils::Error("json: " + (builder.message.empty() ? std::string("invalid input") : builder.message));
}

}  // namespace json_detail
}  // namespace kestrune::models
