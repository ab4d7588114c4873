#include "internal/integrations/docker/event_reader.h"

#include <array>
#include <charconv>

#include "internal/utils/utf8.h"

namespace kestrune::docker {
namespace {

// Member names are matched only when this short; longer ones are passed over unread.
constexpr std::size_t kMaxKey = 32;
// A kept time has at most 19 digits and a sign.
constexpr std::size_t kMaxNumber = 24;

// The bytes a string's text goes on with: not its end, not an escape, not a control character.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Indexed by the numeric value of Slot, so the table must keep the enum's order: Slot::Name is 6
// and gives "name". The entries for name and image also serve as keys of the attribute map.
const char* slotName(int slot) {
  static constexpr const char* kNames[] = {"",     "Type",  "Action", "Actor",   "Actor.ID", "Actor.Attributes",
                                           "name", "image", "time",   "timeNano"};
  return kNames[slot];
}

}  // namespace

EventReader::EventReader(Handlers handlers, std::size_t maxText) : handlers_(std::move(handlers)), maxText_(maxText) {}

void EventReader::Feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // The bulk of a large event is the text of members passed over: run through it here.
    if (token_ == Token::String && !keep_ && escape_ == 0 && !needLow_ && !skipLine_) {
      while (i < bytes.size() && kPlainText[static_cast<unsigned char>(bytes[i])]) ++i;
      if (i == bytes.size()) return;
    }
    if (step(bytes[i])) ++i;
  }
}

bool EventReader::step(char c) {
  if (skipLine_) {
    skipLine_ = c != '\n';
    return true;
  }
  switch (token_) {
    case Token::String: stepString(c); return true;
    case Token::Number: return stepNumber(c);
    case Token::Literal: stepLiteral(c); return true;
    case Token::None: break;
  }
  if (!isSpace(c)) stepStructure(c);
  return true;
}

// A character between tokens: what it may be depends on what came before.
void EventReader::stepStructure(char c) {
  switch (expect_) {
    case Expect::Start: startEvent(c); return;
    case Expect::KeyOrEnd:
    case Expect::Key: keyOrEnd(c); return;
    case Expect::Colon: colon(c); return;
    case Expect::ValueOrEnd:
      if (c == ']') {
        close();
        return;
      }
      slot_ = Slot::None;
      beginValue(c);
      return;
    case Expect::Value: beginValue(c); return;
    case Expect::CommaOrEnd: commaOrEnd(c); return;
  }
}

void EventReader::startEvent(char c) {
  if (c != '{') {
    fail(c, "not an event object");
    return;
  }
  event_ = APIEvent{};
  rejected_.clear();
  stack_.push_back(Frame{false, Scope::Event});
  expect_ = Expect::KeyOrEnd;
}

void EventReader::keyOrEnd(char c) {
  if (c == '"') {
    beginString(true, true, kMaxKey);
  } else if (c == '}' && expect_ == Expect::KeyOrEnd) {
    close();
  } else {
    fail(c, "invalid JSON: a member name was expected");
  }
}

// The colon after a member name: the name, in the object it stands in, picks the slot.
void EventReader::colon(char c) {
  if (c != ':') {
    fail(c, "invalid JSON: a colon was expected");
    return;
  }
  const Scope in = stack_.back().In;
  const std::string& key = lastKey_;
  slot_ = Slot::None;
  if (in == Scope::Event) {
    if (key == "Type") slot_ = Slot::Type;
    if (key == "Action") slot_ = Slot::Action;
    if (key == "Actor") slot_ = Slot::Actor;
    if (key == "time") slot_ = Slot::Time;
    if (key == "timeNano") slot_ = Slot::TimeNano;
  } else if (in == Scope::Actor) {
    if (key == "ID") slot_ = Slot::ID;
    if (key == "Attributes") slot_ = Slot::Attributes;
  } else if (in == Scope::Attributes) {
    if (key == "name") slot_ = Slot::Name;
    if (key == "image") slot_ = Slot::Image;
  }
  expect_ = Expect::Value;
}

void EventReader::commaOrEnd(char c) {
  if (c == ',') {
    expect_ = stack_.back().Array ? Expect::Value : Expect::Key;
    slot_ = Slot::None;
  } else if (c == (stack_.back().Array ? ']' : '}')) {
    close();
  } else {
    fail(c, "invalid JSON: a comma or the end of the value was expected");
  }
}

void EventReader::beginValue(char c) {
  const Slot slot = slot_;
  const bool text =
      slot == Slot::Type || slot == Slot::Action || slot == Slot::ID || slot == Slot::Name || slot == Slot::Image;
  const bool number = slot == Slot::Time || slot == Slot::TimeNano;
  const bool object = slot == Slot::Actor || slot == Slot::Attributes;
  if (c == '{' || c == '[') {
    // The event object itself takes the first place on the stack, so with a limit of 64 the 65th
    // opening bracket fails.
    if (stack_.size() >= kMaxEventDepth) {
      fail(c, "event nested deeper than " + std::to_string(kMaxEventDepth));
      return;
    }
    // A container in the wrong place, such as an array for Actor, is still walked to its end to
    // stay in step with the JSON. Its scope becomes Other, so nothing inside it can fill a slot.
    if (slot != Slot::None && !(c == '{' && object)) wrongType(slot);
    const Scope in = c == '['                   ? Scope::Other
                     : slot == Slot::Actor      ? Scope::Actor
                     : slot == Slot::Attributes ? Scope::Attributes
                                                : Scope::Other;
    stack_.push_back(Frame{c == '[', in});
    expect_ = c == '[' ? Expect::ValueOrEnd : Expect::KeyOrEnd;
  } else if (c == '"') {
    if (slot != Slot::None && !text) wrongType(slot);
    beginString(false, text, maxText_);
  } else if (c == '-' || isDigit(c)) {
    if (slot != Slot::None && !number) wrongType(slot);
    token_ = Token::Number;
    keep_ = number;
    overflow_ = false;
    text_.assign(keep_ ? 1 : 0, c);
    numberState_ = c == '-' ? 0 : c == '0' ? 1 : 2;
  } else if (c == 't' || c == 'f' || c == 'n') {
    if (c == 'n') {
      // null: as if the member were absent
      if (slot == Slot::Name || slot == Slot::Image) event_.Actor.Attributes.erase(slotName(static_cast<int>(slot)));
    } else if (slot != Slot::None) {
      wrongType(slot);
    }
    token_ = Token::Literal;
    literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
    // The first letter has already been matched by the choice of word, so comparison starts at
    // index 1.
    literalAt_ = 1;
  } else {
    fail(c, "invalid JSON: a value was expected");
  }
}

void EventReader::beginString(bool key, bool keep, std::size_t limit) {
  token_ = Token::String;
  key_ = key;
  keep_ = keep;
  limit_ = limit;
  overflow_ = false;
  text_.clear();
  escape_ = 0;
  needLow_ = false;
}

// A text of exactly limit_ bytes is kept. One byte more discards all of it, and the swap gives the
// memory back, which clear() need not do; the rest of the string is then only checked.
void EventReader::append(char c) {
  if (!keep_ || overflow_) return;
  if (text_.size() >= limit_) {
    overflow_ = true;
    std::string().swap(text_);
    return;
  }
  text_.push_back(c);
}

void EventReader::stepString(char c) {
  if (escape_ == 1) {
    escape_ = 0;
    if (needLow_ && c != 'u') return fail(c, "invalid JSON: a lone surrogate in a string");
    switch (c) {
      case '"':
      case '\\':
      case '/': return append(c);
      case 'b': return append('\b');
      case 'f': return append('\f');
      case 'n': return append('\n');
      case 'r': return append('\r');
      case 't': return append('\t');
      case 'u':
        escape_ = 2;
        unit_ = 0;
        return;
      default: return fail(c, "invalid JSON: an unknown escape in a string");
    }
  }
  if (escape_ >= 2) return appendUnit(c);
  if (needLow_ && c != '\\') return fail(c, "invalid JSON: a lone surrogate in a string");
  if (c == '\\') {
    escape_ = 1;
  } else if (c == '"') {
    endString();
  } else if (static_cast<unsigned char>(c) < 0x20) {
    fail(c, "invalid JSON: a control character in a string");
  } else {
    append(c);
  }
}

void EventReader::appendUnit(char c) {
  const int digit = hexValue(c);
  if (digit < 0) return fail(c, "invalid JSON: a bad \\u escape in a string");
  unit_ = unit_ * 16 + static_cast<char32_t>(digit);
  // escape_ goes from 2 to 6 over the four hex digits; until the last one there is no complete
  // unit to look at.
  if (++escape_ < 6) return;
  escape_ = 0;
  const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
  const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
  char32_t rune = unit_;
  if (needLow_) {
    if (!low) return fail(c, "invalid JSON: a lone surrogate in a string");
    needLow_ = false;
    // Each half supplies ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    rune = 0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00);
  } else if (high) {
    high_ = unit_;
    needLow_ = true;
    return;
  } else if (low) {
    return fail(c, "invalid JSON: a lone surrogate in a string");
  }
  if (!keep_ || overflow_) return;
  std::string encoded;
  utils::AppendRune(encoded, rune);
  for (const char byte : encoded) append(byte);
}

void EventReader::endString() {
  token_ = Token::None;
  if (key_) {
    key_ = false;
    // A name that was too long becomes empty, which matches no slot, so its value is passed over.
    lastKey_ = overflow_ ? std::string() : text_;
    expect_ = Expect::Colon;
    return;
  }
  if (keep_) {
    const Slot slot = slot_;
    const bool attribute = slot == Slot::Name || slot == Slot::Image;
    // UTF-8 is checked on the finished text because a character's bytes may arrive in separate
    // Feed calls. A bad attribute costs only itself; a bad type, action or ID rejects the event.
    if (overflow_ || !utils::ValidUTF8(text_)) {
      if (attribute) {
        dropAttribute(slot);
      } else {
        reject("event member " + std::string(slotName(static_cast<int>(slot))) +
               (overflow_ ? " longer than " + std::to_string(limit_) + " bytes" : " is not UTF-8"));
      }
    } else if (attribute) {
      event_.Actor.Attributes[slotName(static_cast<int>(slot))] = text_;
    } else {
      std::string& field = slot == Slot::Type ? event_.Type : slot == Slot::Action ? event_.Action : event_.Actor.ID;
      field = text_;
    }
  }
  keep_ = false;
  // Small buffers are kept for the next string, while one grown past 4096 bytes is released so
  // that a single long text does not hold memory for the life of the stream.
  if (text_.capacity() > 4096) std::string().swap(text_);
  endValue();
}

// Numbers have no closing character, so the end shows only when a byte fits no transition; false
// then asks the caller to offer that byte again. For example, "-0.5e3" passes through states 0, 1,
// 3, 4, 5 and 7.
bool EventReader::stepNumber(char c) {
  // States: 0 after '-', 1 after a leading 0, 2 in the whole part, 3 after '.', 4 in the
  // fraction, 5 after the exponent's letter, 6 after its sign, 7 in the exponent.
  int next = -1;
  switch (numberState_) {
    case 0:
      if (isDigit(c)) next = c == '0' ? 1 : 2;
      break;
    case 1:
    case 2:
    case 4:
      // No digit may follow a leading zero: in "01" the number ends at 0, and the 1 then fails
      // where a comma or an end is expected.
      if (isDigit(c) && numberState_ != 1) next = numberState_;
      if (c == '.' && numberState_ != 4) next = 3;
      if (c == 'e' || c == 'E') next = 5;
      break;
    case 3:
      if (isDigit(c)) next = 4;
      break;
    case 5:
      if (c == '+' || c == '-') next = 6;
      if (isDigit(c)) next = 7;
      break;
    case 6:
    case 7:
      if (isDigit(c)) next = 7;
      break;
  }
  if (next < 0) {
    // Only these states may end a number; "1." stops in state 3 and is malformed.
    const bool complete = numberState_ == 1 || numberState_ == 2 || numberState_ == 4 || numberState_ == 7;
    if (!complete) {
      fail(c, "invalid JSON: a malformed number");
      return true;
    }
    endNumber();
    return false;  // c follows the number
  }
  if (keep_ && !overflow_) {
    if (text_.size() >= kMaxNumber) {
      overflow_ = true;
    } else {
      text_.push_back(c);
    }
  }
  numberState_ = next;
  return true;
}

void EventReader::endNumber() {
  token_ = Token::None;
  if (keep_) {
    std::int64_t value = 0;
    const char* end = text_.data() + text_.size();
    const auto parsed = std::from_chars(text_.data(), end, value);
    // The whole text must be consumed: for "1.5" or "1e3" parsing stops early and the event is
    // rejected, as it is for 9223372036854775808, one above the 64-bit maximum.
    if (overflow_ || parsed.ec != std::errc() || parsed.ptr != end) {
      reject("event member " + std::string(slotName(static_cast<int>(slot_))) + " is not a whole number of 64 bits");
    } else {
      (slot_ == Slot::Time ? event_.Time : event_.TimeNano) = value;
    }
    keep_ = false;
  }
  endValue();
}

void EventReader::stepLiteral(char c) {
  if (c != literal_[literalAt_]) return fail(c, "invalid JSON: an unknown word");
  // Done as soon as the last letter matches. Anything stuck to the word, like the x in "truex", is
  // refused by the next step.
  if (literal_[++literalAt_] != '\0') return;
  token_ = Token::None;
  endValue();
}

// Callers have already matched the bracket to the top frame. Closing an inner container just
// completes a value of its parent; closing the outermost one reports the object, either as an
// event or with the reason it was rejected.
void EventReader::close() {
  stack_.pop_back();
  if (!stack_.empty()) return endValue();
  expect_ = Expect::Start;
  if (rejected_.empty()) {
    handlers_.OnEvent(std::move(event_));
  } else {
    handlers_.OnUndecodable(utils::Error(rejected_));
  }
  event_ = APIEvent{};
}

void EventReader::endValue() {
  expect_ = Expect::CommaOrEnd;
  slot_ = Slot::None;
}

// Clears slot_ so that the value still to be read goes nowhere; beginValue therefore works from
// the copy it took beforehand.
void EventReader::wrongType(Slot slot) {
  if (slot == Slot::Name || slot == Slot::Image) return dropAttribute(slot);
  const bool number = slot == Slot::Time || slot == Slot::TimeNano;
  const bool object = slot == Slot::Actor || slot == Slot::Attributes;
  reject("event member " + std::string(slotName(static_cast<int>(slot))) + " is not " +
         (number   ? "a number"
          : object ? "an object"
                   : "a text"));
  slot_ = Slot::None;  // what follows is read, not kept
}

void EventReader::dropAttribute(Slot slot) {
  if (slot == Slot::None) return;
  const std::string name = slotName(static_cast<int>(slot));
  // Removes a value stored by an earlier member of the same name, so an attribute reported as
  // dropped is not delivered with a stale text.
  event_.Actor.Attributes.erase(name);
  if (handlers_.OnDropped) handlers_.OnDropped(name);
  slot_ = Slot::None;
}

// Keeps the first reason only. The object is still read to its end, and close reports it once.
void EventReader::reject(const std::string& message) {
  if (rejected_.empty()) rejected_ = message;
}

// Unlike reject, this reports at once and abandons the object, since the nesting can no longer be
// relied on.
void EventReader::fail(char c, const std::string& message) {
  handlers_.OnUndecodable(utils::Error(message));
  stack_.clear();
  token_ = Token::None;
  expect_ = Expect::Start;
  keep_ = key_ = overflow_ = needLow_ = false;
  escape_ = 0;
  slot_ = Slot::None;
  std::string().swap(text_);
  event_ = APIEvent{};
  // When the offending byte is itself the line end, nothing is skipped; otherwise the intact line
  // after it would be lost.
  skipLine_ = c != '\n';
}

}  // namespace kestrune::docker
