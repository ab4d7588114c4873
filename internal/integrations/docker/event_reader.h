#pragma once

// The daemon's event stream, read as its bytes come. Only what a status message needs is kept
// (type, action, actor ID, the attributes "name" and "image", the times); every other member
// is checked and passed over whatever its size, so a container with megabytes of labels still
// has its events, in memory bounded by the kept texts and in time linear in the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.h"
#include "pkg/models/docker.h"

namespace kestrune::docker {

struct APIActor {
  std::string ID;
  models::StringMap Attributes;  // only "name" and "image" are read
};
struct APIEvent {
  std::string Type;
  std::string Action;
  APIActor Actor;
  std::int64_t Time = 0;      // Unix seconds
  std::int64_t TimeNano = 0;  // Unix nanoseconds; 0 when the daemon sent none
};

// Longest text kept from one event member; names, image references and IDs are far shorter.
inline constexpr std::size_t kMaxEventText = 64u << 10;
// Deepest nesting of an event object; the daemon's are three deep.
inline constexpr std::size_t kMaxEventDepth = 64;

class EventReader {
 public:
  struct Handlers {
    std::function<void(APIEvent)> OnEvent;
    // An object that is not an event, or bytes that are not JSON (the reading goes on after the
    // next line end).
    std::function<void(const utils::Error&)> OnUndecodable;
    // An attribute left out for its size or form; the event itself is delivered.
    std::function<void(std::string_view attribute)> OnDropped;
  };

  explicit EventReader(Handlers handlers, std::size_t maxText = kMaxEventText);
  void Feed(std::string_view bytes);

 private:
  enum class Scope : std::uint8_t { Event, Actor, Attributes, Other };
  enum class Slot : std::uint8_t { None, Type, Action, Actor, ID, Attributes, Name, Image, Time, TimeNano };
  enum class Expect : std::uint8_t { Start, KeyOrEnd, Key, Colon, Value, ValueOrEnd, CommaOrEnd };
  enum class Token : std::uint8_t { None, String, Number, Literal };
  struct Frame {
    bool Array = false;
    Scope In = Scope::Other;
  };

  // Handles one byte; false when it must be handled again (it ended a number).
  bool step(char c);
  void stepStructure(char c);
  void startEvent(char c);
  void keyOrEnd(char c);
  void colon(char c);
  void commaOrEnd(char c);
  void stepString(char c);
  bool stepNumber(char c);
  void stepLiteral(char c);
  void beginValue(char c);
  void beginString(bool key, bool keep, std::size_t limit);
  void append(char c);
  void appendUnit(char c);
  void close();
  void endValue();
  void endString();
  void endNumber();
  void wrongType(Slot slot);
  void fail(char c, const std::string& message);
  void reject(const std::string& message);
  void dropAttribute(Slot slot);

  Handlers handlers_;
  std::size_t maxText_;
  std::vector<Frame> stack_;
  Expect expect_ = Expect::Start;
  Token token_ = Token::None;
  bool skipLine_ = false;  // after bytes that are not JSON: up to the next line end

  // The string being read: a key, a kept text or one passed over.
  bool key_ = false;
  bool keep_ = false;  // its bytes are collected into text_, up to limit_
  bool overflow_ = false;
  std::size_t limit_ = 0;
  std::string text_;
  int escape_ = 0;  // 0 none, 1 after the backslash, 2 to 5 the hex digits of a \u escape
  char32_t unit_ = 0;
  char32_t high_ = 0;  // a high surrogate waiting for its low half
  bool needLow_ = false;
  std::string lastKey_;
  Slot slot_ = Slot::None;  // where the value being read goes

  // The number or literal being read.
  int numberState_ = 0;
  const char* literal_ = nullptr;
  std::size_t literalAt_ = 0;

  APIEvent event_;
  std::string rejected_;  // why the current object is not an event; empty when it is one
};

}  // namespace kestrune::docker
