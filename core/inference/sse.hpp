#pragma once
// Reading a chat server's streamed reply: server-sent-event lines cut out of
// the body as its pieces arrive, however the pieces split the lines.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/line_splitter.hpp"
#include "core/util/limits.hpp"

namespace tv::inference {

// What one trimmed line of a chat completion stream says.
struct SseLine {
  enum class Kind {
    ignored,  // no data line, or a data line without a delta text
    delta,    // `text` is the next piece of the answer ("" counts)
    done,     // "data: [DONE]"
    error,    // the server reported an error inside the stream; `text` says what
  };
  Kind kind = Kind::ignored;
  std::string text;
};

// Reads "data: " lines (the colon and exactly one space): "[DONE]", a chunk
// whose choices[0].delta.content is a text, or an object with "error". A
// payload that is no JSON, or nests too deep, is ignored as any other.
[[nodiscard]] SseLine read_sse_line(std::string_view line);

// A chat reply's body read piece by piece: each delta handed to `delta` as
// soon as its line is complete, until "[DONE]" or an error line. A piece may
// end inside a line or inside a UTF-8 character: the unfinished rest waits
// for the next piece, so a character is decoded only once all its bytes are
// there (a line feed never occurs inside one). Each line is decoded from
// UTF-8 (invalid bytes as U+FFFD) and trimmed of Unicode white space (the
// carriage return of CRLF included). Only the unfinished last line is kept,
// and only up to limits::chat_line bytes: a longer line ends the reading.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(std::function<void(std::string delta)> delta) : delta_(std::move(delta)) {}

  // False once the stream has ended ("[DONE]", an error line or a line over
  // the bound); nothing after that is read.
  bool feed(std::string_view piece);

  // The server's error text when the stream ended with an error line; for a
  // line over the bound, "The chat server sent a line longer than 4 MiB".
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  LineSplitter lines_{limits::chat_line};
  std::function<void(std::string)> delta_;
  std::optional<std::string> error_;
};

// "Chat server error {code}: {message}" from an error object's code and
// message (either may be missing), or from a body that is no such object.
[[nodiscard]] std::string chat_error_text(std::optional<long> status, std::string_view body);

}  // namespace tv::inference
