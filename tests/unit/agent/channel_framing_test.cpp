#include "agent/channel_framing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>

#include <string>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "agent/channel_writer.h"

namespace mb {
namespace {

// Feeds `bytes` into a pipe from a thread and reads every line back.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Bytes a writer sends, and what a reader makes of them.
struct ReadCase {
  std::string input;
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Every line `reader` gives until its end or its error.
Outcome read_all(LineReader& reader) {
  Outcome outcome;
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      outcome.error = line.error().text();
      break;
    }
    if (!*line) break;
    outcome.lines.emplace_back(**line);
  }
  return outcome;
}

Outcome read_all(std::string bytes, std::size_t max_line = kMaxAgentLineBytes) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]);
  std::thread writer([fd = ends[1], bytes = std::move(bytes)] {
    (void)write_all(fd, bytes);
    ::close(fd);
  });
  LineReader reader(read_end.get(), max_line);
  Outcome outcome = read_all(reader);
  read_end.reset();  // a writer still blocked on a full pipe gets EPIPE
  writer.join();
  return outcome;
}

TEST(LineReader, CutsLinesAndReportsHowTheStreamEnded) {
  ReadCase const cases[] = {
      {"", {}, std::nullopt},
      {"a\nb\n", {"a\n", "b\n"}, std::nullopt},
      {"\n\n", {"\n", "\n"}, std::nullopt},
      {"a\nunfinished", {"a\n"}, kIncompleteMessageText},
      {"ok\n\xff\xfe\n", {"ok\n"}, kInvalidEncodingText},
      {std::string(20000, 'x') + "\n", {std::string(20000, 'x') + "\n"}, std::nullopt},
  };
  for (auto const& c : cases) {
    auto outcome = read_all(c.input);
    EXPECT_EQ(outcome.lines, c.lines) << c.input.substr(0, 20);
    EXPECT_EQ(outcome.error, c.error) << c.input.substr(0, 20);
  }
}

// A writer process that leaves a child of its own holding the pipe, writes
// `bytes` and exits; returns its process handle and the child's pid.
struct EndedWriter {
  Fd process;
  pid_t holder = -1;
};

EndedWriter write_and_exit_leaving_a_holder(int write_end, std::string const& bytes) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t const writer = ::fork();
  if (writer == 0) {
    pid_t const holder = ::fork();
    if (holder == 0) {
      ::pause();  // holds the write end until the test ends it
      ::_exit(0);
    }
    (void)!::write(ready[1], &holder, sizeof holder);
    bool const written = static_cast<bool>(write_all(write_end, bytes));
    ::_exit(written ? 0 : 1);
  }
  ::close(ready[1]);
  EndedWriter ended;
  EXPECT_EQ(::read(ready[0], &ended.holder, sizeof ended.holder), static_cast<ssize_t>(sizeof ended.holder));
  ::close(ready[0]);
  ended.process.reset(static_cast<int>(::syscall(SYS_pidfd_open, writer, 0)));
  EXPECT_TRUE(ended.process) << "no pidfd";
  return ended;
}

TEST(LineReader, EndsAfterWhatItsWriterLeftWhenTheWriterEnds) {
  // Lines, one longer than the pipe holds, and an unfinished one: all read,
  // then the end, although the holder keeps the pipe open.
  std::string const big = std::string(300000, 'b') + "\n";
  ReadCase const cases[] = {
      {"", {}, std::nullopt},
      {"a\n" + big + "c\n", {"a\n", big, "c\n"}, std::nullopt},
      {"a\nunfinished", {"a\n"}, kIncompleteMessageText},
  };
  for (auto const& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read_end(ends[0]);
    EndedWriter writer = write_and_exit_leaving_a_holder(ends[1], c.input);
    ::close(ends[1]);
    auto reading = std::async(std::launch::async, [&] {
      LineReader reader(read_end.get(), kMaxAgentLineBytes, writer.process.get());
      return read_all(reader);
    });
    // Long enough that only a reader waiting for the holder reaches it.
    bool const ended = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(writer.holder, SIGKILL);  // which ends a waiting reader's stream too
    Outcome const outcome = reading.get();
    EXPECT_TRUE(ended) << "the reader waited for the holder to let the pipe go";
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(writer.process.get()), &info, WEXITED);
    EXPECT_EQ(info.si_status, 0) << "the writer could not write everything";
    EXPECT_EQ(outcome.lines, c.lines) << c.input.substr(0, 20);
    EXPECT_EQ(outcome.error, c.error) << c.input.substr(0, 20);
  }
}

TEST(LineReader, LimitCountsTheLineFeed) {
  // The cap is a parameter so the boundary can be shown with small lines.
  constexpr std::size_t kCap = 10000;
  auto exact = read_all(std::string(kCap - 1, 'x') + "\n", kCap);
  EXPECT_EQ(exact.lines.size(), 1u);
  EXPECT_FALSE(exact.error);
  auto over = read_all(std::string(kCap, 'x') + "\n", kCap);
  EXPECT_TRUE(over.lines.empty());
  EXPECT_EQ(over.error, kMessageTooLargeText);
  // Refused before its line feed arrives.
  auto unterminated = read_all(std::string(kCap + 1, 'x'), kCap);
  EXPECT_EQ(unterminated.error, kMessageTooLargeText);
}

std::string nested_array(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(Envelope, DecodesObjectAndArrayForms) {
  struct Case {
    std::string line;
    bool valid;
    std::optional<std::string> type = {};
    std::optional<std::uint64_t> id = {};
    std::optional<std::string> channel = {};
    std::optional<std::string> window = {};
    std::optional<std::string> error = {};
    std::optional<std::string> value = {};
  };
  Case const cases[] = {
      {R"({"type":"event"})", true, "event", {}, {}, {}, {}, {}},
      {" {\"type\":\"result\",\"id\":7,\"value\":3}\r\n", true, "result", 7, {}, {}, {}, "3"},
      {R"({"value":{ "b" : 1,"a":2 },"type":"event","extra":[[[]]]})", true, "event", {}, {}, {}, {}, R"({ "b" : 1,"a":2 })"},
      {R"({"type":"result","id":"7","value":null})", true, "result", {}, {}, {}, {}, {}},
      {R"({"type":"result","id":7.0})", true, "result", {}, {}, {}, {}, {}},
      {R"({"type":"result","id":-1})", true, "result", {}, {}, {}, {}, {}},
      {R"({"type":5,"error":1,"window":[]})", true, {}, {}, {}, {}, {}, {}},
      {R"({"type":"result","error":"boom","value":3})", true, "result", {}, {}, {}, "boom", "3"},
      {R"(["event",null,"main","pinewell:event",null,5])", true, "event", {}, "pinewell:event", "main", {}, "5"},
      {R"(["event",null,"main","pinewell:event",null])", false},
      {R"(["event",null,"main","pinewell:event",null,5,6])", false},
      {R"({"type":"event","type":"host"})", false},
      {R"({"x":1,"x":2})", false},
      {R"({"type":"event"} x)", false},
      {"", false},
      {"   ", false},
      {"5", false},
      {R"("event")", false},
      {"{\"type\":\"event\"", false},
  };
  for (auto const& c : cases) {
    auto envelope = decode_envelope(c.line);
    ASSERT_EQ(envelope.has_value(), c.valid) << c.line;
    if (!envelope) continue;
    EXPECT_EQ(envelope->type, c.type) << c.line;
    EXPECT_EQ(envelope->id, c.id) << c.line;
    EXPECT_EQ(envelope->channel, c.channel) << c.line;
    EXPECT_EQ(envelope->window, c.window) << c.line;
    EXPECT_EQ(envelope->error, c.error) << c.line;
    EXPECT_EQ(envelope->value ? std::optional<std::string>(*envelope->value) : std::nullopt, c.value) << c.line;
  }
}

TEST(Envelope, NestingLimitAppliesToDecodedMembersOnly) {
  // The outer object is one level: 126 more pass, 127 more do not.
  EXPECT_TRUE(decode_envelope(R"({"type":"event","window":)" + nested_array(126) + "}"));
  EXPECT_FALSE(decode_envelope(R"({"type":"event","window":)" + nested_array(127) + "}"));
  EXPECT_TRUE(decode_envelope(R"({"type":"event","value":)" + nested_array(1000) + "}"));
  EXPECT_TRUE(decode_envelope(R"({"type":"event","other":)" + nested_array(1000) + "}"));
}

TEST(HostRequest, TakesDefaultsForUnusableMembers) {
  struct Case {
    std::string_view line;
    std::uint64_t id;
    std::string method;
    json::Value args;
  };
  Case const cases[] = {
      {R"({"type":"host","id":9,"method":"quit","args":{"a":1}})", 9, "quit", json::Object{{"a", 1}}},
      {R"({"type":"host","method":"window-geometry"})", 0, "window-geometry", json::Value()},
      {R"({"type":"host","id":18446744073709551615,"method":5})", 18446744073709551615u, "", json::Value()},
      {R"({"type":"host","id":1.5,"method":"x","args":[1]})", 0, "x", json::Array{1}},
      {R"(["host",3,null,null,null,null])", 0, "", json::Value()},
      {R"({"type":"host","id":2,"method":"clipboard","args":{"text":"cut \ud83d"}})", 2, "clipboard",
       json::Object{{"text", "cut \uFFFD"}}},
  };
  for (auto const& c : cases) {
    auto request = read_host_request(c.line);
    ASSERT_TRUE(request) << c.line;
    EXPECT_EQ(request->id, c.id) << c.line;
    EXPECT_EQ(request->method, c.method) << c.line;
    EXPECT_EQ(request->args, c.args) << c.line;
  }
  // Too deep anywhere in the line: dropped without an answer.
  EXPECT_FALSE(read_host_request(R"({"type":"host","args":)" + nested_array(127) + "}"));
  EXPECT_TRUE(read_host_request(R"({"type":"host","args":)" + nested_array(126) + "}"));
}

TEST(HostRequest, ArgsTextIsTheMemberAsWritten) {
  struct Case {
    std::string_view line;
    std::string_view args_text;
  };
  constexpr Case kCases[] = {
      {R"({"type":"host","method":"surface","args":{ "b" : 1, "a" : "photo-\udcff.jpg" }})",
       R"({ "b" : 1, "a" : "photo-\udcff.jpg" })"},
      {R"({"args":[1],"type":"host","args":"later"})", R"("later")"},
      {R"({"type":"host","method":"surface"})", "null"},
      {R"(["host",1,null,null,null,{"a":1}])", "null"},
  };
  for (auto const& c : kCases) EXPECT_EQ(host_args_text(c.line), c.args_text) << c.line;
}

TEST(ResultOutcome, ErrorStringWinsOverValueWhichGoesOnAsWritten) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view value;  // JSON text
    std::string error;
  };
  Case const cases[] = {
      {R"({"type":"result","id":7,"error":1,"value":3})", true, "3", ""},
      {R"({"type":"result","id":7,"error":"no","value":3})", false, "", "no"},
      {R"({"type":"result","id":7})", true, "null", ""},
      {R"({"type":"result","id":7,"value":null})", true, "null", ""},
      {R"({"type":"result","id":7,"value":{"b":[true]}})", true, R"({"b":[true]})", ""},
      // The value's own bytes: its spacing, member order, escapes and
      // numbers are the agent's, for the page to read.
      {R"({"type":"result","id":7,"value": { "b" : [ 1.50, -0 ], "a" : "\u00e9\ud83d\ude00" } })", true,
       R"({ "b" : [ 1.50, -0 ], "a" : "\u00e9\ud83d\ude00" })", ""},
      {R"(["result",7,null,null,null,["é",1e400]])", true, R"(["é",1e400])", ""},
      // Lone surrogates: JavaScript strings hold them, so the value keeps
      // them as written; the error is a text of the host's own.
      {R"({"type":"result","id":7,"value":{"name":"photo-\udcff.jpg"}})", true, R"({"name":"photo-\udcff.jpg"})", ""},
      {R"({"type":"result","id":7,"error":"cut \ud83d"})", false, "", "cut \uFFFD"},
  };
  for (auto const& c : cases) {
    auto envelope = decode_envelope(c.line);
    ASSERT_TRUE(envelope) << c.line;
    auto outcome = result_outcome(*envelope);
    ASSERT_TRUE(outcome) << c.line;
    ASSERT_EQ(outcome->has_value(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(**outcome, c.value) << c.line;
    } else {
      EXPECT_EQ(outcome->error().text(), c.error) << c.line;
    }
  }
  // A value deeper than 127 levels is dropped and the request stays pending.
  // The envelope holds views into the line, so the line must outlive it.
  std::string const deep_line = R"({"type":"result","id":1,"value":)" + nested_array(128) + "}";
  auto deep = decode_envelope(deep_line);
  ASSERT_TRUE(deep);
  EXPECT_FALSE(result_outcome(*deep));
}

}  // namespace
}  // namespace mb
