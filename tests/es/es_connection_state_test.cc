/*
 * Checks the connection-state handler, which follows one connection's requests and responses and
 * logs them but sends no query events. HandlerLines writes segments to a capture and runs a
 * sniffer over it. It keeps the handler's debug lines in order, so the first two tests compare the
 * log of each callback. The last test calls a handler directly and reads back its origin, state
 * and timestamps.
 */
#include "es/es_connection_state.h"

#include <gtest/gtest.h>

#include "tcp/tcp_test_support.h"

namespace qv::es {
namespace {

using tcp::testing::Seg;

// Runs a sniffer with the Elasticsearch handler factory over a capture of `segs` and returns the
// handler's log lines, in order.
std::vector<std::string> HandlerLines(const std::vector<Seg>& segs) {
  tcp::testing::LogCapture logs;
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(16);
  auto sniffer = tcp::TcpConnectionSniffer::New(
      "es-test", tcp::testing::OpenCapture(tcp::testing::WriteCapture(segs)),
      {*tcp::TcpAddr::FromText(tcp::testing::kServerIp, tcp::testing::kServerPort)},
      NewEsHandlerFactory(events), true);
  sniffer->Run(100);
  EXPECT_EQ(events->Len(), 0u) << "the handler sends no query events";
  std::vector<std::string> out;
  for (std::string line : logs.Matching("[DEBUG] pid[")) {
    // Drops the log prefix up to the "] " after "pid[", leaving text such as "{} #### OnResponse
    // ...".
    std::string body = line.substr(line.find("] ", line.find("pid[")) + 2);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    // Keeps only lines that start with the origin in braces or with "$$$$", the two forms the
    // expectations hold.
    if (body.starts_with("{") || body.starts_with("$$$$")) out.push_back(body);
  }
  return out;
}

TEST(EsConnectionStateTest, FollowsRequestsAndResponsesOfOneConnection) {
  // Each segment lists the direction, flags, sequence and acknowledgement numbers, then the
  // payload.
  std::vector<std::string> lines = HandlerLines({
      {'c', "S", 100, 0, ""},
      {'s', "SA", 500, 101, ""},
      {'c', "PA", 101, 501, "GET /_search"},
      {'s', "PA", 501, 113, "200 OK"},
      {'c', "PA", 113, 507, "GET /_cat"},
      {'s', "PA", 507, 122, "200 OK"},
      {'c', "FA", 122, 513, ""},
  });
  // The SYN, the SYN-ACK and the first request each end any response first (no reader); the
  // request-to-response turn does not, and the close does.
  const std::string endOfResponse[] = {"{} #### OnResponse state 0 ofs={0 0} reader=false",
                                       "$$$$ OnResponse sniffer signals incomplete payload; reset"};
  // Until the first request the origin prints as "{}"; after it, every line carries the client
  // address.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       endOfResponse[0],
                       endOfResponse[1],
                       endOfResponse[0],
                       endOfResponse[1],
                       endOfResponse[0],
                       endOfResponse[1],
                       "{10.0.0.9:40000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true",
                       "{10.0.0.9:40000} #### OnResponse state 1 ofs={0 0} reader=true",
                       "{10.0.0.9:40000} #### OnRequest state 1 ofs={0 0} reader=true",
                       "{10.0.0.9:40000} #### OnResponse state 1 ofs={0 0} reader=true",
                       "{10.0.0.9:40000} #### OnResponse state 1 ofs={0 0} reader=false",
                       "$$$$ OnResponse sniffer signals incomplete payload; reset",
                   }));
}

TEST(EsConnectionStateTest, OriginStaysEmptyUntilTheFirstRequest) {
  std::vector<std::string> lines = HandlerLines({
      {'s', "PA", 501, 113, "tail of an earlier answer"},
      {'c', "PA", 113, 526, "GET /"},
      {'s', "PA", 526, 118, "200 OK"},
  });
  // The response acknowledges no request seen, so it only ends the (unseen) exchange.
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The leading server segment meets a handler with no origin and no reader, in state 0, before
  // any request has been logged.
  EXPECT_EQ(lines[0], "{} #### OnResponse state 0 ofs={0 0} reader=false");
  auto request = std::find(lines.begin(), lines.end(),
                           "{10.0.0.9:40000} #### OnRequest state 0 ofs={0 0} INIT->RESET reader=true");
  EXPECT_NE(request, lines.end()) << ::testing::PrintToString(lines);
}

TEST(EsConnectionStateTest, EveryMessageIsDoneSoNothingStaysBuffered) {
  auto events = MakeChan<std::shared_ptr<query::QueryEvent>>(1);
  auto handler = NewEsHandlerFactory(events)();
  tcp::tcpStream stream;
  stream.packets.push_back(tcp::testing::Packet({'c', "PA", 1, 1, "GET /"}));
  tcp::TcpReader reader(stream);
  EXPECT_EQ(handler->OnRequest(tcp::testing::SegTime(1), &reader), tcp::DecoderResponse::DecoderDone);
  // Calls without a reader are answered DecoderDone as well, so nothing is held over for later.
  EXPECT_EQ(handler->OnRequest(tcp::testing::SegTime(2), nullptr), tcp::DecoderResponse::DecoderDone);
  EXPECT_EQ(handler->OnResponse(tcp::testing::SegTime(3), &reader), tcp::DecoderResponse::DecoderDone);
  EXPECT_EQ(handler->OnResponse(tcp::testing::SegTime(4), nullptr), tcp::DecoderResponse::DecoderDone);
  auto& es = static_cast<EsConnectionState&>(*handler);
  EXPECT_EQ(es.origin(), "10.0.0.9:40000");
  // After a request and a response the state is back at kReset, ready for the next exchange.
  EXPECT_EQ(es.state(), EsTransactionState::kReset);
  // The timestamps are those of the calls that carried a reader, SegTime(1) and SegTime(3); the
  // reader-less calls at 2 and 4 do not overwrite them.
  EXPECT_EQ(es.onRequestTs(), tcp::testing::SegTime(1));
  EXPECT_EQ(es.onResponseTs(), tcp::testing::SegTime(3));
}

}  // namespace
}  // namespace qv::es
