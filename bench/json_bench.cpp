// Throughput of the JSON reader on the client's event lines: the realistic
// "chat" lines of the fixtures decoded into full ChatLine records (every key
// declared, the line checked completely), one long line that carries every
// key of a chat message, and for comparison validation alone, the Value tree
// and the writer.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   -DBUILD_BENCHMARKS=ON cmake --build build-rel --target json_bench &&
//   build-rel/bench/json_bench

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "keybaseclient/events.h"
#include "keybaseclient/events_schema.h"
#include "lib/json_decode.h"
#include "lib/json_render.h"
#include "lib/json_schema.h"
#include "lib/json_value.h"
#include "tests/support/files.h"

namespace {

// Keeps the fixture lines that begin with the chat type and also hold a msg key, so the chat lines
// without a message are dropped. The benchmarks that use it call it before their timing loop,
// which keeps the file reading out of the figures.
std::vector<std::string> chatLines() {
  std::vector<std::string> lines;
  for (std::string& line : testsupport::linesStartingWith(
           TEST_FIXTURES_DIR "/events-real.jsonl", R"({"type":"chat",)")) {
    // This looks for the raw text anywhere in the line, not for a parsed top-level key.
    if (line.find(R"("msg":)") != std::string::npos) {
      // The loop variable is a non-const reference, so the string can be moved out of the list
      // instead of copied.
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Every key of a chat line and of its message, content and text, each with
// a value of its kind.
const std::string kEveryKey =
    R"({"type":"chat","source":"remote","msg":{"id":18446744073709551615,)"
    R"("conversation_id":"0000aaafc4f5040ddad803421b4d0b19c3f33fe13fa93b959294bf92df7dc57c",)"
    R"("channel":{"name":"quorvelfans","public":false,"members_type":"team","topic_type":"chat",)"
    R"("topic_name":"general"},"sender":{"uid":"aab7c9fed82fd59a99936002126a8619",)"
    R"("username":"alice","device_id":"112f89c6e493afa74a57c451b40eb318",)"
    R"("device_name":"alice-macbook"},"sent_at":1697558642,"sent_at_ms":1697558642570,)"
    R"("content":{"type":"text","text":{"body":"+5XLM@quorvelbot thanks \u2014 see )"
    R"(you at the standup \ud83d\ude00 \"quoted\" <b>&amp;</b>","payments":[{"username":)"
    R"("quorvelbot","paymentText":"+5XLM@quorvelbot","result":{"resultTyp":0,"error":null,)"
    R"("sent":"5fe8d3d7e4f510c78bd5a5517722fe16ad84e1b3994b9a892475c58f30e2f2c7"}},)"
    R"({"username":"quorvelbot","paymentText":"+2500XLM@quorvelbot","result":{"resultTyp":1,)"
    R"("error":"Your available to send is *12.4999900 XLM*.","sent":null}}],"replyTo":231,)"
    R"("replyToUID":"qrfJ/tgv1ZqZk2ACEmqGGQ==","userMentions":[{"text":"@bob","uid":)"
    R"("m8KCNZtNME2YbxCyzxMCGQ=="},{"text":"@carol","uid":"2DKz89FPyiMDyvfkXo26GQ=="}],)"
    R"("teamMentions":[{"name":"quorvelfans","channel":"general"}],"liveLocation":)"
    R"({"endTime":1697562242000}},"attachment":{"object":{"filename":"a.png","size":1024}},)"
    R"("edit":{"messageID":230,"body":"fixed"},"reaction":{"m":229,"b":":+1:"},)"
    R"("delete":{"messageIDs":[228,227]},"metadata":{"conversationTitle":"standup"},)"
    R"("headline":{"headline":"Standup at 10:30"},"attachment_uploaded":{"messageID":226},)"
    R"("system":{"systemType":0,"addedtoteam":{"team":"quorvelfans","addee":"dave"}},)"
    R"("send_payment":{"paymentID":"ab12"},"request_payment":{"requestID":"cd34","note":"x"},)"
    R"("unfurl":{"unfurl":{"url":"https://example.org/"}},"flip":{"text":"heads","gameID":)"
    R"("ef56"}},"prev":[{"id":242,"hash":"FOUgHB/D7Ad7VqsloV/U+guqD0eo2qpLBprWlJ5itbM="},)"
    R"({"id":240,"hash":"fcpxwhoWRQyKkE2fUNIfFUeUl3x1CNjItF1CyJN1exE="}],"unread":true,)"
    R"("revoked_device":false,"offline":false,"kbfs_encrypted":false,"is_ephemeral":true,)"
    R"("is_ephemeral_expired":false,"e_time":1697562242000,"reactions":{"reactions":)"
    R"({":+1:":{"bob":{"ctime":1697558700000,"reactionMsgID":244}}}},"has_pairwise_macs":true,)"
    R"("at_mention_usernames":["bob","carol"],"channel_mention":"here","channel_name_mentions":)"
    R"([{"name":"general","convID":"0000aaafc4f5040ddad803421b4d0b19c3f33fe13fa93b959294bf92df7dc57c"}],)"
    R"("bot_info":{"bot_uid":"229c8d14f17bf2449f6d2a86614b6819","bot_username":"giphybot"}},)"
    R"("error":null,"pagination":{"next":"db5a19","previous":"db5a19","num":1,"last":false}})";

// A record that names no key: the whole line is validated and skipped.
struct Skipped {};

}  // namespace

// A specialization must stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed before it and opened again after. It must also come before the first use of
// decodeLines with Skipped.
template <>
struct lib::json::Schema<Skipped> {
  static constexpr std::string_view name = "Skipped";
  // With an empty field list no key has a member to go to, so decoding stores nothing.
  static constexpr auto fields = lib::json::fields();
};

namespace {

// Shared body of the decoding benchmarks. Record decides how much of a line is stored: ChatLine
// takes the declared keys, Skipped takes none. One iteration decodes the whole list once.
template <class Record>
void decodeLines(benchmark::State& state,
                 const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const auto& l : lines) {
    Record probe;
    // An untimed pass proves that each line decodes, so the timed loop can leave the result
    // unchecked and spend no time on errors.
    if (!lib::json::decode(l, probe).has_value()) {
      state.SkipWithError("a benchmark line does not decode");
      return;
    }
    bytes += l.size();
  }
  for (auto _ : state) {
    for (const auto& l : lines) {
      // A fresh record for each line keeps values of the previous line out, and puts its
      // construction and destruction into the measured time.
      Record out;
      auto r = lib::json::decode(l, out);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out);
    }
  }
  // Bytes holds the size of one pass over the list. With lines of 300 and 500 bytes and 1000
  // iterations, 800000 bytes are reported.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes));
  // kIsRate divides the total by the elapsed time: 10 lines in 1000 iterations over 2 seconds show
  // as 5000 lines per second.
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()),
                         benchmark::Counter::kIsRate);
}

void BM_DecodeChatLines(benchmark::State& state) {
  decodeLines<keybaseclient::ChatLine>(state, chatLines());
}
BENCHMARK(BM_DecodeChatLines);

void BM_DecodeEveryKeyLine(benchmark::State& state) {
  // The braces make a list of one line, so here an iteration is a single decode.
  decodeLines<keybaseclient::ChatLine>(state, {kEveryKey});
}
BENCHMARK(BM_DecodeEveryKeyLine);

// Runs over the same lines as BM_DecodeChatLines, so the gap between the two is the cost of
// filling the ChatLine records.
void BM_ValidateChatLines(benchmark::State& state) {
  decodeLines<Skipped>(state, chatLines());
}
BENCHMARK(BM_ValidateChatLines);

void BM_ParseChatLinesToTree(benchmark::State& state) {
  const auto lines = chatLines();
  std::size_t bytes = 0;
  for (const auto& l : lines) {
    bytes += l.size();
  }
  for (auto _ : state) {
    for (const auto& l : lines) {
      // The tree dies at the end of each pass, so freeing it is timed along with building it.
      auto v = lib::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseChatLinesToTree);

// The trees are built before the timing starts, so only the writer is measured.
void BM_WriteCompactChatLines(benchmark::State& state) {
  std::vector<lib::json::Value> trees;
  std::size_t bytes = 0;
  for (const auto& l : chatLines()) {
    trees.push_back(*lib::json::parse(l));
    // Counts the length of the source line, not of the text written, which puts the rate on the
    // same base as the parsing benchmarks.
    bytes += l.size();
  }
  for (auto _ : state) {
    for (const auto& t : trees) {
      auto s = lib::json::writeCompact(t);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompactChatLines);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace. The BENCHMARK lines above have
// registered their functions during static initialization, before main runs them.
BENCHMARK_MAIN();
