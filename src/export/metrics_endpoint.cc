/*
 * Runs a small civetweb server that answers scrapes. Start sets up the library and allocates the
 * endpoint, then passes it to mg_start as user data, with options that bound the threads, the
 * waiting queue, the request size and the time per request. serve is the begin_request callback:
 * it reads the endpoint back from the request's user data and answers every request itself through
 * reply. The destructor stops the server.
 */
#include "export/metrics_endpoint.h"

#include <civetweb.h>

#include <cstring>
#include <string_view>

#include "export/exposition_format.h"

namespace qv::exporter {

namespace {

// A few scrapes at once; further connections wait in a short queue, then are refused by the kernel.
constexpr const char* kThreads = "4";
constexpr const char* kQueue = "8";
// Each request gets 10 seconds, and a request head may be at most 8192 bytes.
constexpr const char* kRequestTimeoutMs = "10000";
constexpr const char* kMaxRequestBytes = "8192";

constexpr std::string_view kRootPage =
    "<html><head><title>qv-es-query</title></head><body><h1>qv-es-query</h1>"
    "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

void reply(mg_connection* conn, int status, std::string_view contentType, std::string_view body, bool head) {
  // Content-Length and "Connection: close" are always sent; with keep-alive off, each connection
  // carries exactly one request.
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
            status, mg_get_response_code_text(conn, status), static_cast<int>(contentType.size()),
            contentType.data(), body.size());
  // HEAD gets the same headers, including the body's length, but not the body.
  if (!head) mg_write(conn, body.data(), body.size());
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::shared_ptr<const prometheus::Collectable> collector)
    : collector_(std::move(collector)) {}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(
    const std::string& address, std::shared_ptr<const prometheus::Collectable> collector) {
  mg_init_library(0);
  std::unique_ptr<MetricsEndpoint> ep(new MetricsEndpoint(std::move(collector)));
  const char* options[] = {"listening_ports",
                           address.c_str(),
                           "num_threads",
                           kThreads,
                           "listen_backlog",
                           kQueue,
                           "connection_queue",
                           kQueue,
                           "request_timeout_ms",
                           kRequestTimeoutMs,
                           "max_request_size",
                           kMaxRequestBytes,
                           "enable_keep_alive",
                           "no",
                           nullptr};
  mg_callbacks callbacks;
  // The struct is zeroed so that every callback not set here stays null and civetweb uses its own
  // default.
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.begin_request = &MetricsEndpoint::serve;
  // Start-up messages (the bind failure) would go to standard error: the error below says it instead.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  // ep.get() becomes each request's user_data. The object lives on the heap, so moving the
  // unique_ptr out later keeps that pointer valid.
  ep->ctx_ = mg_start(&callbacks, ep.get(), options);
  if (ep->ctx_ == nullptr) {
    return {nullptr,
            Error::New("metrics-listen " + address + ": cannot listen there (address in use or invalid)")};
  }
  mg_server_port ports[1];
  // The port is read back so that port 0 reports the port the kernel chose; if the lookup fails,
  // Port() stays 0.
  if (mg_get_server_ports(ep->ctx_, 1, ports) == 1) ep->port_ = ports[0].port;
  return {std::move(ep), Error()};
}

MetricsEndpoint::~MetricsEndpoint() {
  // ctx_ is null only when mg_start failed, and then there is nothing to stop.
  if (ctx_ != nullptr) mg_stop(ctx_);
}

int MetricsEndpoint::serve(mg_connection* conn) {
  const mg_request_info* req = mg_get_request_info(conn);
  const auto* self = static_cast<const MetricsEndpoint*>(req->user_data);
  const std::string_view method = req->request_method != nullptr ? req->request_method : "";
  const std::string_view uri = req->local_uri != nullptr ? req->local_uri : "";
  const bool head = method == "HEAD";
  // The path is checked before the method, so an unknown path gives 404 whatever the method is. A
  // HEAD request to an unknown path gets the headers only.
  if (uri != "/" && uri != "/metrics") {
    reply(conn, 404, "text/plain; charset=utf-8", "404 page not found\n", head);
    // A nonzero return tells civetweb the request has been answered; the value is the status.
    return 404;
  }
  if (method != "GET" && !head) {
    // Only methods other than GET and HEAD reach this point, so the body is always sent.
    reply(conn, 405, "text/plain; charset=utf-8", "405 method not allowed\n", false);
    return 405;
  }
  if (uri == "/") {
    reply(conn, 200, "text/html; charset=utf-8", kRootPage, head);
    return 200;
  }
  const char* accept = mg_get_header(conn, "Accept");
  // A missing Accept header is treated as empty, which selects the text format.
  const ExpositionFormat format = NegotiateFormat(accept != nullptr ? accept : "");
  // Collect runs on this server thread for each scrape. The body is built in full first, so its
  // length is known for the headers.
  const std::string body = Serialize(self->collector_->Collect(), format);
  reply(conn, 200, format == ExpositionFormat::kOpenMetrics ? kOpenMetricsContentType : kTextContentType,
        body, head);
  return 200;
}

}  // namespace qv::exporter
