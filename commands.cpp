#include "commands.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "bot.h"
#include "keybaseclient/chat.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace botcore {

namespace {

// Aligns tab-separated cells into columns: the input is cut into lines at
// line feeds and each line into cells at tabs. A cell ended by a tab belongs
// to a column; the text after a line's last tab is its trailing cell. Runs of
// consecutive lines that all have a cell in column c form a block of column
// c, and every cell of a block is padded with spaces to the block's widest
// cell plus padding. Widths count code points; trailing cells are not padded.
std::string alignColumns(std::string_view text, std::size_t padding) {
  struct Line {
    std::vector<std::string_view> cells;  // column cells, then the trailing one
    bool newline = false;
  };
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    Line line;
    line.newline = end != std::string_view::npos;
    if (!line.newline) {
      end = text.size();
    }
    const std::string_view body = text.substr(start, end - start);
    std::size_t cell = 0;
    for (std::size_t tab;
         (tab = body.find('\t', cell)) != std::string_view::npos;
         cell = tab + 1) {
      line.cells.push_back(body.substr(cell, tab - cell));
    }
    line.cells.push_back(body.substr(cell));
    lines.push_back(std::move(line));
    start = end + 1;
  }

  // widths[i][c]: the padded width of column cell c of line i. A line that
  // has a cell in column c also has one in every column before it, so the
  // blocks of column c are simply the maximal runs of such lines.
  std::vector<std::vector<std::size_t>> widths(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    widths[i].resize(lines[i].cells.size() - 1);
  }
  std::size_t columns = 0;
  for (const Line& l : lines) {
    columns = std::max(columns, l.cells.size() - 1);
  }
  for (std::size_t c = 0; c < columns; ++c) {
    std::size_t i = 0;
    while (i < lines.size()) {
      if (lines[i].cells.size() - 1 <= c) {
        ++i;
        continue;
      }
      std::size_t j = i;
      std::size_t widest = 0;
      for (; j < lines.size() && lines[j].cells.size() - 1 > c; ++j) {
        widest = std::max(widest, lib::utf8::count(lines[j].cells[c]));
      }
      for (std::size_t k = i; k < j; ++k) {
        widths[k][c] = widest + padding;
      }
      i = j;
    }
  }

  std::string out;
  out.reserve(text.size() + 64);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (std::size_t c = 0; c + 1 < l.cells.size(); ++c) {
      out += l.cells[c];
      out.append(widths[i][c] - lib::utf8::count(l.cells[c]), ' ');
    }
    out += l.cells.back();
    if (l.newline) {
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::string meetingReply(const jitsiMeeting& m) {
  std::string text = "Here's your meeting:\nURL:\t";
  text += m.getURL();
  text += "\nPIN:\t";
  text += m.getPIN();
  text += "\nDial In:\t\n```\n";
  for (const phoneNumber& p : m.Phone) {
    text += "    ";
    text += p.Country;
    text += '\t';
    text += p.Number;
    text += "\t\n";
  }
  text += "```\n";
  return alignColumns(text, 3);
}

lib::Async<void> setupMeeting(bot& b,
                              const keybaseclient::ConversationId& convid,
                              keybaseclient::MessageId msgid,
                              const std::vector<std::string>& words,
                              const std::string& membersType) {
  // The reply is a new message in the conversation, whatever was asked.
  (void)msgid;
  (void)words;
  (void)membersType;
  b.debug("command recieved in conversation %s", convid);
  lib::Result<jitsiMeeting> m = co_await newJitsiMeeting(b.http);
  if (!m) {
    lib::log(m.error().text);
    co_await keybaseclient::postText(b.k, convid, meetingFailureText);
    co_return;
  }
  const std::string reply = meetingReply(*m);
  co_await keybaseclient::postText(b.k, convid, reply);
}

}  // namespace botcore
