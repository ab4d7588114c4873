#include "internal/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "internal/utils/floats.h"
#include "internal/utils/text.h"
#include "internal/utils/utf8.h"

namespace kestrune::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the bytes written as they are without a further look: printable ASCII except the
// escaped " \ < > &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

template <typename Sink>
void appendUnicodeEscape(Sink& out, unsigned int code) {
  const char escape[6] = {
      '\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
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
    // Four bytes a step: the one-byte loop's speed swung by a quarter with its alignment.
    const auto plain = [&](std::size_t k) { return kPlain[static_cast<unsigned char>(data[k])]; };
    while (size - i >= 4 && plain(i) && plain(i + 1) && plain(i + 2) && plain(i + 3)) i += 4;
    while (i < size && plain(i)) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      char32_t rune = 0;
      const std::size_t length = utils::DecodeRune(text, i, rune);
      if (length != 0 && rune != 0x2028 && rune != 0x2029) {
        i += length;
        continue;
      }
      flush();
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
      case '"': out.Raw("\\\""); break;
      case '\\': out.Raw("\\\\"); break;
      case '\b': out.Raw("\\b"); break;
      case '\f': out.Raw("\\f"); break;
      case '\n': out.Raw("\\n"); break;
      case '\r': out.Raw("\\r"); break;
      case '\t': out.Raw("\\t"); break;
      default:  // other controls and < > &
        appendUnicodeEscape(out, c);
        break;
    }
    start = ++i;
  }
  flush();
  out.Raw('"');
}

struct StringSink {
  std::string& Out;
  void Raw(char c) { Out.push_back(c); }
  void Raw(std::string_view text) { Out.append(text); }
};

std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utils::DecodeRune(text, i, rune);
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
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Feeds the parser's events into slots and frames (see json.h): the value now starting goes to
// the pending slot, the member or element slot its frame hands out, or is skipped.
class SlotDecoder {
 public:
  using Value = detail::Value;
  using Slot = detail::Slot;
  using Frame = detail::Frame;

  explicit SlotDecoder(const Slot& root) : pending_(root) {}

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool value) { return scalar(Value(value)); }
  bool number_integer(Value::number_integer_t value) { return scalar(Value(value)); }
  bool number_unsigned(Value::number_unsigned_t value) { return scalar(Value(value)); }
  bool number_float(Value::number_float_t value, const Value::string_t&) { return scalar(Value(value)); }
  bool string(Value::string_t& value) { return scalar(Value(std::move(value))); }
  bool binary(Value::binary_t&) { return true; }  // never produced by the text parser
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& key) {
    if (skipDepth_ > 0) return true;
    Frame& frame = frames_.back();
    skipNext_ = !frame.child(frame, &key, pending_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    message = parserMessage(error);
    return false;
  }

  std::string message;
  utils::Status typeError;

 private:
  // The slot of the value now starting; false when the value is skipped.
  bool take(Slot& slot) {
    if (skipDepth_ > 0) return false;
    if (skipNext_) {
      skipNext_ = false;
      return false;
    }
    if (!frames_.empty() && frames_.back().child != nullptr && !inObject_.back()) {
      Frame& frame = frames_.back();
      frame.child(frame, nullptr, slot);
      return true;
    }
    slot = pending_;
    return true;
  }

  bool scalar(Value&& value) {
    Slot slot;
    if (!take(slot)) return true;
    typeError = slot.ops->scalar(slot.target, value, slot.path);
    return typeError.Ok();
  }

  bool open(bool object) {
    Slot slot;
    if (!take(slot)) {
      ++skipDepth_;
      return true;
    }
    Frame& frame = frames_.emplace_back();
    frame.path = slot.path;
    inObject_.push_back(object);
    typeError = slot.ops->open(slot.target, object, frame);
    return typeError.Ok();
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
      inObject_.pop_back();
    }
    return true;
  }

  Slot pending_;              // the root, then the slot of the key just read
  std::deque<Frame> frames_;  // a deque: frames keep their place, paths point into them
  std::vector<bool> inObject_;
  bool skipNext_ = false;      // the value about to come is dropped
  std::size_t skipDepth_ = 0;  // open containers inside a dropped value
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "\uXXXX" escape at text[i], or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i >= text.size() || text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(text[k])) return -1;
    unit = unit * 16 + (text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return unit;
}

// Rewrites escapes of lone surrogates, which the parser refuses, as "\ufffd" (the same
// length); an escaped pair stays. Every backslash starts a two-character escape, inside a
// string, and outside one it is a syntax error anyway. Empty when there is nothing to rewrite.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while (true) {
    const void* found = i < text.size() ? std::memchr(text.data() + i, '\\', text.size() - i) : nullptr;
    if (found == nullptr) return out;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // Most escapes are no surrogate ("\n", "\u0026"): two bytes tell.
    if (text.size() - i < 6 || text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd') {
      i += 2;
      continue;
    }
    const long unit = escapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
      i += 6;
      continue;
    }
    i += 2;
  }
}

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
  bigger.resize(std::max(size_ + extra, out_.size() + out_.size() / 2 + 64));
  std::memcpy(bigger.data(), out_.data(), size_);
  out_.swap(bigger);
}

void JSONWriter::Int(std::int64_t value) {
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
  if (!std::isfinite(value)) {
    fail("json: unsupported value: " + utils::FormatFloat(value));
    Null();
    return;
  }
  const utils::DecimalDigits digits = utils::ShortestDigits(value);
  const double magnitude = std::fabs(value);
  std::string text;
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    utils::AppendExponentDecimal(text, digits, 1);
  } else {
    utils::AppendPlainDecimal(text, digits);
  }
  Raw(text);
}

void JSONWriter::Time(const utils::Time& time) {
  using namespace std::chrono;
  const auto wall = time.Instant + seconds(time.OffsetSeconds);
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
    n = std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    std::string_view fraction(buffer, static_cast<std::size_t>(n));
    while (fraction.back() == '0') fraction.remove_suffix(1);
    Raw(fraction);
  }
  if (time.OffsetSeconds == 0) {
    Raw("Z\"");
  } else {
    const int minutes = std::abs(time.OffsetSeconds) / 60;
    n = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d\"", time.OffsetSeconds < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    Raw(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void JSONWriter::fail(std::string message) {
  if (status_.Ok()) status_ = utils::Error(std::move(message));
}

namespace detail {

std::string pathText(const Path& path) {
  std::vector<std::string_view> parts;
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
    case Value::value_t::string: kind = "string"; break;
    case Value::value_t::boolean: kind = "bool"; break;
    case Value::value_t::array: kind = "array"; break;
    case Value::value_t::object: kind = "object"; break;
    default: kind = "number " + value.dump(); break;
  }
  return utils::Error("json: cannot unmarshal " + kind + " into " + pathText(path) + " of type " +
                      std::string(typeName));
}

bool keyFoldEquals(std::string_view a, std::string_view b) { return utils::EqualFold(a, b); }

namespace {

// An RFC 3339 time read left to right; each step is false when the text does not go on as it must.
struct TimeScanner {
  const std::string& Text;
  std::size_t At = 0;

  // Exactly n digits.
  bool Number(std::size_t n, int& value) {
    if (Text.size() - At < n) return false;
    value = 0;
    for (std::size_t k = 0; k < n; ++k, ++At) {
      if (Text[At] < '0' || Text[At] > '9') return false;
      value = value * 10 + (Text[At] - '0');
    }
    return true;
  }
  bool Literal(char c) { return At < Text.size() && Text[At++] == c; }
  // An optional fraction of a second, as nanoseconds (digits past the ninth are dropped).
  bool Fraction(std::int64_t& nanos) {
    nanos = 0;
    if (At >= Text.size() || Text[At] != '.') return true;
    ++At;
    int digits = 0;
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (Text[At] - '0');
      ++digits;
      ++At;
    }
    for (int k = digits; k < 9; ++k) nanos *= 10;
    return digits > 0;
  }
  // "Z" or a "+hh:mm"/"-hh:mm" offset, as seconds east of UTC.
  bool Offset(int& offset) {
    offset = 0;
    if (At < Text.size() && Text[At] == 'Z') {
      ++At;
      return true;
    }
    if (At >= Text.size() || (Text[At] != '+' && Text[At] != '-')) return false;
    const int sign = Text[At++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Number(2, oh) || !Literal(':') || !Number(2, om) || oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
    return true;
  }
};

}  // namespace

utils::Status decodeTime(const std::string& text, utils::Time& out, const Path& path) {
  using namespace std::chrono;
  const auto bad = [&] {
    return utils::Error("json: cannot parse \"" + text + "\" as an RFC 3339 time into " + pathText(path));
  };
  TimeScanner scan{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!scan.Number(4, y) || !scan.Literal('-') || !scan.Number(2, mo) || !scan.Literal('-') || !scan.Number(2, d) ||
      !scan.Literal('T') || !scan.Number(2, h) || !scan.Literal(':') || !scan.Number(2, mi) || !scan.Literal(':') ||
      !scan.Number(2, sec)) {
    return bad();
  }
  std::int64_t nanos = 0;
  int offset = 0;
  if (!scan.Fraction(nanos) || !scan.Offset(offset)) return bad();
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (scan.At != text.size() || !date.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  // Times are held as 64-bit nanoseconds: about the years 1678 to 2262.
  const std::int64_t secs =
      static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec - offset;
  if (secs <= std::numeric_limits<std::int64_t>::min() / 1000000000 ||
      secs >= std::numeric_limits<std::int64_t>::max() / 1000000000) {
    return bad();
  }
  out.Instant = utils::Nanoseconds(seconds(secs) + nanoseconds(nanos));
  out.OffsetSeconds = offset;
  return {};
}

utils::Status decodeInto(std::string_view text, const Slot& root) {
  std::string sanitized;
  if (!utils::ValidUTF8(text)) {
    sanitized = replaceInvalidUTF8(text);
    text = sanitized;
  }
  if (auto rewritten = replaceLoneSurrogates(text)) {
    sanitized = std::move(*rewritten);
    text = sanitized;
  }
  SlotDecoder decoder(root);
  if (Value::sax_parse(text.begin(), text.end(), &decoder)) return {};
  if (!decoder.typeError.Ok()) return decoder.typeError;
  return utils::Error("json: " + (decoder.message.empty() ? std::string("invalid input") : decoder.message));
}

}  // namespace detail
}  // namespace kestrune::json
