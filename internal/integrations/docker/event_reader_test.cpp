/*
 * Feeds text streams to an EventReader in pieces of a chosen size and compares what its handlers
 * report with expected lines. The read helper flattens decoded events and errors into one ordered
 * list, so a test also checks their order relative to each other; dropped attribute names go to a
 * second list. The cases cover cuts at awkward places, large labels, the limit on text length and
 * malformed input. In each case with bad input, a good event follows, which shows that the reader
 * has recovered.
 */
#include "internal/integrations/docker/event_reader.h"

#include <gtest/gtest.h>

namespace kestrune::docker {
namespace {

// What a reader made of a stream: "event" lines as type/action/id/name/image/time/timeNano,
// "bad" lines with the error.
struct Outcome {
  // Events and errors share this list because their relative order is part of what the tests
  // compare.
  std::vector<std::string> Lines;
  std::vector<std::string> Dropped;
};

// The piece must be above zero, since the loop advances by it. The handlers write into the local
// outcome by reference, so the reader must not outlive this call.
Outcome read(std::string_view stream, std::size_t piece, std::size_t maxText = kMaxEventText) {
  Outcome out;
  EventReader::Handlers handlers;
  handlers.OnEvent = [&](APIEvent e) {
    std::string line = "event " + e.Type + "/" + e.Action + "/" + e.Actor.ID;
    for (const char* key : {"name", "image"}) {
      const auto found = e.Actor.Attributes.find(key);
      // An attribute that is absent shows as "-", which keeps it distinct from one that is present
      // but empty.
      line += "/" + (found == e.Actor.Attributes.end() ? std::string("-") : found->second);
    }
    out.Lines.push_back(line + "/" + std::to_string(e.Time) + "/" + std::to_string(e.TimeNano));
    EXPECT_LE(e.Actor.Attributes.size(), 2u) << "only name and image are kept";
  };
  handlers.OnUndecodable = [&](const utils::Error& error) { out.Lines.push_back("bad " + error.Message()); };
  handlers.OnDropped = [&](std::string_view name) { out.Dropped.emplace_back(name); };
  EventReader reader(std::move(handlers), maxText);
  // The last piece may be shorter, because substr stops at the end: 10 bytes in pieces of 7 are
  // fed as 7 and 3.
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.Feed(stream.substr(at, piece));
  return out;
}

TEST(EventReader, KeepsTheEventsFieldsWhereverTheStreamIsCut) {
  // Braces and brackets inside the maintainer text must not count as nesting, and the lower-case
  // status and id must not be taken for Action and Actor.ID. The second and third events touch
  // without a newline, so the end of an object has to end the event. The third has a null name,
  // which counts as absent and is not reported as dropped.
  const std::string stream =
      R"({"status":"start","id":"c1","from":"nginx","Type":"container","Action":"start","Actor":{"ID":"c1",)"
      R"("Attributes":{"image":"nginx:1","name":"w\u00e9b \"1\"\ud83d\ude00","maintainer":"} { \" ]"}},)"
      R"("scope":"local","time":1700000000,"timeNano":1700000000123456789})"
      "\n"
      R"(  {"Type":"network","Action":"connect","Actor":{"ID":"n1","Attributes":{"container":"c1"}},)"
      R"("x":[1,-0.5e+3,true,false,null,{"y":[]}],"time":1700000001}{"Type":"container","Action":"die",)"
      R"("Actor":{"ID":"c2","Attributes":{"name":null,"exitCode":"0"}},"time":1700000002})"
      "\r\n";
  // The escaped surrogate pair becomes the four bytes F0 9F 98 80. The first literal is split
  // before the "b", because a hex escape takes every hex digit that follows it. A missing timeNano
  // reads as 0.
  const std::vector<std::string> want = {
      "event container/start/c1/w\xC3\xA9"
      "b \"1\"\xF0\x9F\x98\x80/nginx:1/1700000000/1700000000123456789",
      "event network/connect/n1/-/-/1700000001/0",
      "event container/die/c2/-/-/1700000002/0",
  };
  // A piece of one byte cuts inside every escape, number and word; the last size hands over the
  // whole stream at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    const Outcome got = read(stream, piece);
    EXPECT_EQ(got.Lines, want);
    EXPECT_TRUE(got.Dropped.empty());
  }
}

// The daemon copies every label into the event: megabytes of them must cost the event nothing.
TEST(EventReader, ContainerWithLargeLabelsKeepsItsEvent) {
  // Eleven labels of 100000 bytes give the 1.1 million bytes asserted below. They come before
  // image and name, so the reader must get past them to find the two it keeps.
  std::string labels;
  for (int i = 0; i < 11; ++i)
    labels += R"("label)" + std::to_string(i) + R"(":")" + std::string(100000, 'v') + R"(",)";
  const std::string id(64, 'a');
  const std::string stream = R"({"Type":"container","Action":"stop","Actor":{"ID":")" + id + R"(","Attributes":{)" +
                             labels + R"("image":"local/busybox:1.35","name":"big"}},"time":1700000000,)" +
                             R"("timeNano":1700000000000000001})" + "\n";
  ASSERT_GT(stream.size(), 1100000u);
  const Outcome got = read(stream, 16384);
  // The final 1 in timeNano would be lost if the number went through a double, which cannot hold
  // 19 digits exactly.
  EXPECT_EQ(got.Lines, (std::vector<std::string>{"event container/stop/" + id +
                                                 "/big/local/busybox:1.35/1700000000/1700000000000000001"}));
}

TEST(EventReader, OversizedAttributeIsDroppedNotTheEvent) {
  // With a limit of 16 bytes, a name of 17 and an image that is an object are dropped, but an ID
  // of 17 costs the whole event. The last name is nine characters yet 18 bytes in UTF-8, so it is
  // dropped too: bytes count, not characters.
  const std::string stream = R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{"name":")" +
                             std::string(17, 'n') +
                             R"(","image":{"odd":1}}},"time":5})"
                             "\n"
                             R"({"Type":"container","Action":"start","Actor":{"ID":")" +
                             std::string(17, 'i') +
                             R"("}}{"Type":"container","Action":"pause","Actor":{"ID":"c3","Attributes":{"name":)"
                             R"("\u00ff\u00ff\u00ff\u00ff\u00ff\u00ff\u00ff\u00ff\u00ff"}}})";
  const Outcome got = read(stream, 5, 16);
  // The pause event follows the rejected one on the same line, so an overlong ID must not make the
  // reader skip the rest of that line.
  EXPECT_EQ(got.Lines, (std::vector<std::string>{"event container/start/c1/-/-/5/0",
                                                 "bad event member Actor.ID longer than 16 bytes",
                                                 "event container/pause/c3/-/-/0/0"}));
  EXPECT_EQ(got.Dropped, (std::vector<std::string>{"name", "image", "name"}));
}

// Each bad value is reported once and the reading goes on with the next line.
TEST(EventReader, BadValuesAreReportedAndTheStreamGoesOn) {
  const std::string good = R"({"Type":"container","Action":"kill","Actor":{"ID":"ok"},"time":1})";
  struct Row {
    std::string bad;
    std::string error;
  };
  // The last two rows separate two checks: 65 opening brackets fail at the first, as the value is
  // no object, while an object holding 64 arrays reaches depth 65 and fails on nesting. In the row
  // with 01, the zero is already a complete number, so the 1 stands where a comma was due.
  const Row rows[] = {
      {"{not json}", "invalid JSON: a member name was expected"},
      {"[1,2]", "not an event object"},
      {R"({"Type":5})", "event member Type is not a text"},
      {R"({"Actor":"x"})", "event member Actor is not an object"},
      {R"({"time":1.5})", "event member time is not a whole number of 64 bits"},
      {R"({"timeNano":99999999999999999999})", "event member timeNano is not a whole number of 64 bits"},
      {R"({"a":1,})", "invalid JSON: a member name was expected"},
      {R"({"a":01})", "invalid JSON: a comma or the end of the value was expected"},
      {R"({"a":-})", "invalid JSON: a malformed number"},
      {R"({"a":tru})", "invalid JSON: an unknown word"},
      {R"({"s":"\ud800x"})", "invalid JSON: a lone surrogate in a string"},
      {R"({"s":"\q"})", "invalid JSON: an unknown escape in a string"},
      {"{\"s\":\"a\tb\"}", "invalid JSON: a control character in a string"},
      {std::string(65, '['), "not an event object"},
      {R"({"a":)" + std::string(64, '['), "event nested deeper than 64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bad);
    // Several rows leave a string, an object or an array open, so the newline is what lets the
    // reader find the good event.
    const Outcome got = read(row.bad + "\n" + good + "\n", 3);
    EXPECT_EQ(got.Lines, (std::vector<std::string>{"bad " + row.error, "event container/kill/ok/-/-/1/0"}));
  }
}

}  // namespace
}  // namespace kestrune::docker
