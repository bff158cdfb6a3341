#pragma once
// A capture of one client connection to 127.0.0.1:9200 carrying `families` search requests, each of a
// query shape of its own (its own index and field names), so that each is a family with a digest of
// its own. Written with our own frame writer.

#include <cstdio>
#include <string>

#include "capture/frame_text.h"
#include "capture/pcap_writer.h"

namespace qv::e2e {

// 0 -> "a", 25 -> "z", 26 -> "ba": a name without digits, which a digest keeps as it is.
inline std::string LetterName(int n) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return out;
}

// Escapes a payload for a frame line.
inline std::string FramePayload(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// True when every frame was written.
inline bool WriteFamiliesCapture(const std::string& path, int families) {
  capture::PcapWriter writer(path, capture::kLinkTypeEthernet);
  const std::string client = "127.0.0.1:40001";
  const std::string server = "127.0.0.1:9200";
  double t = 1700000000.0;
  bool ok = true;
  auto frame = [&](const std::string& src, const std::string& dst, const char* flags, std::uint64_t seq,
                   std::uint64_t ack, const std::string& payload) {
    t += 0.0001;
    char head[128];
    std::snprintf(head, sizeof head, "%.6f eth %s %s %s %llu %llu", t, src.c_str(), dst.c_str(), flags,
                  static_cast<unsigned long long>(seq), static_cast<unsigned long long>(ack));
    std::string line = head;
    if (!payload.empty()) line += " " + FramePayload(payload);
    auto parsed = capture::ParseFrameLine(line);
    ok = ok && parsed.ok() && parsed.value && capture::WriteFrameLine(writer, *parsed.value).IsNil();
  };
  std::uint64_t cseq = 1000;
  std::uint64_t sseq = 5000000;
  frame(client, server, "S", cseq, 0, "");
  frame(server, client, "SA", sseq, cseq + 1, "");
  ++cseq;
  ++sseq;
  frame(client, server, "A", cseq, sseq, "");
  for (int n = 0; n < families; ++n) {
    const std::string name = LetterName(n);
    const std::string body = "{\"query\":{\"term\":{\"field" + name + "\":1}}}";
    const std::string req =
        "POST /index" + name + "/_search HTTP/1.1\r\nHost: " + server +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    const std::string rbody =
        "{\"took\":1,\"timed_out\":false,\"hits\":{\"total\":{\"value\":0},\"hits\":[]}}";
    const std::string rsp = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                            std::to_string(rbody.size()) + "\r\n\r\n" + rbody;
    frame(client, server, "PA", cseq, sseq, req);
    cseq += req.size();
    frame(server, client, "PA", sseq, cseq, rsp);
    sseq += rsp.size();
    frame(client, server, "A", cseq, sseq, "");
  }
  frame(client, server, "FA", cseq, sseq, "");
  frame(server, client, "FA", sseq, cseq + 1, "");
  frame(client, server, "A", cseq + 1, sseq + 1, "");
  return writer.Close().IsNil() && ok;
}

}  // namespace qv::e2e
